#include "app/ports.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/screen_state.h"
#include "backup/backup_file.h"
#include "link/link_capture.h"
#include "platform/port_names.h"
#include "platform/serial.h"
#include "platform/store.h"
#include "service/port_identity.h"
#include "service/transport.h"

char ComPortList[kPortSlots][kPortNameSize];
char ComPortKnownName[kPortSlots][kKnownNameSize];
char ComPortGiven[kPortSlots][platform::kPortGivenNameSize];
int portCount = 0;
uint8_t currentPortIndex = 0;
uint8_t portsToScan = 0;

uint8_t EnumerateComPorts(char (*list)[kPortNameSize], char (*known)[kKnownNameSize]) {
  // The platform tries each candidate with an exclusive open, as the no-sharing
  // open of the other platform does (a port held by another program is not
  // listed), and stops when the slots are full.
  static char found[kPortSlots][platform::kPortGivenNameSize];
  const int candidates = platform::ListCandidatePorts(found, kPortSlots);
  int count = 0;
  for (int i = 0; i < candidates; ++i) {
    // Resolved once, here: the short device path is what fits the fields of
    // the transport, the link and the store, whatever name led to it.
    char device[kPortNameSize];
    const int resolved = platform::ResolvePortName(found[i], device, sizeof device);
    if (resolved == platform::PORT_NAME_NO_DEVICE) continue;  // gone since it was listed
    if (resolved != platform::PORT_NAME_OK || std::strlen(device) > service::kMaxPortName) {
      std::printf("Port %s not listed: its device path is longer than %d characters\r\n",
                  found[i], static_cast<int>(service::kMaxPortName));
      continue;
    }
    std::memcpy(list[count], device, sizeof device);
    service::NotePortIdentity(device, found[i]);
    std::snprintf(ComPortGiven[count], sizeof ComPortGiven[count], "%.255s", found[i]);
    if (known != nullptr) {
      if (std::strcmp(found[i], device) != 0)
        std::snprintf(known[count], kKnownNameSize, "%s", platform::ShownPortName(found[i]));
      else
        platform::KnownPortName(device, known[count], kKnownNameSize);
    }
    ++count;
  }
  if (list == ComPortList) NameCaptureFiles(count);
  return static_cast<uint8_t>(count);
}

namespace {

// Port `index`'s part without its number, as a file's name will carry it
// (the capture's rule for a port's part applied to the backup files' filter
// of it); "" when it does not fit.
void PlainFilePart(int index, char* out, size_t size) {
  char part[platform::kPortGivenNameSize];
  char kept[platform::kPortGivenNameSize + 1];
  if (!BackupNamePart(platform::StorePortPart(ComPortGiven[index]), part, sizeof part) ||
      !tarbus::CapturePathFor("", part, kept, sizeof kept) ||
      std::snprintf(out, size, "%s", kept + 1) >= static_cast<int>(size))
    out[0] = '\0';
}

}  // namespace

int PortFilePart(int index, int count, char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (index < 0 || index >= count || count > kPortSlots) return 0;
  static char plain[kPortSlots][platform::kPortGivenNameSize];
  for (int k = 0; k < count; ++k) PlainFilePart(k, plain[k], sizeof plain[k]);
  if (plain[index][0] == '\0') return 0;
  // Numbered when another port's part is the same, or is that port's
  // numbered part: a numbered part ends in its own number, so no two agree.
  bool shared = false;
  for (int k = 0; k < count && !shared; ++k) {
    if (k == index) continue;
    char number[16];
    std::snprintf(number, sizeof number, "-%d", k + 1);
    const size_t length = std::strlen(plain[k]);
    shared = std::strcmp(plain[k], plain[index]) == 0 ||
             (std::strncmp(plain[index], plain[k], length) == 0 &&
              std::strcmp(plain[index] + length, number) == 0);
  }
  const int n = shared ? std::snprintf(out, size, "%s-%d", plain[index], index + 1)
                       : std::snprintf(out, size, "%s", plain[index]);
  if (n < 0 || n >= static_cast<int>(size)) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

void NameCaptureFiles(int count) {
  for (int k = 0; k < count && k < kPortSlots; ++k) {
    char part[platform::kPortGivenNameSize];
    if (PortFilePart(k, count, part, sizeof part)) tarbus::NameCapturePort(k, ComPortList[k], part);
  }
}

void PortNotOpenedName(const char* given, char* out, size_t size) {
  char name[platform::kPortGivenNameSize], terminal[platform::kPortGivenNameSize];
  std::snprintf(name, sizeof name, "%s", given);
  MakePrintable(name);  // a name given on the command line may carry controls
  if (platform::ResolveDevicePath(given, terminal, sizeof terminal) &&
      std::strcmp(terminal, given) != 0) {
    MakePrintable(terminal);
    std::snprintf(out, size, "%s (%s)", name, terminal);
  } else {
    std::snprintf(out, size, "%s", name);
  }
}

void PortNotOpenedLine(const char* given, int error, char* line, size_t lineSize, char* why,
                       size_t whySize) {
  platform::SerialNotOpenedText(given, error, why, whySize);
  char name[platform::kPortGivenNameSize * 2 + 4];
  PortNotOpenedName(given, name, sizeof name);
  std::snprintf(line, lineSize, "%s: %s", name, why);
}

int PortSelectScreen() {
  portCount = EnumerateComPorts(ComPortList, ComPortKnownName);
  std::printf("Available Ports: \r\n");
  for (int i = 0; i < portCount; ++i) {
    // The name the user knows, when it is not the device path, beside it.
    const char* name = platform::ShownPortName(ComPortList[i]);
    if (ComPortKnownName[i][0] != '\0') {
      std::printf("[%2d] %s (%s)\r\n", i + 1, name, ComPortKnownName[i]);
    } else {
      std::printf("[%2d] %s\r\n", i + 1, name);
    }
  }
  std::printf("[%2d] %s\r\n", portCount + 1, "Rescan");
  std::printf("[%2d] %s\r\n", portCount + 2, "Scan All");

  if (portCount > 0) {
    std::printf("Select a port: ");
    int choice = ReadMenuNumber();
    // No answer is not "Scan All": the program must not talk on every port
    // for a user who is not there.
    if (choice < 0 && InputHasEnded()) EndAtEndOfInput();
    if (choice >= 0 && choice < portCount) {
      currentPortIndex = static_cast<uint8_t>(choice);
      portsToScan = 1;
      return DEVICE_LIST;
    }
    if (choice == portCount) return PORT_SELECT;
    // "Scan All" and every number outside the menu.
    portsToScan = static_cast<uint8_t>(portCount);
    return DEVICE_LIST;
  }

  std::printf("Ports not available!\r\n");
  std::printf("[ 1] Rescan\r\n");
  std::printf("[ 2] Quit\r\n");
  return ReadMenuNumber() == 0 ? PORT_SELECT : ABORT;
}
