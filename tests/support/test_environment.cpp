// Every test program finds the build and source folders in its environment;
// a value set by the caller wins. Its device store is a file of its own, so
// that no test reads what another test, or a person, left in the user's.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string storeFolder;

void RemoveStoreFolder() {
  if (!storeFolder.empty()) std::system(("rm -rf '" + storeFolder + "'").c_str());
}

struct TestEnvironment {
  TestEnvironment() {
    setenv("FLASHLOADER_BUILD_DIR", FLASHLOADER_BUILD_DIR_DEFAULT, 0);
    setenv("FLASHLOADER_SOURCE_DIR", FLASHLOADER_SOURCE_DIR_DEFAULT, 0);
    if (std::getenv("FLASHLOADER_STORE") != nullptr) return;
    char pattern[] = "/tmp/flashloader-test-store.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    storeFolder = pattern;
    setenv("FLASHLOADER_STORE", (storeFolder + "/devices.sqlite").c_str(), 1);
    std::atexit(RemoveStoreFolder);
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
