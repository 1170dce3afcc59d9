# FLASHLOADER_VERSION: the program's version as `flashloader --version` prints
# it ("%d.%02d.%02d"), read from the one place it is defined.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/unattended/plant_options.h version_line REGEX "kProgramRelease *=")
if(NOT version_line MATCHES "kProgramRelease *= *([0-9]+), *kProgramPrototype *= *([0-9]+), *kProgramBuild *= *([0-9]+)")
  message(FATAL_ERROR "The program's version is not found in app/unattended/plant_options.h")
endif()
set(version_parts ${CMAKE_MATCH_1})
foreach(part ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  if(part LESS 10)
    set(part "0${part}")
  endif()
  string(APPEND version_parts ".${part}")
endforeach()
set(FLASHLOADER_VERSION ${version_parts})
# A reconfigure follows a change of the version.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/app/unattended/plant_options.h)
