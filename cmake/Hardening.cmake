# The hardening that Debian's dpkg-buildflags asks of a package build, on every binary of the
# release build: the programs parse what cameras and network clients send. The sanitizer and
# fuzz builds keep their own instrumentation instead (fortified functions and ASan's
# interceptors do not mix).
set(release $<CONFIG:Release>)
add_compile_options($<${release}:-fstack-protector-strong>)
add_compile_definitions($<${release}:_FORTIFY_SOURCE=2>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options($<${release}:-fcf-protection>)
endif()
# Full RELRO: the relocations are done at start and the tables then made read-only.
add_link_options($<${release}:LINKER:-z,relro,-z,now>)
unset(release)
