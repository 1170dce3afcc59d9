# JSON (the report, the listing's JSON lines, the bus runs' status lines):
# nlohmann-json, header only, from Debian's nlohmann-json3-dev. A cross build
# finds no package of the build machine: there the header folder is taken
# alone, through a link in the build tree, so that no other header of the
# build machine comes with it.
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(flashloader_nlohmann_include nlohmann/json.hpp PATHS /usr/include
            NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
  set(json_only ${CMAKE_BINARY_DIR}/nlohmann_json_include)
  file(MAKE_DIRECTORY ${json_only})
  file(CREATE_LINK ${flashloader_nlohmann_include}/nlohmann ${json_only}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${json_only})
endif()
