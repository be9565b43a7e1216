# Runs the install rules of server/ into PREFIX and checks what arrives: the program, its
# manual page, the service and socket units, the service starting the program where this
# install put it; with systemd-analyze on the machine, that the units verify clean and that the
# service's sandbox rates an exposure of at most 2.0.
#   cmake -DINSTALL_SCRIPT=<build>/server/cmake_install.cmake -DPREFIX=<dir> -P InstallCheck.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${PREFIX} -P ${INSTALL_SCRIPT}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(units ${PREFIX}/lib/systemd/system)
foreach(file bin/lensbox share/man/man1/lensbox.1.gz lib/systemd/system/lensbox.service
             lib/systemd/system/lensbox.socket)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(STRINGS ${units}/lensbox.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${PREFIX}/bin/lensbox( |$)")
  message(FATAL_ERROR "the unit starts '${exec}', not ${PREFIX}/bin/lensbox")
endif()

find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message(STATUS "systemd-analyze not found: the units were not verified")
  return()
endif()
# verify also opens the units' Documentation= pages: the ones installed here.
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${PREFIX}/share/man
    ${ANALYZE} verify ${units}/lensbox.service ${units}/lensbox.socket
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${rc}\n${out}")
endif()
execute_process(COMMAND ${ANALYZE} security --offline=yes --no-pager ${units}/lensbox.service
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "Overall exposure level for lensbox.service: ([0-9]+\\.[0-9])")
  message(FATAL_ERROR "no exposure level in:\n${out}${err}")
endif()
if(CMAKE_MATCH_1 GREATER 2.0)
  message(FATAL_ERROR "the service's exposure is ${CMAKE_MATCH_1}, above 2.0:\n${out}")
endif()
