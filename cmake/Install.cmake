# Install rules shared by the rooms: manual pages go in gzip-compressed, as Debian's tools and
# man(1) expect them, and each file belongs to the component of the package that carries it.
find_program(GZIP_PROGRAM gzip REQUIRED)

# camtools_install_manpage(<page.N> COMPONENT <component> [EXCLUDE_FROM_ALL])
function(camtools_install_manpage page)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "COMPONENT" "" ${ARGN})
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  # -n leaves the name and time stamp out, so the package's bytes do not depend on the build.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${compressed}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page} VERBATIM)
  add_custom_target(manpage_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${arg_COMPONENT} ${exclude})
endfunction()

# camtools_install_program(<target> COMPONENT <component> [EXCLUDE_FROM_ALL])
# Installs the program into the bin directory. A stripped install (cmake --install --strip,
# and CPack with CPACK_STRIP_FILES) also drops the .comment section, as Debian's dh_strip does:
# it holds only the compilers' version strings.
find_program(OBJCOPY_PROGRAM objcopy REQUIRED)
function(camtools_install_program target)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "COMPONENT" "" ${ARGN})
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT ${arg_COMPONENT} ${exclude})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${OBJCOPY_PROGRAM}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${arg_COMPONENT} ${exclude})
endfunction()
