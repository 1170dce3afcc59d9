/*
 * Gathers the "--" options into the global plantOptions by walking argv with NextArgument, on its
 * own pass separate from ParseCommandLine. Of the short options it notes only -h. It leaves
 * refusing unknown or valueless arguments to ParseCommandLine, and after the loop it refuses
 * combinations of long options that do not go together. Because ParseCommandLine reads
 * plantOptions, this pass runs first. The file also prints the usage text and the version lines.
 */
#include "app/plant_options.h"

#include <cstdio>
#include <cstring>

#include "app/options.h"
#include "package/package.h"

// Zero-filled at start. ParsePlantOptions resets it again on each call.
PlantOptions plantOptions = {};

namespace {

// Copies an option's value; false, with the message, when it does not fit.
bool TakeValue(const CommandArgument& a, char (&out)[kPlantPathSize]) {
  // The ">=" leaves room for the terminator: a value is accepted only when it is shorter than
  // kPlantPathSize.
  if (std::strlen(a.value) >= sizeof out) {
    std::fprintf(stderr, "flashloader: %s needs a value of at most %d characters\n", a.option,
                 kPlantPathSize - 1);
    return false;
  }
  std::snprintf(out, sizeof out, "%s", a.value);
  return true;
}

}  // namespace

int ParsePlantOptions(int argc, char** argv) {
  plantOptions = {};
  int next = 1;
  for (CommandArgument a; (a = NextArgument(argc, argv, &next)).kind != ARGUMENT_END;) {
    // What is not an option of the program, or lacks its value, is said by
    // ParseCommandLine; "-c" and the like are its own.
    if (a.kind != ARGUMENT_OPTION || a.option[1] != '-') {
      // "-h" sets the same flag as "--help".
      if (a.kind == ARGUMENT_OPTION && std::strcmp(a.option, "-h") == 0) plantOptions.help = true;
      continue;
    }
    if (std::strcmp(a.option, "--list") == 0) {
      plantOptions.list = true;
    } else if (std::strcmp(a.option, "--json") == 0) {
      plantOptions.json = true;
    } else if (std::strcmp(a.option, "--upgrade-all") == 0) {
      plantOptions.upgradeAll = true;
    } else if (std::strcmp(a.option, "--help") == 0) {
      plantOptions.help = true;
    } else if (std::strcmp(a.option, "--version") == 0) {
      plantOptions.version = true;
    } else if (std::strcmp(a.option, "--port") == 0) {
      // The check comes before the increment below, so the index into ports stays under
      // kPlantPortsMax. Each --port adds one more port.
      if (plantOptions.portCount >= kPlantPortsMax) {
        std::fprintf(stderr, "flashloader: at most %d ports\n", kPlantPortsMax);
        return 0;
      }
      if (!TakeValue(a, plantOptions.ports[plantOptions.portCount++])) return 0;
    } else if (!TakeValue(a, std::strcmp(a.option, "--report") == 0    ? plantOptions.reportFile
                             : std::strcmp(a.option, "--capture") == 0 ? plantOptions.captureFile
                                                                       : plantOptions.busRunStatus)) {
      return 0;
    }
  }
  // --json only shapes the output of --list.
  if (plantOptions.json && !plantOptions.list) {
    std::fprintf(stderr, "flashloader: --json goes with --list\n");
    return 0;
  }
  if (plantOptions.list && plantOptions.upgradeAll) {
    std::fprintf(stderr, "flashloader: --list and --upgrade-all go one at a time\n");
    return 0;
  }
  // portCount counts the --port options given, so a --bus-run run must name exactly one of them.
  if (plantOptions.busRunStatus[0] != '\0' && plantOptions.portCount != 1) {
    std::fprintf(stderr, "flashloader: --bus-run takes exactly one --port\n");
    return 0;
  }
  return 1;
}

// Written to standard output.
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

// The program's version comes first, then one line per package in packageTable. "%02d" pads the
// minor parts, so 1, 2, 3 prints as "1.02.03".
void PrintVersions() {
  std::printf("flashloader %d.%02d.%02d\n", kProgramRelease, kProgramPrototype, kProgramBuild);
  for (int i = 0; i < packageTable.packageCount; ++i) {
    const FirmwarePackage& p = packageTable.packages[i];
    std::printf("firmware for product %d: %d.%02d.%02d\n", p.productId, p.release, p.prototype,
                p.build);
  }
}
