# CAMTOOLS_SANITIZE: "address,undefined", "thread" or empty. Applies to everything built here,
# so that the instrumented code and its tests agree.
set(CAMTOOLS_SANITIZE "" CACHE STRING "Sanitizers for the whole build")
if(CAMTOOLS_SANITIZE)
  add_compile_options(-fsanitize=${CAMTOOLS_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${CAMTOOLS_SANITIZE})
  if(CAMTOOLS_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
