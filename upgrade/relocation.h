// Keeping track of a device and its neighbours through an upgrade: finding
// it again (in its boot loader, or running), recovering one that went silent
// or fell back to Modbus, moving a device off the boot address and back, and
// repairing an identity lost by the upgrade.
//
// Results: searches return a bus address or kNoDevice; the others true when
// they did their job.
//
// Threads: the searches and RecoverDevice run on whichever thread calls them
// (the console or either worker), on a port that thread has opened, and take
// no lock (RecoverDevice closes and reopens the port, so nothing else may use
// it meanwhile). The address changes and the identity repair run on the
// console thread; the relocation memory is that thread's alone.
#pragma once
#include <cstddef>
#include <cstdint>

#include "service/device_record.h"

constexpr uint8_t kNoDevice = 255;
constexpr uint32_t kRecoverLimitMs = 60000;
constexpr uint32_t kModbusSettleMs = 1000;
constexpr int kModbusSwitchBaud = 9600;
constexpr uint16_t kServiceAccessCode = 0x6B17;

// The first device answering from its boot loader in first..last whose
// reported model fits the pattern ('X' and '*' in the reported model fit any
// character; only the shorter length is compared).
uint8_t FindBootLoaderByModel(const char* portName, uint8_t first, uint8_t last,
                              const char* modelPattern);
// The first running device in first..last with exactly this model number and
// serial number; failing that, the first with this serial number whose model
// number the upgrade lost ('X's) and that fits this one as the boot loader
// search compares.
uint8_t FindDeviceByIdentity(const char* portName, uint8_t first, uint8_t last,
                             const char* modelNumber, uint32_t serialNumber);
// A model number with an 'X' in it: the identity an upgrade leaves when it
// loses the device's own. At most `size` characters are looked at.
bool ModelNumberLost(const char* modelNumber, size_t size);
// Whether a device reporting `reported` is one of model `modelNumber` whose
// model number was lost: `reported` is lost and fits it.
bool LostModelNumberFits(const char* reported, size_t size, const char* modelNumber);
// The device that left its boot loader without having said who it is: the
// one running device of `product` in first..last whose serial number is none
// of `known` (the devices that ran on the bus before). kNoDevice when there
// is none, or more than one.
uint8_t FindAppearedDevice(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                           const uint32_t* known, int knownCount);
// Searches by identity for up to a minute, switching a device that talks
// Modbus back to the native bus between tries.
uint8_t RecoverDevice(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                      const char* modelNumber, uint32_t serialNumber);

// The neighbour ClearBootAddress moved off the boot address: its home (the
// boot address), where it sits now and its serial number. False when none
// was moved.
bool MovedNeighbour(uint8_t* home, uint8_t* at, uint32_t* serial);
// A neighbour moved by an earlier run, which ended before it moved it back:
// RestoreMovedDevice moves `record` (an entry of the caller's list) home.
void RememberMovedNeighbour(service::DeviceRecord* record, uint8_t home);

// Moves the device at `from` on the record's port to `to`, asking the user to
// clear `to` first while another device answers there. True if the device
// accepted its new address.
bool ChangeDeviceAddress(const service::DeviceRecord& record, uint8_t from, uint8_t to);
// Before programming `record`: when another device of the list on the
// record's port sits at the record's boot address, moves it to the lowest
// address of the search range that no device on that port uses, and
// remembers it (its entry in the list follows the move). False if no address
// was freed.
bool ClearBootAddress(service::DeviceRecord* list, int count, const service::DeviceRecord& record);
// Moves the device remembered by ClearBootAddress back. False if that failed.
bool RestoreMovedDevice();

// After programming: reads the device's model again and repairs its identity
// when the upgrade lost it (with the identity the record kept from before the
// upgrade, or, when the record has none, from the device store), takes the
// version the device now runs into the record, then waits for the device to
// settle. False when the device did not answer running with its serial
// number: the record's version is then not what it runs.
bool ReidentifyDevice(service::DeviceRecord& record);
// True when the record's identity is whole or was written back from the
// device store; false when it cannot be repaired (the store does not know
// the device at the record's port and address).
bool CheckIdentity(service::DeviceRecord& record);
// Writes model number, device name and serial number under the service
// access code. True if the unlock was answered.
bool WriteIdentity(const service::DeviceRecord& record);

// Bus address to the address a user sees on the device (0-3 as they are,
// 4-11 to 1-8, 12-15 to 1-4, 16 and above minus 15).
uint8_t DisplayAddress(uint8_t busAddress);
