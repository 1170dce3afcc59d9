// Looking at the files a test's program left in a folder.
#pragma once
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

// The names in the current folder that start with `start`, sorted.
inline std::vector<std::string> NamesStartingWith(const std::string& start) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(".")) {
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind(start, 0) == 0) names.emplace_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
