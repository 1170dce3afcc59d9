#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "platform/port_names.h"
#include "service/port_identity.h"

namespace {

// Decimal as the C library reads it: leading white space, one sign, digits up
// to the first non-digit, no digits give 0. Only the low 8 bits are kept, so
// the value is accumulated modulo 256 and never overflows.
uint8_t LowByteOfDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10u + static_cast<unsigned>(*p - '0')) & 0xFFu;
  if (negative) value = (0x100u - value) & 0xFFu;
  return static_cast<uint8_t>(value);
}

// A port name is resolved once, here, to the device it names ("-c" with a
// "/dev/serial/by-id/..." path gives "/dev/ttyUSB0"), so that the field, the
// link and the store carry the short device path. A name that cannot be
// resolved to a path that fits is kept as given when it fits itself (one that
// leads to no device: opening it reports the failure).
// Returns 0 when neither fits the field.
int StorePort(const char* value) {
  char device[sizeof commandLineOptions.port];
  const int resolved = platform::ResolvePortName(value, device, sizeof device);
  if (resolved == platform::PORT_NAME_OK) {
    std::strcpy(commandLineOptions.port, device);
    service::NotePortIdentity(device, value);
    return 1;
  }
  if (std::strlen(value) < sizeof commandLineOptions.port) {
    std::strcpy(commandLineOptions.port, value);
    return 1;
  }
  return 0;
}

}  // namespace

const char* FindOption(const char* option, int argc, char** argv) {
  int count = argc < 255 ? argc : 255;
  for (int i = 0; i < count; ++i) {
    const char* arg = argv[i];
    if (!arg || arg[0] != option[0] || arg[0] == '\0' || arg[1] != option[1]) continue;
    return arg[2] != '\0' ? arg + 2 : nullptr;
  }
  return nullptr;
}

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

int ParseCommandLine(int argc, char** argv) {
  commandLineOptions.port[0] = '\0';
  commandLineOptions.address = 0;
  commandLineOptions.postFlashWrite = UNSET;
  commandLineOptions.settingsBackup = UNSET;
  const char* port = FindOption("-c", argc, argv);
  const bool portFits = port == nullptr || StorePort(port) == 1;
  if (const char* value = FindOption("-a", argc, argv)) commandLineOptions.address = LowByteOfDecimal(value);
  if (const char* value = FindOption("-f", argc, argv)) commandLineOptions.postFlashWrite = ParseYesNo(value);
  if (const char* value = FindOption("-b", argc, argv)) commandLineOptions.settingsBackup = ParseYesNo(value);
  commandLineOptions.showBanner = UNSET;
  if (const char* value = FindOption("-v", argc, argv)) commandLineOptions.showBanner = ParseYesNo(value);
  // A port that does not fit matters only when direct mode would use it; with
  // "-a255" the option is not used and, like every option, passes silently.
  if (!portFits && commandLineOptions.address != 255) {
    std::fprintf(stderr,
                 "flashloader: the port name given with -c is longer than %d characters and does "
                 "not resolve to a device path that short: %s\n",
                 kOptionPortSize - 1, port);
    return 0;
  }
  return 1;
}

int DirectModeRequested() {
  return commandLineOptions.port[0] != '\0' && commandLineOptions.address != 255 ? 1 : 0;
}

const char* DirectModePort() { return DirectModeRequested() ? commandLineOptions.port : nullptr; }

uint8_t DirectModeAddress() { return commandLineOptions.address; }
