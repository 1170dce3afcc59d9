#include "service/bus_scan.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "service/device_services.h"

namespace service {

uint16_t ScanBus(const char* portName, uint8_t first, uint8_t last,
                 std::span<DeviceRecord> records) {
  uint16_t count = 0;
  for (unsigned address = first; address <= last && count < records.size(); ++address) {
    const int ping = PingDevice(portName, static_cast<uint8_t>(address));
    if (ping == 0) continue;
    DeviceRecord& record = records[count];
    record.address = static_cast<uint8_t>(address);
    std::snprintf(record.portName, sizeof record.portName, "%s", portName);
    if (ping == 2) {
      if (ReadBootInfo(portName, record.address, record) == 1) {
        record.bootMode = 1;
        ++count;
      }
    } else if (ReadDeviceInfo(portName, record.address, 1, record) == 1) {
      record.bootMode = 0;
      ++count;
    }
    // A device that gave no identity leaves its record to the next one found.
  }
  return count;
}

namespace {

// One address asked: its ping, then its identity, asked again while the
// device that answered the ping does not give it (for kIdentityAgainMs).
// True with the record filled when the device said who it is.
bool AskAddress(const char* portName, uint8_t address, DeviceRecord& record) {
  const int ping = PingDevice(portName, address);
  if (ping == 0) return false;
  record.address = address;
  std::snprintf(record.portName, sizeof record.portName, "%s", portName);
  const uint32_t began = platform::MonotonicMs();
  do {
    if (ping == 2 ? ReadBootInfo(portName, address, record) == 1
                  : ReadDeviceInfo(portName, address, 1, record) == 1) {
      record.bootMode = ping == 2 ? 1 : 0;
      return true;
    }
  } while (platform::MonotonicMs() - began < kIdentityAgainMs);
  return false;
}

}  // namespace

uint16_t ScanBusAskingAgain(const char* portName, uint8_t first, uint8_t last,
                            std::span<DeviceRecord> records,
                            std::span<const uint8_t> expected) {
  if (first > last || records.empty()) return 0;
  // Each address's record while the rounds go, by its place in the range.
  const size_t range = static_cast<size_t>(last - first) + 1;
  std::vector<DeviceRecord> at(range);
  std::vector<bool> found(range, false);
  for (size_t k = 0; k < range; ++k)
    found[k] = AskAddress(portName, static_cast<uint8_t>(first + k), at[k]);
  auto expectedAt = [&](size_t k) {
    return std::find(expected.begin(), expected.end(), static_cast<uint8_t>(first + k)) !=
           expected.end();
  };
  const uint32_t began = platform::MonotonicMs();
  auto within = [&](uint32_t limit) { return platform::MonotonicMs() - began < limit; };
  // The second round: every silent address once more.
  platform::SleepMs(kAskAgainPauseMs);
  for (size_t k = 0; k < range && within(kAskAgainLimitMs); ++k)
    if (!found[k]) found[k] = AskAddress(portName, static_cast<uint8_t>(first + k), at[k]);
  // Then where a device is expected, for a while.
  const uint32_t secondEnded = platform::MonotonicMs() - began;
  const uint32_t expectedUntil = std::min(secondEnded + kExpectedAgainMs, kAskAgainLimitMs);
  for (;;) {
    bool asked = false;
    for (size_t k = 0; k < range; ++k) {
      if (found[k] || !expectedAt(k) || !within(expectedUntil)) continue;
      if (!asked) platform::SleepMs(kAskAgainPauseMs);
      asked = true;
      found[k] = AskAddress(portName, static_cast<uint8_t>(first + k), at[k]);
    }
    if (!asked) break;
  }
  uint16_t count = 0;
  for (size_t k = 0; k < range && count < records.size(); ++k)
    if (found[k]) records[count++] = at[k];
  return count;
}

}  // namespace service
