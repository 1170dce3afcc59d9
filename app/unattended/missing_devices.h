// A discovery that can be trusted on a lossy line, and the devices it should
// have found: the device store remembers the devices seen running on each
// port (by serial number), a discovery asks again where one answered before,
// and one remembered that did not answer is named as missing until it
// answers again or the user forgets it (--forget SERIAL --port PATH).
//
// Threads: DiscoverBusDevices may run on a port's own thread; the others on
// the main thread.
#pragma once
#include <cstddef>

#include "service/device_record.h"

// Scans the discovery range of the open port `port` (a device path), asking
// again as service::ScanBusAskingAgain does, where the store remembers
// devices of this port. Records in address order; returns how many.
int DiscoverBusDevices(const char* port, service::DeviceRecord* records, int room);

// After a discovery of `port` (its records given their identities by the
// upgrade journal): remembers each device found running, and writes to
// `missing` the devices the store remembers on the port that were not found
// (by serial number), each with its identity and the address it answered at
// last. Returns how many, at most `room`.
int FindMissingDevices(const char* port, const service::DeviceRecord* found, int count,
                       service::DeviceRecord* missing, int room);

// What a person reads of a missing device after its line: what brings it
// back, and the command that forgets it when it was removed for good.
void WhatFinishesMissing(const service::DeviceRecord& device, char* out, size_t size);

// A bus run: after its discovery, the devices missing from it (as
// FindMissingDevices finds them) are held; at the run's end each one held
// that is still not among the devices the run knows by then (`found`, and
// `worked`: the records of its zones, which follow their devices; a device
// found in its loader without a name may have been one of them) and that no
// open journal entry names (the run's end says those) goes to the run's
// record as missing. RecordMissingDevices returns how many.
void HoldMissingDevices(const char* port, const service::DeviceRecord* found, int count);
int RecordMissingDevices(const service::DeviceRecord* found, int count,
                         const service::DeviceRecord* worked, int workedCount);

// --forget SERIAL: the store forgets that device on each port --port names.
// The process exit code: 0 when it was remembered on one of them, 3 when on
// none (said on standard error).
int RunForget();
