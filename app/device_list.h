// Discovery and the device list (screen state 3), and the UI's device lists
// that the upgrade screens work through afterwards. Main thread only.
#pragma once
#include <cstdint>

#include "service/device_record.h"

constexpr int kDiscoveredSlots = 160;
constexpr int kEligibleSlots = 32;

// Every device found by the last discovery, port after port, in scan order.
extern service::DeviceRecord discoveredDevices[kDiscoveredSlots];
extern int discoveredCount;
// The eligible devices; after the user's choice, the devices to upgrade.
extern service::DeviceRecord eligibleDevices[kEligibleSlots];
extern int eligibleCount;
// The device being upgraded: eligibleDevices[selectedIndex].
extern uint8_t selectedIndex;

// Discovery ranges of the device list and direct mode.
constexpr uint8_t kDiscoveryFirst = 4;
constexpr uint8_t kDiscoveryLast = 32;

// Copies the eligible records of source into eligibleDevices (at most its 32
// slots; the rest are left out) and returns their number.
int CollectEligible(const service::DeviceRecord* source, int count);

// The screen; returns the next screen state.
int DeviceListScreen();
