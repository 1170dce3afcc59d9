// Keeping track of a device and its neighbours through an upgrade: finding
// it again (in its boot loader, or running), recovering one that went silent
// or fell back to Modbus, moving a device off the boot address and back, and
// repairing an identity lost by the upgrade.
//
// Results: searches return a bus address or kNoDevice; the others true when
// they did their job.
//
// Threads: the searches and RecoverDevice run on whichever thread calls them
// (the console or either worker), on a port that thread has opened.
// RecoverDevice closes the port, switches a device from Modbus and reopens
// the port only under the port's recovery lock (service/transport.h): never
// while another thread has a device of the port in its boot loader, and never
// two at once. The address changes, the identity repair and the bus record
// are the console thread's.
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

// The record of one bus: each of its devices once, by the one record that
// follows it (a zone's device by its zone's record, every other device by its
// discovery's), with its home; which of them a move sent away from the boot
// address; which is in its boot loader. Every zone of the bus reads it, and
// every change of an address is made in the row's record, so no second copy
// of where a device is can drift from it. Console thread only; the row of the
// device in its loader is written by the programming worker meanwhile and
// read by nobody else until its job has ended.
constexpr int kBusRows = 64;
enum class BusMode : uint8_t {
  RUNNING,    // answers in its application where its record says
  IN_LOADER,  // sent into its boot loader; its job runs
  MAY_BE_IN_LOADER,  // its job ended without seeing it run: it may answer from its loader
  AWAY,       // moved off the boot address for another device's loader
};
struct BusRecord {
  service::DeviceRecord* rows[kBusRows];
  uint8_t home[kBusRows];
  int count;
  int movedRow;       // the neighbour moved off a boot address, -1: none
  uint8_t movedHome;  // that boot address: its home
  int loaderRow;      // the device whose programming job runs, -1: none
  int stuckRow;       // the device last left possibly in its loader, -1: none
  int unknownZone;    // the zone (its line-up index) whose device, without an identity,
                      // owns the port's journal entry for such a device; -1: none
  // Devices found at a boot address that no discovery listed: their records.
  service::DeviceRecord strays[4];
  int strayCount;
};
// An empty record: nobody moved, nobody in a loader.
void ResetBusRecord(BusRecord& bus);
// Adds a row; false when the record is full or already holds it.
bool AddBusRow(BusRecord& bus, service::DeviceRecord* row, uint8_t home);
// The row of a record, or -1.
int BusRowOf(const BusRecord& bus, const service::DeviceRecord* row);
// A row's mode.
BusMode BusModeOf(const BusRecord& bus, int row);

// The neighbour ClearBootAddress moved off the boot address: its home (the
// boot address), where it sits now and its serial number. False when none
// is away.
bool MovedNeighbour(const BusRecord& bus, uint8_t* home, uint8_t* at, uint32_t* serial);
// A neighbour moved by an earlier run, which ended before it moved it back:
// RestoreMovedDevice moves `record` (a row of the bus) home. An unlisted
// record is added.
void RememberMovedNeighbour(BusRecord& bus, service::DeviceRecord* record, uint8_t home);

// Moves the device at `from` on the record's port to `to`, asking the user to
// clear `to` first while another device answers there. True if the device
// accepted its new address.
bool ChangeDeviceAddress(const service::DeviceRecord& record, uint8_t from, uint8_t to);
// Before programming `record`: when another device sits at the record's boot
// address (the device there says who it is; the bus record where it stays
// silent), moves it to the lowest address of the search range that no row
// of the bus uses, and records it as away (its row follows the move). The
// move is tried again for up to kNeighbourMoveMs; a neighbour that may have
// moved is recorded all the same, so that it is never forgotten while away.
// A neighbour already away from this boot address leaves it free. False if
// the address was not freed (a boot loader answers there, the move failed,
// no address is free, or another boot address's neighbour is still away).
constexpr uint32_t kNeighbourMoveMs = 30000;
bool ClearBootAddress(BusRecord& bus, const service::DeviceRecord& record);
// Moves the neighbour recorded as away back home, once its home is free: a
// device answering there from its boot loader keeps it away (a read, which
// a loader refuses, is not asked alone). False if it is still away.
bool RestoreMovedDevice(BusRecord& bus);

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
