# Runs the install rules of server/ into PREFIX and checks that the program, its manual page and
# the systemd unit arrive, the unit starting the installed program's configured path.
#   cmake -DINSTALL_SCRIPT=<build>/server/cmake_install.cmake -DPREFIX=<dir> -DBINDIR=<full bindir>
#         -P InstallCheck.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${PREFIX} -P ${INSTALL_SCRIPT}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(file bin/lensbox share/man/man1/lensbox.1 lib/systemd/system/lensbox.service)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/lib/systemd/system/lensbox.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${BINDIR}/lensbox( |$)")
  message(FATAL_ERROR "the unit starts '${exec}', not ${BINDIR}/lensbox")
endif()
