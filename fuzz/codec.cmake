# The codec's fuzz targets: the MJPEG decoder over hostile frames, the encoder over arbitrary
# bitmaps and output sizes.
camtools_fuzzer(codec_decoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec/DecoderFuzz.cpp
  LIBS codec)
camtools_fuzzer(codec_encoder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec/EncoderFuzz.cpp
  LIBS codec)

# The replays once more for each codec kernel set (CAMTOOLS_KERNELS; a set the processor lacks
# falls back to the next lower one): replay_<target>.<set>, labels fuzz-replay and kernels-<set>.
if(NOT CAMTOOLS_FUZZ)
  foreach(target codec_decoder codec_encoder)
    foreach(set ${CODEC_KERNEL_SETS})
      add_test(NAME replay_${target}.${set}
        COMMAND replay_${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target}
                ${CMAKE_CURRENT_SOURCE_DIR}/crashes/${target})
      set_tests_properties(replay_${target}.${set} PROPERTIES ENVIRONMENT CAMTOOLS_KERNELS=${set}
        LABELS "fuzz-replay;kernels-${set}" TIMEOUT 600)
    endforeach()
  endforeach()
endif()
