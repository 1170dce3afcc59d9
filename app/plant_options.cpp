#include "app/plant_options.h"

#include <cstdio>
#include <cstring>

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
  std::printf(
      "usage: flashloader [-cPORT] [-aADDRESS] [-fYES|NO] [-bYES|NO] [-vYES|NO]\n"
      "       flashloader --list [--json] [--port=PATH ...]\n"
      "       flashloader --upgrade-all [--port=PATH ...] [-fYES|NO] [-bYES|NO]\n"
      "       flashloader --help | --version\n"
      "\n"
      "Without options the screens ask for a port and the devices to upgrade.\n"
      "  -cPORT        the port of direct mode\n"
      "  -aADDRESS     direct mode: upgrade the device at this bus address, unattended\n"
      "                (255: no direct mode)\n"
      "  -fYES|NO      the final write after programming (default: by product)\n"
      "  -bYES|NO      back the settings up and restore them (default: by product)\n"
      "  -vYES|NO      print the banner\n"
      "  --list        discover every device on every port at once, store them and\n"
      "                print them; no prompt\n"
      "  --json        with --list: one JSON object per device a line\n"
      "  --upgrade-all  unattended: on every port at once, upgrade every eligible\n"
      "                device whose firmware is older, and finish every upgrade an\n"
      "                earlier run left; the devices of one port one after another.\n"
      "                A line per device, then a summary. Each port's screens go to\n"
      "                flashloader-PORT.log in the current directory\n"
      "  --port=PATH   with --list and --upgrade-all: this port (repeatable; default:\n"
      "                every port)\n"
      "  --report=FILE  with --upgrade-all, direct mode and the screens: a JSON report\n"
      "                of every device (versions, outcome, phase times), rewritten\n"
      "                after each device and at the end\n"
      "  --capture=FILE  each port's bus traffic as a pcap file (BACnet MS/TP): FILE\n"
      "                for the first port opened, FILE with -PORT before its extension\n"
      "                for each further one (run.pcap, run-ttyUSB1.pcap)\n"
      "  --help        this text\n"
      "  --version     the program's version and the carried firmware's\n"
      "\n"
      "Exit codes: 0 done (direct mode: upgraded whole); 1 the current directory is\n"
      "not writable; 2 a bad option or direct-mode port name; 3 no device could be\n"
      "chosen (--list: no port could be opened; --upgrade-all: no eligible device\n"
      "on any port); 4 direct mode and --upgrade-all: a device not upgraded whole,\n"
      "a line says where; 128+N ended by signal N.\n");
}

void PrintVersions() {
  std::printf("flashloader %d.%02d.%02d\n", kProgramRelease, kProgramPrototype, kProgramBuild);
  for (int i = 0; i < packageTable.packageCount; ++i) {
    const FirmwarePackage& p = packageTable.packages[i];
    std::printf("firmware for product %d: %d.%02d.%02d\n", p.productId, p.release, p.prototype,
                p.build);
  }
}
