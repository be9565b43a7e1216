# lensbox against a plain accept-send-close server: connect to last byte, and its resident
# memory. Runs the programs themselves (lensbox, camsim) as child processes.
if(TARGET lensbox AND TARGET camsim)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TURBOJPEG_SERVER REQUIRED IMPORTED_TARGET libturbojpeg)
  add_executable(server_bench ${CMAKE_CURRENT_SOURCE_DIR}/ServerBench.cpp)
  target_include_directories(server_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(server_bench PRIVATE camtools_warnings PkgConfig::TURBOJPEG_SERVER
    benchmark::benchmark Threads::Threads)
  target_compile_definitions(server_bench PRIVATE LENSBOX_PATH="$<TARGET_FILE:lensbox>"
    CAMSIM_PATH="$<TARGET_FILE:camsim>")
  add_dependencies(server_bench lensbox camsim)
endif()
