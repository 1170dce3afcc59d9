/*
 * Reads the command line for the five short options (-c, -a, -f, -b, -v) into commandLineOptions,
 * and splits every argument, for this file and for ParsePlantOptions, through the kOptions table.
 * NextArgument turns each word into an option with its value, an operand, or a refusal kind.
 * ParseCommandLine and ParsePlantOptions each walk the whole argv with it, and each keeps only its
 * own options. ParseCommandLine reads plantOptions, so it runs second. It refuses whatever is not
 * a program option and resolves "-c" once, through StorePort. The DirectMode calls then read only
 * commandLineOptions.
 */
#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "app/unattended/plant_options.h"
#include "platform/file.h"
#include "platform/port_names.h"
#include "service/port_identity.h"

namespace {

// VALUE_YES_NO differs from VALUE_REQUIRED only in NextArgument: such an option takes the next
// word as its value only when that word reads YES or NO.
enum OptionValue : uint8_t { VALUE_NONE = 0, VALUE_REQUIRED = 1, VALUE_YES_NO = 2 };

struct OptionRow {
  const char* name;
  OptionValue value;
  const char* needs;  // what its value is, for messages
};

// Every option of the program.
constexpr OptionRow kOptions[] = {
    {"-c", VALUE_REQUIRED, "a port"},
    {"-a", VALUE_REQUIRED, "a bus address from 1 to 254"},
    {"-f", VALUE_YES_NO, "YES or NO"},
    {"-b", VALUE_YES_NO, "YES or NO"},
    {"-v", VALUE_YES_NO, "YES or NO"},
    {"-h", VALUE_NONE, nullptr},
    {"--list", VALUE_NONE, nullptr},
    {"--json", VALUE_NONE, nullptr},
    {"--upgrade-all", VALUE_NONE, nullptr},
    {"--one-at-a-time", VALUE_NONE, nullptr},
    {"--help", VALUE_NONE, nullptr},
    {"--version", VALUE_NONE, nullptr},
    {"--port", VALUE_REQUIRED, "a port's path"},
    {"--report", VALUE_REQUIRED, "a file"},
    {"--capture", VALUE_REQUIRED, "a file"},
    {"--bus-run", VALUE_REQUIRED, "a status file"},
    {"--forget", VALUE_REQUIRED, "a serial number (1 to 4294967295)"},
};

// Both the length and the characters must match, so "--portx" is not "--port". A short option is
// looked up with length 2, so "-cCom7" finds "-c".
const OptionRow* FindOptionRow(const char* name, size_t length) {
  for (const OptionRow& row : kOptions)
    if (std::strlen(row.name) == length && std::strncmp(row.name, name, length) == 0) return &row;
  return nullptr;
}

// A bus address as written: decimal digits only, 1 to 254; -1 otherwise.
int BusAddressOf(const char* text) {
  int value = 0;
  if (*text == '\0') return -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    // The loop stops as soon as the value passes 254, so a long run of digits cannot overflow int.
    // For example, "0300" goes 0, 3, 30, 300 and then returns -1.
    if (value > 254) return -1;
  }
  // Leading zeros pass ("007" gives 7), but "0" and "000" give 0, which is refused.
  return value >= 1 ? value : -1;
}

// A port name is resolved once, here, to the device it names ("-c" with a
// "/dev/serial/by-id/..." path gives "/dev/ttyUSB0"), so that the field, the
// link and the store carry the short device path. A name that cannot be
// resolved to a path that fits is kept as given when it fits itself (one that
// leads to no device: opening it reports the failure).
// Returns 0 when neither fits the field.
int StorePort(const char* value) {
  // The buffer has the field's size, so a resolved name that comes back as fitting can be copied
  // into the field as it is.
  char device[sizeof commandLineOptions.port];
  const int resolved = platform::ResolvePortName(value, device, sizeof device);
  if (resolved == platform::PORT_NAME_OK) {
    std::strcpy(commandLineOptions.port, device);
    service::NotePortIdentity(device, value);
    return 1;
  }
  // The strict "<" leaves room for the terminator.
  if (std::strlen(value) < sizeof commandLineOptions.port) {
    std::strcpy(commandLineOptions.port, value);
    return 1;
  }
  return 0;
}

// The message for an argument that is not what the program takes; 0.
int Refuse(const CommandArgument& a) {
  // Always returns 0, so a caller can end with "return Refuse(a)". The default case is
  // ARGUMENT_OPERAND, where option is the word as given.
  switch (a.kind) {
    case ARGUMENT_UNKNOWN:
      std::fprintf(stderr, "flashloader: unknown option %s (see flashloader --help)\n", a.option);
      break;
    case ARGUMENT_MISSING_VALUE:
      std::fprintf(stderr, "flashloader: %s needs %s\n", a.option, a.needs);
      break;
    case ARGUMENT_UNWANTED_VALUE:
      std::fprintf(stderr, "flashloader: %s takes no value\n", a.option);
      break;
    default:
      std::fprintf(stderr, "flashloader: unexpected argument %s (see flashloader --help)\n",
                   a.option);
      break;
  }
  return 0;
}

// Used for a value that is present but not one the option takes. It quotes the table's text for
// what the option needs.
int RefuseValue(const CommandArgument& a) {
  std::fprintf(stderr, "flashloader: %s takes %s, not %s\n", a.option, a.needs, a.value);
  return 0;
}

}  // namespace

// "-" alone and any word not starting with '-' are operands. A short option's name is always its
// first two characters, with the rest glued on as its value. A long option's name runs up to '='.
CommandArgument NextArgument(int argc, char** argv, int* next) {
  if (*next >= argc || argv[*next] == nullptr) return {ARGUMENT_END, nullptr, nullptr, nullptr};
  const char* arg = argv[(*next)++];
  if (arg[0] != '-' || arg[1] == '\0') return {ARGUMENT_OPERAND, arg, nullptr, nullptr};
  const bool isLong = arg[1] == '-';
  const char* equals = isLong ? std::strchr(arg, '=') : nullptr;
  // For example, "--port=/dev/ttyUSB0" gives 6 and "--list" gives 6.
  const size_t nameLength = isLong ? (equals != nullptr ? static_cast<size_t>(equals - arg)
                                                        : std::strlen(arg))
                                   : 2;
  const OptionRow* row = FindOptionRow(arg, nameLength);
  if (row == nullptr) return {ARGUMENT_UNKNOWN, arg, nullptr, nullptr};
  // The option points to the table's name, not to arg, so callers can compare it with strcmp and
  // tell short from long by option[1].
  CommandArgument a = {ARGUMENT_OPTION, row->name, nullptr, row->needs};
  // The value glued on: "-cCom7", "--port=PATH" (maybe empty).
  const char* glued = isLong ? (equals != nullptr ? equals + 1 : nullptr)
                             : (arg[2] != '\0' ? arg + 2 : nullptr);
  if (row->value == VALUE_NONE) {
    // "-hx" is no option of the program; "--help=x" is one with a value.
    if (glued != nullptr) a.kind = isLong ? ARGUMENT_UNWANTED_VALUE : ARGUMENT_UNKNOWN;
    // For "-hx" the message then names the whole word as typed.
    if (a.kind == ARGUMENT_UNKNOWN) a.option = arg;
    return a;
  }
  const char* following = *next < argc ? argv[*next] : nullptr;
  // A glued value always wins, even an empty one. The next word is only considered when nothing is
  // glued. With "-c -a 5", the word "-a" is not taken, so -c has no value.
  if (glued != nullptr) {
    a.value = glued;
  } else if (following != nullptr && following[0] != '-' &&
             (row->value == VALUE_REQUIRED || ParseYesNo(following) != UNSET)) {
    a.value = following;
    // Consumes the value word, so the caller's loop never sees it as an operand.
    ++*next;
  }
  // An empty glued value ("--port=", "-f=") counts as missing. The value is reset to null so
  // nothing reads it.
  if (a.value == nullptr || a.value[0] == '\0') {
    a.kind = ARGUMENT_MISSING_VALUE;
    a.value = nullptr;
  }
  return a;
}

// Case-insensitive: "yes", "No" and "YES" pass. Four bytes hold at most three letters and the
// terminator. "" gives UNSET, and "YESS" returns UNSET at its fourth character.
int ParseYesNo(const char* value) {
  char upper[4];
  size_t n = 0;
  for (; value[n] != '\0'; ++n) {
    if (n == 3) return UNSET;  // longer than "YES"
    char c = value[n];
    upper[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  upper[n] = '\0';
  if (std::strcmp(upper, "YES") == 0) return YES;
  if (std::strcmp(upper, "NO") == 0) return NO;
  return UNSET;
}

// The fields are reset on each call. Because -c and -a only keep argv pointers in the loop, a
// repeated option's last value counts. The -c value is resolved only once, after every combination
// check.
int ParseCommandLine(int argc, char** argv) {
  commandLineOptions.port[0] = '\0';
  commandLineOptions.address = 0;
  commandLineOptions.postFlashWrite = UNSET;
  commandLineOptions.settingsBackup = UNSET;
  commandLineOptions.showBanner = UNSET;
  const char* port = nullptr;
  const char* address = nullptr;
  int next = 1;
  for (CommandArgument a; (a = NextArgument(argc, argv, &next)).kind != ARGUMENT_END;) {
    // Operands are refused here as well, which is why ParsePlantOptions can silently skip them.
    if (a.kind != ARGUMENT_OPTION) return Refuse(a);
    if (a.option[1] == '-') continue;  // plantOptions' own
    int* yesNo = nullptr;
    // The five names are each two characters long, so their second character alone tells them
    // apart.
    switch (a.option[1]) {
      case 'c': port = a.value; break;
      case 'a':
        if (BusAddressOf(a.value) < 0) return RefuseValue(a);
        address = a.value;
        break;
      case 'f': yesNo = &commandLineOptions.postFlashWrite; break;
      case 'b': yesNo = &commandLineOptions.settingsBackup; break;
      case 'v': yesNo = &commandLineOptions.showBanner; break;
      default: break;  // -h: plantOptions' help
    }
    // a.value is non-null here: a yes/no option without a value arrives as ARGUMENT_MISSING_VALUE
    // and was refused above.
    if (yesNo != nullptr && (*yesNo = ParseYesNo(a.value)) == UNSET) return RefuseValue(a);
  }
  if (address != nullptr && port == nullptr) {
    std::fprintf(stderr, "flashloader: -a needs -c, the port of the device\n");
    return 0;
  }
  if (port != nullptr && (plantOptions.list || plantOptions.upgradeAll || plantOptions.forget)) {
    std::fprintf(stderr, "flashloader: -c and -a upgrade one device: not with %s\n",
                 plantOptions.list         ? "--list"
                 : plantOptions.upgradeAll ? "--upgrade-all"
                                           : "--forget");
    return 0;
  }
  // Runs after the other checks, so a refused command line never resolves the port.
  if (port != nullptr && StorePort(port) != 1) {
    std::fprintf(stderr,
                 "flashloader: the port name given with -c is longer than %d characters and does "
                 "not resolve to a device path that short: %s\n",
                 kOptionPortSize - 1, port);
    return 0;
  }
  // The address was already checked to be 1 to 254, so the cast keeps it. Without -a it stays 0.
  if (address != nullptr) commandLineOptions.address = static_cast<uint8_t>(BusAddressOf(address));
  return 1;
}

// An empty path means the option was not given and is skipped. The first folder that fails stops
// the check.
int CheckOutputFolders() {
  const struct {
    const char* option;
    const char* path;
  } outputs[] = {{"--report", plantOptions.reportFile}, {"--capture", plantOptions.captureFile}};
  for (const auto& o : outputs) {
    if (o.path[0] == '\0' || platform::FolderOfPathWritable(o.path)) continue;
    std::fprintf(stderr,
                 "flashloader: %s %s: its folder does not exist or cannot be written\n",
                 o.option, o.path);
    return 0;
  }
  return 1;
}

int DirectModeRequested() {
  // Needs a stored port. Address 0 ("-c" alone) counts as direct mode; 255 does not.
  return commandLineOptions.port[0] != '\0' && commandLineOptions.address != 255 ? 1 : 0;
}

const char* DirectModePort() { return DirectModeRequested() ? commandLineOptions.port : nullptr; }

// Returns the stored address even when direct mode is off.
uint8_t DirectModeAddress() { return commandLineOptions.address; }
