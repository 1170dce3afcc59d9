// Discovery and the device list (screen state 3), and the UI's device lists
// that the upgrade screens work through afterwards. Main thread only.
#pragma once
#include <cstdint>

#include "service/device_record.h"
#include "upgrade/relocation.h"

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

// The record of each bus of the last discovery (upgrade/relocation.h): its
// rows are the line-up's records for the devices in eligibleDevices and the
// discovery's for the others, so that an address changed anywhere is the
// one every zone reads.
constexpr int kBusRecords = 8;
// Builds the records anew from discoveredDevices and eligibleDevices, once
// the line-up is chosen; a neighbour away and a device in its loader or left
// there are kept, by serial number, and the devices found at a boot address
// that discovery missed.
void LinkBusRecords();
// The record of the device's bus. A device of no listed bus gets one of its
// own (the last record, emptied when all are taken).
BusRecord& BusOf(service::DeviceRecord& device);

// Discovery ranges of the device list and direct mode.
constexpr uint8_t kDiscoveryFirst = 4;
constexpr uint8_t kDiscoveryLast = 32;

// Copies the eligible records of source into eligibleDevices (at most its 32
// slots; the rest are left out) and returns their number.
int CollectEligible(const service::DeviceRecord* source, int count);

// The screen; returns the next screen state.
int DeviceListScreen();
