/*
 * Keeps a per-port memory of devices by serial number and uses it twice: a discovery asks again at
 * addresses where remembered devices answered before, and after a discovery the remembered devices
 * absent from it are named as missing. A bus run keeps that missing set in file-level state:
 * HoldMissingDevices fills it and RecordMissingDevices, called after it, records what is still
 * missing and empties it. RunForget removes one serial from the memory of each port named.
 */
#include "app/unattended/missing_devices.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "app/device_list.h"
#include "app/unattended/plant_options.h"
#include "app/unattended/zone_record.h"
#include "app/upgrade_journal.h"
#include "service/bus_scan.h"
#include "service/device_store.h"
#include "service/port_identity.h"

using service::DeviceRecord;

namespace {

// The devices remembered on one port that a run looks at: many more than a
// bus holds at once, as devices come and go over the years.
constexpr int kRemembered = 128;

}  // namespace

int DiscoverBusDevices(const char* port, DeviceRecord* records, int room) {
  // The remembered devices' addresses become the addresses to ask again, and the remembered count
  // sizes that span, so a port with nothing remembered scans with an empty one.
  std::vector<DeviceRecord> seen(kRemembered);
  const int remembered = service::ListSeenDevices(port, seen.data(), kRemembered);
  uint8_t expected[kRemembered];
  for (int k = 0; k < remembered; ++k) expected[k] = seen[k].address;
  return service::ScanBusAskingAgain(
      port, kDiscoveryFirst, kDiscoveryLast,
      std::span<DeviceRecord>(records, static_cast<size_t>(room)),
      std::span<const uint8_t>(expected, static_cast<size_t>(remembered)));
}

int FindMissingDevices(const char* port, const DeviceRecord* found, int count,
                       DeviceRecord* missing, int room) {
  // What was remembered before this discovery, then what it found.
  std::vector<DeviceRecord> seen(kRemembered);
  // The store is listed before it is updated, so the comparison is against what was known before
  // this discovery; remembered serials 10, 11, 12 and found 10, 12 give one missing device, 11.
  const int remembered = service::ListSeenDevices(port, seen.data(), kRemembered);
  service::RememberSeenDevices(found, count);
  int gone = 0;
  // Stops once room is full, so remembered devices beyond it are not returned.
  for (int k = 0; k < remembered && gone < room; ++k) {
    bool here = false;
    for (int i = 0; i < count && !here; ++i) here = found[i].serialNumber == seen[k].serialNumber;
    if (!here) missing[gone++] = seen[k];
  }
  return gone;
}

void WhatFinishesMissing(const DeviceRecord& device, char* out, size_t size) {
  char given[service::kPortIdentitySize];
  service::PortIdentity(device.portName, given, sizeof given);
  std::snprintf(out, size,
                "connect it again, then run the same command again; removed for good: "
                "flashloader --forget=%u --port=%s",
                device.serialNumber, given);
}

namespace {

// The bus run's devices missing from its discovery, until its end.
DeviceRecord held[kRemembered];
int heldCount = 0;

bool Among(uint32_t serial, const DeviceRecord* records, int count) {
  for (int i = 0; i < count; ++i)
    if (records[i].serialNumber == serial) return true;
  return false;
}

}  // namespace

void HoldMissingDevices(const char* port, const DeviceRecord* found, int count) {
  // Replaces whatever was held before; at most kRemembered devices are held.
  heldCount = FindMissingDevices(port, found, count, held, kRemembered);
}

int RecordMissingDevices(const DeviceRecord* found, int count, const DeviceRecord* worked,
                         int workedCount) {
  int recorded = 0;
  for (int k = 0; k < heldCount; ++k) {
    const DeviceRecord& d = held[k];
    // A device counts as back if it was found or if one of the run's zones worked on it.
    if (Among(d.serialNumber, found, count) || Among(d.serialNumber, worked, workedCount)) continue;
    if (InterruptedUpgradeOf(d, nullptr)) continue;  // the run's end says it
    char finish[service::kPortIdentitySize + 160];
    WhatFinishesMissing(d, finish, sizeof finish);
    RecordDeviceMissing(d, finish);
    ++recorded;
  }
  // Emptied so that a later call records nothing until the next hold.
  heldCount = 0;
  return recorded;
}

int RunForget() {
  bool forgotten = false;
  // Every port is tried, even after one has forgotten the device; a port whose store refuses is
  // passed over without a message.
  for (int i = 0; i < plantOptions.portCount; ++i) {
    if (service::ForgetSeenDevice(plantOptions.ports[i], plantOptions.forgetSerial) !=
        service::kDeviceStoreOk)
      continue;
    std::printf("forgot SN %u on %s\n", plantOptions.forgetSerial, plantOptions.ports[i]);
    forgotten = true;
  }
  if (forgotten) return 0;
  std::fprintf(stderr, "flashloader: no device with serial number %u is remembered on %s%s\n",
               plantOptions.forgetSerial, plantOptions.ports[0],
               plantOptions.portCount > 1 ? " or the other ports named" : "");
  return 3;
}
