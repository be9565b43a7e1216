# lensbox's HTTP request parser over arbitrary request heads, whole and in pieces.
if(TARGET http_request)
  camtools_fuzzer(http_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server/HttpRequestFuzz.cpp
    LIBS http_request)
endif()
