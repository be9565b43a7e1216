# The USB/IP client streaming from camsim: CPU per frame, with memcpy of one frame as the floor.
if(TARGET usb_backends AND TARGET camsim)
  add_executable(usb_bench ${CMAKE_CURRENT_SOURCE_DIR}/UsbBench.cpp)
  target_link_libraries(usb_bench PRIVATE camtools_warnings usb_backends benchmark::benchmark)
  target_compile_definitions(usb_bench PRIVATE CAMSIM_PATH="$<TARGET_FILE:camsim>")
  add_dependencies(usb_bench camsim)
endif()
