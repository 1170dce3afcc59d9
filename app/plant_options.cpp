#include "app/plant_options.h"

#include <cstdio>
#include <cstring>

#include "app/usage_text.h"
#include "package/package.h"

PlantOptions plantOptions = {};

namespace {

// Copies the value of "--name=value" when `arg` is that option; 1 taken, 0
// not this option, -1 taken but its value is empty or does not fit.
int TakeValue(const char* arg, const char* name, char (&out)[kPlantPathSize]) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return 0;
  const char* value = arg + n + 1;
  if (value[0] == '\0' || std::strlen(value) >= sizeof out) return -1;
  std::snprintf(out, sizeof out, "%s", value);
  return 1;
}

}  // namespace

int ParsePlantOptions(int argc, char** argv) {
  plantOptions = {};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) != 0) continue;  // the five of the screens, or not ours
    if (std::strcmp(arg, "--list") == 0) {
      plantOptions.list = true;
    } else if (std::strcmp(arg, "--json") == 0) {
      plantOptions.json = true;
    } else if (std::strcmp(arg, "--upgrade-all") == 0) {
      plantOptions.upgradeAll = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      plantOptions.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      plantOptions.version = true;
    } else {
      char value[kPlantPathSize];
      int taken = TakeValue(arg, "--port", value);
      if (taken == 1) {
        if (plantOptions.portCount >= kPlantPortsMax) {
          std::fprintf(stderr, "flashloader: at most %d ports\n", kPlantPortsMax);
          return 0;
        }
        std::memcpy(plantOptions.ports[plantOptions.portCount++], value, sizeof value);
        continue;
      }
      if (taken == 0) taken = TakeValue(arg, "--report", plantOptions.reportFile);
      if (taken == 0) taken = TakeValue(arg, "--capture", plantOptions.captureFile);
      if (taken == 0) taken = TakeValue(arg, "--bus-run", plantOptions.busRunStatus);
      if (taken == 1) continue;
      if (taken == -1)
        std::fprintf(stderr, "flashloader: %s needs a value of at most %d characters\n", arg,
                     kPlantPathSize - 1);
      else
        std::fprintf(stderr, "flashloader: unknown option %s (see flashloader --help)\n", arg);
      return 0;
    }
  }
  if (plantOptions.json && !plantOptions.list) {
    std::fprintf(stderr, "flashloader: --json goes with --list\n");
    return 0;
  }
  if (plantOptions.list && plantOptions.upgradeAll) {
    std::fprintf(stderr, "flashloader: --list and --upgrade-all go one at a time\n");
    return 0;
  }
  if (plantOptions.busRunStatus[0] != '\0' && plantOptions.portCount != 1) {
    std::fprintf(stderr, "flashloader: --bus-run takes exactly one --port\n");
    return 0;
  }
  return 1;
}

void PrintUsage() {
  // Made from doc/flashloader.txt, the manual page's source as well.
  std::fputs(kUsageText, stdout);
}

void PrintVersions() {
  std::printf("flashloader %d.%02d.%02d\n", kProgramRelease, kProgramPrototype, kProgramBuild);
  for (int i = 0; i < packageTable.packageCount; ++i) {
    const FirmwarePackage& p = packageTable.packages[i];
    std::printf("firmware for product %d: %d.%02d.%02d\n", p.productId, p.release, p.prototype,
                p.build);
  }
}
