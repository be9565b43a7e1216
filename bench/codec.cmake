# The codec against TurboJPEG (and its libjpeg API) and libyuv, with memcpy of one bitmap as
# the floor.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg libjpeg)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/CodecBench.cpp)
target_include_directories(codec_bench PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(codec_bench PRIVATE camtools_warnings codec codec_test_pictures
  PkgConfig::TURBOJPEG ${LIBYUV_LIBRARY} benchmark::benchmark)
