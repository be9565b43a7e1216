# The HTTP mode's password checks: one crypt(3) check (yescrypt and bcrypt at mkpasswd's
# default costs) side by side with the answer for credentials already checked.
if(TARGET lensbox_service)
  add_executable(access_bench ${CMAKE_CURRENT_SOURCE_DIR}/AccessBench.cpp)
  target_link_libraries(access_bench PRIVATE camtools_warnings lensbox_service benchmark::benchmark
    Threads::Threads)
endif()
