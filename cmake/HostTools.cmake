# In a cross build, mkpackage is built for the build machine by a nested
# native build and stands in as an imported program of the same name, so that
# package/ runs it as it runs its own.
include(ExternalProject)
set(host_tools_dir ${PROJECT_BINARY_DIR}/host-tools)
set(host_mkpackage ${host_tools_dir}/mkpackage${CMAKE_HOST_EXECUTABLE_SUFFIX})
ExternalProject_Add(host_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-tools
  BINARY_DIR ${host_tools_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  BUILD_BYPRODUCTS ${host_mkpackage}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
add_executable(mkpackage IMPORTED GLOBAL)
set_target_properties(mkpackage PROPERTIES IMPORTED_LOCATION ${host_mkpackage})
add_dependencies(mkpackage host_tools)
