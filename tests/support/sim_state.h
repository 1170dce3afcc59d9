// bussim's state as the tests and benchmarks read it: a file's text, the JSON
// object of one device, and a field of it.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The JSON object of the device whose home address is `home` in bussim's
// state, or empty.
inline std::string DeviceState(const std::string& state, int home) {
  const std::string key = "\"home_address\": " + std::to_string(home) + ",";
  const size_t at = state.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = state.rfind('{', at);
  const size_t end = state.find('}', state.find("\"counters\"", at));
  return state.substr(begin, end - begin + 1);
}

// The text of a field ("flash_matches_image", "version", ...) in an object.
inline std::string Field(const std::string& object, const std::string& name) {
  size_t at = object.find("\"" + name + "\": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  const size_t end = object.find_first_of(",}", at);
  std::string v = object.substr(at, end - at);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace testsupport
