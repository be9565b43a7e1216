# The capture engine's fuzz targets: discovery and the descriptor walk over arbitrary reports
# and options; packet handling over arbitrary packet streams in every mode.
camtools_fuzzer(capture_walk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture/WalkFuzz.cpp
  LIBS capture fake_usb)
camtools_fuzzer(capture_packets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture/PacketFuzz.cpp
  LIBS capture fake_usb)
