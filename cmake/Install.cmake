# What `cmake --install` puts in place on Linux, under the GNU directories:
# the program, the simulator with its scenarios and the image they name, the
# link as a shared library with its header, the manual pages, the bash
# completion and the examples. The Windows program is copied by hand.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

# The link's soname follows the program's major version.
set_target_properties(tarbuslink PROPERTIES VERSION ${FLASHLOADER_VERSION} SOVERSION 0)

# Manual pages: flashloader's from the same source as its --help text, the
# simulator's around the --help text it prints itself.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(help_script ${PROJECT_SOURCE_DIR}/cmake/help_text.cmake)
add_custom_command(
  OUTPUT ${man_dir}/flashloader.1
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/flashloader.txt
          -DVERSION=${FLASHLOADER_VERSION} -DMAN=${man_dir}/flashloader.1 -P ${help_script}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/flashloader.txt ${help_script}
  COMMENT "Making the manual page flashloader.1"
  VERBATIM)
set(man_pages flashloader.1)
# The simulator's page needs bussim to run on the build machine.
if(NOT CMAKE_CROSSCOMPILING)
  add_custom_command(
    OUTPUT ${man_dir}/bussim.1
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/bussim.txt
            -DVERSION=${FLASHLOADER_VERSION} -DMAN=${man_dir}/bussim.1
            -DPROGRAM=$<TARGET_FILE:bussim> -P ${help_script}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/bussim.txt ${help_script} bussim
    COMMENT "Making the manual page bussim.1"
    VERBATIM)
  list(APPEND man_pages bussim.1)
endif()

# Debian's changelog of a package built from this tree, dated by
# SOURCE_DATE_EPOCH when it is set.
set(FLASHLOADER_DEB_MAINTAINER "flashloader maintainers <maintainers@flashloader.invalid>"
    CACHE STRING "Maintainer of the Debian package, \"Name <address>\"")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/dist/changelog.new
  "flashloader (${FLASHLOADER_VERSION}) unstable; urgency=medium\n\n"
  "  * flashloader ${FLASHLOADER_VERSION}.\n\n"
  " -- ${FLASHLOADER_DEB_MAINTAINER}  ${changelog_date}\n")
configure_file(${PROJECT_BINARY_DIR}/dist/changelog.new ${PROJECT_BINARY_DIR}/dist/changelog COPYONLY)

# Manual pages and the changelog are installed compressed, without a name or
# a time in the gzip header, as Debian wants them.
find_program(FLASHLOADER_GZIP gzip)
list(TRANSFORM man_pages PREPEND ${man_dir}/ OUTPUT_VARIABLE man_files)
set(changelog ${PROJECT_BINARY_DIR}/dist/changelog)
if(FLASHLOADER_GZIP)
  foreach(file ${man_files} ${changelog})
    add_custom_command(
      OUTPUT ${file}.gz
      COMMAND ${FLASHLOADER_GZIP} -9nkf ${file}
      DEPENDS ${file}
      VERBATIM)
  endforeach()
  list(TRANSFORM man_files APPEND .gz)
  set(changelog ${changelog}.gz)
endif()
add_custom_target(manual_pages ALL DEPENDS ${man_files} ${changelog})

install(TARGETS flashloader bussim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarbuslink LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/link/tarbus_link.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The scenarios name the image by its path from the scenario file
# (../../package/firmware/sample.hex): the tree's layout is kept.
set(share_dir ${CMAKE_INSTALL_DATADIR}/flashloader)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/scenarios DESTINATION ${share_dir}/sim
        FILES_MATCHING PATTERN "*.txt")
install(FILES ${PROJECT_SOURCE_DIR}/package/firmware/sample.hex DESTINATION ${share_dir}/package/firmware)
install(FILES ${man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/dist/flashloader.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME flashloader)
install(FILES ${PROJECT_SOURCE_DIR}/dist/99-flashloader-low-latency.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
