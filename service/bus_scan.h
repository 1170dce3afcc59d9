// Finding the devices that answer in a range of bus addresses.
#pragma once
#include <cstdint>
#include <span>

#include "service/device_record.h"

namespace service {

// Pings each address of first..last on an open port and describes each device
// that answers and then gives its identity, in address order, from the start
// of records. Returns the number of records filled; records has room for
// last - first + 1 (a shorter array ends the scan when full).
uint16_t ScanBus(const char* portName, uint8_t first, uint8_t last,
                 std::span<DeviceRecord> records);

// How long the scan below asks again. A lost request or reply costs the
// link's reply wait (250 ms) whoever is there, so every bound is a time.
// A device that answered its ping: its identity is asked for again until it
// answers or this long after the first ask.
constexpr uint32_t kIdentityAgainMs = 1000;
// Before each round of asking again: a burst of noise has time to pass.
constexpr uint32_t kAskAgainPauseMs = 100;
// The addresses where a device is expected, still silent after the second
// round: asked again, round after round, for this long.
constexpr uint32_t kExpectedAgainMs = 2000;
// No scan asks again for longer than this, whatever the range (a second
// round of 29 silent addresses takes about 7.5 s).
constexpr uint32_t kAskAgainLimitMs = 12000;

// ScanBus for a scan that must not miss a device on a lossy line. After one
// round over the range, every address that stayed silent (or gave no
// identity) is asked once more after a short pause; then the addresses in
// `expected` (where devices answered before) that are still silent are asked
// again until kExpectedAgainMs have passed. The whole asking again ends
// within kAskAgainLimitMs. Records in address order, as ScanBus gives them.
// On an empty range this costs twice ScanBus's time.
uint16_t ScanBusAskingAgain(const char* portName, uint8_t first, uint8_t last,
                            std::span<DeviceRecord> records,
                            std::span<const uint8_t> expected);

}  // namespace service
