#include "app/direct_mode.h"

#include <cstdio>
#include <cstring>

#include "app/device_list.h"
#include "app/ports.h"
#include "app/screen_state.h"
#include "app/settings_screens.h"
#include "app/upgrade_journal.h"
#include "package/eligibility.h"
#include "service/bus_scan.h"
#include "service/transport.h"

using service::DeviceRecord;

namespace {

// One lost ping or identity read hides a device from a scan; an unattended
// run looks again before it gives up.
constexpr int kDirectScans = 3;

bool noDeviceChosen = false;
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
  if (noDeviceChosen) {
    if (eligibleCount == 0)
      std::fprintf(stderr, "flashloader: no device to upgrade answered on %s\n", directPort);
    else
      std::fprintf(stderr,
                   "flashloader: %d devices to upgrade on %s and none at bus address %d\n",
                   eligibleCount, directPort, directAddress);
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
