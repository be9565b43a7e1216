# Warnings for the project's own code, as one interface target: link it, never set flags
# globally, so that third-party headers and generated code keep their own settings.
option(CAMTOOLS_WERROR "Treat warnings on the project's own code as errors" ON)
add_library(camtools_warnings INTERFACE)
target_compile_options(camtools_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${CAMTOOLS_WERROR}>:-Werror>)
