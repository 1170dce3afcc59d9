// The store of discovered devices' identities: one key per port and bus
// address below kDeviceStoreRoot, so that a device later found only in its
// boot loader can be given back the name, serial number and version it had
// when it last ran. Beside it, below kSeenDevicesRoot, the devices seen
// running on each port by serial number, so that one that no longer answers
// can be named as missing.
//
// Results: 1 success, 0 failure (kDeviceStoreOk, kDeviceStoreFailed). A store
// that cannot be used is no reason to stop: callers go on without it.
// Thread safety: each call has its own connection to the store; calls may run
// on any thread at the same time.
#pragma once

#include "platform/store.h"
#include "service/device_record.h"

namespace service {

constexpr int kDeviceStoreOk = 1;
constexpr int kDeviceStoreFailed = 0;

constexpr const char* kDeviceStoreRoot = "Software\\Tarnell\\QR-FLEX\\Network";

// Room for a stored string read back: 32 characters and the NUL.
constexpr int kStoredTextSize = 33;

// Writes every record that is not in boot mode under "<root>\<port>\<address>"
// (the port part as the platform names it, the address in decimal) with its
// eight identity values, all in one change of the store. Returns 1; 0 when
// the store cannot be opened or the change cannot be kept, and then the
// store is as it was.
int SaveDevicesToRegistry(const DeviceRecord* records, int count);

// Fills the identity fields of `record` (its portName and address name the
// key) from the store: model number and device name cut to 32 characters,
// the six numbers; a value that is missing or not of its type leaves its
// field as it was. Returns 1 when the device's key exists, else 0 with the
// record unchanged.
int LoadDeviceFromRegistry(DeviceRecord* record);

// The devices seen running on a port: "<seen root>\<port>\<serial>" (the
// port's identity whole, as the user gave it (service/port_identity.h), a
// backslash in it written as '/'; the serial number in decimal) with the
// eight identity values and "Address", the bus address it answered at last.
// A device forgotten keeps its key with "Forgotten" 1 (the store deletes
// nothing); seen again, it is remembered again.
constexpr const char* kSeenDevicesRoot = "Software\\Tarnell\\QR-FLEX\\Seen";

// Remembers every record that runs its application and has a serial number
// (one in its boot loader cannot say who it is), in one change of the store.
// 1, or 0 when the store cannot be written (then it is as it was).
int RememberSeenDevices(const DeviceRecord* records, int count);

// The devices remembered on the port opened as `portName` and not
// forgotten, in the order of their keys, at most `room` of them: each
// record's port name set to `portName`, its address the one it answered at
// last, its identity as it was then (bootMode 0). Returns how many; 0 also
// when the store cannot be read.
int ListSeenDevices(const char* portName, DeviceRecord* out, int room);

// Forgets the device with `serialNumber` on the port the user names
// `portGiven` (the port's identity as the user gave it).
// 1 when it was remembered there and is forgotten now; 0 when it was not
// remembered (or is forgotten already) or the store cannot be written.
int ForgetSeenDevice(const char* portGiven, uint32_t serialNumber);

// The eight identity values of a record, as the calls above keep them, under
// a key of the caller's (one the caller created for writing).
void StoreIdentity(platform::StoreKey* key, const DeviceRecord& record);
// Reads them back into the record's identity fields; a value that is missing
// leaves its field as it was. 1 when all eight were there, else 0.
int LoadIdentity(platform::StoreKey* key, DeviceRecord* record);

}  // namespace service
