#include "app/ports.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/screen_state.h"
#include "platform/port_names.h"
#include "platform/serial.h"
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
  return static_cast<uint8_t>(count);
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
