/*
 * Fills the global plantOptions from the command line: it is cleared, every argument is walked
 * with NextArgument, and long options set a flag from a table, add a port, take a serial to forget
 * or copy a path value; then the combinations are checked. One-dash options other than -h are
 * passed over for ParseCommandLine. The first failure (a value too long, too many ports, a bad
 * serial or a clash) prints one message and returns 0; otherwise it returns 1. PrintUsage and
 * PrintVersions only print.
 */
#include "app/unattended/plant_options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/usage_text.h"
#include "app/options.h"
#include "package/package.h"

PlantOptions plantOptions = {};

namespace {

// Copies an option's value; false, with the message, when it does not fit.
bool TakeValue(const CommandArgument& a, char (&out)[kPlantPathSize]) {
  // A value of 255 characters fits with its NUL in the 256-byte field; one of 256 is refused.
  if (std::strlen(a.value) >= sizeof out) {
    std::fprintf(stderr, "flashloader: %s needs a value of at most %d characters\n", a.option,
                 kPlantPathSize - 1);
    return false;
  }
  std::snprintf(out, sizeof out, "%s", a.value);
  return true;
}

// The switch a long option without a value sets; null for another option.
bool* FlagOf(const char* option) {
  const struct {
    const char* name;
    bool* flag;
  } flags[] = {
      {"--list", &plantOptions.list},
      {"--json", &plantOptions.json},
      {"--upgrade-all", &plantOptions.upgradeAll},
      {"--one-at-a-time", &plantOptions.oneAtATime},
      {"--help", &plantOptions.help},
      {"--version", &plantOptions.version},
  };
  for (const auto& f : flags)
    if (std::strcmp(option, f.name) == 0) return f.flag;
  return nullptr;
}

// A serial number as written: decimal digits only, 1 to 4294967295; 0
// otherwise (no device has serial number 0).
uint32_t SerialOf(const char* text) {
  uint64_t value = 0;
  // An empty value gives 0, so 0 covers both empty and malformed text.
  if (*text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so the 64-bit value never exceeds 4294967295 * 10 + 9 and cannot
    // wrap; "4294967296" gives 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

int ParsePlantOptions(int argc, char** argv) {
  // Cleared first, so options from an earlier call do not carry over.
  plantOptions = {};
  int next = 1;
  for (CommandArgument a; (a = NextArgument(argc, argv, &next)).kind != ARGUMENT_END;) {
    // What is not an option of the program, or lacks its value, is said by
    // ParseCommandLine; "-c" and the like are its own.
    if (a.kind != ARGUMENT_OPTION || a.option[1] != '-') {
      // A second character other than '-' marks a one-dash option; of those, only -h is taken
      // here.
      if (a.kind == ARGUMENT_OPTION && std::strcmp(a.option, "-h") == 0) plantOptions.help = true;
      continue;
    }
    if (bool* flag = FlagOf(a.option)) {
      *flag = true;
    } else if (std::strcmp(a.option, "--port") == 0) {
      if (plantOptions.portCount >= kPlantPortsMax) {
        std::fprintf(stderr, "flashloader: at most %d ports\n", kPlantPortsMax);
        return 0;
      }
      // The slot is counted before its value is copied; a value too long ends the parse either
      // way.
      if (!TakeValue(a, plantOptions.ports[plantOptions.portCount++])) return 0;
    } else if (std::strcmp(a.option, "--forget") == 0) {
      plantOptions.forget = true;
      // SerialOf gives 0 for any value that is not a serial number, and a.needs names the form
      // expected.
      if ((plantOptions.forgetSerial = SerialOf(a.value)) == 0) {
        std::fprintf(stderr, "flashloader: --forget takes %s, not %s\n", a.needs, a.value);
        return 0;
      }
    } else if (!TakeValue(a, std::strcmp(a.option, "--report") == 0    ? plantOptions.reportFile
                             : std::strcmp(a.option, "--capture") == 0 ? plantOptions.captureFile
                                                                       : plantOptions.busRunStatus)) {
      // Any other option with a value fills reportFile, captureFile or, for every other name,
      // busRunStatus.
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
  // --one-at-a-time is also accepted with --bus-run, as each bus run that --upgrade-all starts is
  // handed it.
  if (plantOptions.oneAtATime && !plantOptions.upgradeAll && plantOptions.busRunStatus[0] == '\0') {
    std::fprintf(stderr, "flashloader: --one-at-a-time goes with --upgrade-all\n");
    return 0;
  }
  if (plantOptions.forget &&
      (plantOptions.list || plantOptions.upgradeAll || plantOptions.busRunStatus[0] != '\0')) {
    std::fprintf(stderr, "flashloader: --forget goes alone, with --port\n");
    return 0;
  }
  if (plantOptions.forget && plantOptions.portCount == 0) {
    std::fprintf(stderr, "flashloader: --forget needs --port, the port the device was on\n");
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
  // One line per carried firmware package, in table order.
  for (int i = 0; i < packageTable.packageCount; ++i) {
    const FirmwarePackage& p = packageTable.packages[i];
    std::printf("firmware for product %d: %d.%02d.%02d\n", p.productId, p.release, p.prototype,
                p.build);
  }
}
