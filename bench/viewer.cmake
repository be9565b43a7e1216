# The viewer's paint against Qt drawing the shared picture through a flipping transform.
if(TARGET camshow_core)
  add_executable(viewer_bench ${CMAKE_CURRENT_SOURCE_DIR}/ViewerBench.cpp)
  target_link_libraries(viewer_bench PRIVATE camtools_warnings camshow_core benchmark::benchmark)
endif()
