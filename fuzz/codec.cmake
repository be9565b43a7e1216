# The codec's fuzz targets: the MJPEG decoder over hostile frames, the encoder over arbitrary
# bitmaps and output sizes.
camtools_fuzzer(codec_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec/DecoderFuzz.cpp
  LIBS codec_lensbox)
camtools_fuzzer(codec_encoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec/EncoderFuzz.cpp
  LIBS codec_lensbox)
