#include "app/direct_mode.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/ports.h"
#include "app/screen_state.h"
#include "app/settings_screens.h"
#include "app/upgrade_journal.h"
#include "package/eligibility.h"
#include "platform/serial.h"
#include "service/bus_scan.h"
#include "service/port_identity.h"
#include "service/transport.h"

using service::DeviceRecord;

namespace {

// One lost ping or identity read hides a device from a scan; an unattended
// run looks again before it gives up.
constexpr int kDirectScans = 3;

bool noDeviceChosen = false;
bool portNotOpened = false;
char directPort[kPortNameSize];
uint8_t directAddress = 0;

// Index of the first eligible device at `address`, or whose interrupted
// upgrade has that home address; -1 when none.
int FindAt(uint8_t address) {
  for (int k = 0; k < eligibleCount; ++k) {
    UpgradeJournalEntry journal;
    if (eligibleDevices[k].address == address ||
        (InterruptedUpgradeOf(eligibleDevices[k], &journal) && journal.device.address == address))
      return k;
  }
  return -1;
}

}  // namespace

void RunDirectMode(const char* port, uint8_t address) {
  std::snprintf(directPort, sizeof directPort, "%s", port);
  directAddress = address;
  currentPortIndex = 0;
  selectedIndex = 0;
  portsToScan = 1;
  // An open of its own first tells why the port does not open, before any
  // device is asked; the link's open follows at once.
  platform::SerialPort* probe = platform::SerialOpen(port, platform::SERIAL_READ_WRITE);
  portNotOpened = probe == nullptr;
  if (portNotOpened) {
    const int error = platform::LastError();
    char given[service::kPortIdentitySize], line[service::kPortIdentitySize * 2 + 128], why[96];
    service::PortIdentity(port, given, sizeof given);
    PortNotOpenedLine(given, error, line, sizeof line, why, sizeof why);
    std::fprintf(stderr, "flashloader: %s\n", line);
    noDeviceChosen = true;
    screenState = ABORT;
    return;
  }
  platform::SerialClose(probe);
  service::OpenBusPort(port);

  // An address outside the discovery range can never answer: one scan, then
  // the single-device rule decides.
  const bool reachable = address >= kDiscoveryFirst && address <= kDiscoveryLast;
  int at = -1;
  for (int scan = 0; scan < (reachable ? kDirectScans : 1); ++scan) {
    discoveredCount = service::ScanBus(
        port, kDiscoveryFirst, kDiscoveryLast,
        std::span<DeviceRecord>(discoveredDevices, kDiscoveredSlots));
    AdoptInterruptedDevices(discoveredDevices, discoveredCount);
    eligibleCount = CollectEligible(discoveredDevices, discoveredCount);
    at = FindAt(address);
    if (at >= 0) break;
  }
  if (at >= 0) {
    eligibleDevices[0] = eligibleDevices[at];
    eligibleCount = 1;
  }
  noDeviceChosen = eligibleCount != 1;
  screenState = noDeviceChosen ? ABORT : ZONE_START;
}

int DirectModeExitCode() {
  if (portNotOpened) return DIRECT_PORT_NOT_OPENED;  // said when it failed
  if (noDeviceChosen) {
    char given[service::kPortIdentitySize];
    service::PortIdentity(directPort, given, sizeof given);
    MakePrintable(given);
    int toUpgrade = 0;
    for (int k = 0; k < eligibleCount; ++k) {
      const DeviceRecord& e = eligibleDevices[k];
      toUpgrade += NeedsUpgrade(e) || InterruptedUpgradeOf(e, nullptr);
    }
    if (eligibleCount == 0) {
      std::fprintf(stderr, "flashloader: no device to upgrade answered on %s\n", given);
    } else if (toUpgrade == 0) {
      // Every eligible device runs the carried version already: done.
      const DeviceRecord& d = eligibleDevices[0];
      bool same = true;
      for (int k = 1; k < eligibleCount; ++k)
        same &= eligibleDevices[k].release == d.release &&
                eligibleDevices[k].prototype == d.prototype && eligibleDevices[k].build == d.build;
      if (same)
        std::printf("nothing to upgrade on %s: %d device%s, %s at %u.%02u.%02u\r\n", given,
                    eligibleCount, eligibleCount == 1 ? "" : "s", eligibleCount == 1 ? "it" : "all",
                    d.release, d.prototype, d.build);
      else
        std::printf("nothing to upgrade on %s: %d devices, all current\r\n", given, eligibleCount);
      return DIRECT_UPGRADED;
    } else if (directAddress == 0) {
      std::fprintf(stderr,
                   "flashloader: %d devices on %s, %d of them to upgrade: name one with -a "
                   "ADDRESS\n",
                   eligibleCount, given, toUpgrade);
    } else {
      std::fprintf(stderr,
                   "flashloader: %d devices on %s, %d of them to upgrade, and none at bus "
                   "address %d\n",
                   eligibleCount, given, toUpgrade, directAddress);
    }
    return DIRECT_NO_DEVICE;
  }
  const ZoneOutcome& z = lastZoneOutcome;
  if (z.failure != nullptr) {
    std::fprintf(stderr, "flashloader: %s\n", z.failure);
    return DIRECT_UPGRADE_FAILED;
  }
  if (z.skipped) {
    std::fprintf(stderr, "flashloader: device not programmed: its settings could not be saved\n");
    return DIRECT_UPGRADE_FAILED;
  }
  if (!z.programmed) {
    std::fprintf(stderr, "flashloader: the upgrade failed\n");
    return DIRECT_UPGRADE_FAILED;
  }
  if (!z.settingsRestored) {
    std::fprintf(stderr, "flashloader: upgraded, but the settings were not restored\n");
    return DIRECT_UPGRADE_FAILED;
  }
  if (OpenEntryOnPort(directPort)) {
    // Another device of this bus has an upgrade an earlier run left.
    std::fprintf(stderr,
                 "flashloader: an upgrade of another device on %s is not finished; run the same "
                 "command again without -a, or with its address\n",
                 directPort);
    return DIRECT_UPGRADE_FAILED;
  }
  return DIRECT_UPGRADED;
}
