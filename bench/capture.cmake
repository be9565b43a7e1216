# Packet handling of the capture engine against memcpy of the same payload bytes.
add_executable(capture_bench ${CMAKE_CURRENT_SOURCE_DIR}/CaptureBench.cpp)
target_link_libraries(capture_bench PRIVATE camtools_warnings capture fake_usb benchmark::benchmark)
