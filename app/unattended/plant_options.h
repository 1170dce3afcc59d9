// The options beyond the five of the screens and direct mode, each starting
// with "--", their values glued ("--port=PATH") or in the next argument
// ("--port PATH"): listing every bus, upgrading every bus unattended, a
// report, a capture of the wire, forgetting a device removed for good, help
// (also "-h") and version. Arguments are
// read by NextArgument (app/options.h), the same reading ParseCommandLine
// gives them, so that both agree on which argument is whose value.
//
// Results: ParsePlantOptions returns 1, or 0 with a message on standard error
// when a value is too long, there are too many ports, or the options do not go
// together. An argument that is no option of the program, or lacks its value,
// is left to ParseCommandLine to refuse. Filled once at start-up on the main
// thread, read-only afterwards.
#pragma once
#include <cstdint>

constexpr int kPlantPortsMax = 32;    // as many as the port screen offers (app/ports.h)
constexpr int kPlantPathSize = 256;   // a path given on the command line, with its NUL

struct PlantOptions {
  bool list;          // --list: discover and print every device, no prompt
  bool json;          // --json: with --list, one JSON object per device a line
  bool upgradeAll;    // --upgrade-all: every device that needs it, on every port, unattended
  bool oneAtATime;    // --one-at-a-time: a bus's devices one after another, their zones
                      // not overlapping
  bool help;          // --help, -h
  bool version;       // --version
  int portCount;      // --port PATH, each once; 0: every port the port screen would list
  char ports[kPlantPortsMax][kPlantPathSize];
  char reportFile[kPlantPathSize];   // --report FILE, or empty
  char captureFile[kPlantPathSize];  // --capture FILE, or empty
  char busRunStatus[kPlantPathSize]; // --bus-run STATUS: this process is one bus of an
                                     // --upgrade-all, the bus's status file (app/unattended/bus_run.h)
  bool forget;        // --forget SERIAL: the device store forgets a device of the --port(s)
  uint32_t forgetSerial;
};

extern PlantOptions plantOptions;

int ParsePlantOptions(int argc, char** argv);

// --help: every option and the exit codes, on standard output.
void PrintUsage();
// --version: the program's version and the carried firmware's.
void PrintVersions();

// The program's own version (also in the banner).
constexpr int kProgramRelease = 0, kProgramPrototype = 20, kProgramBuild = 23;
