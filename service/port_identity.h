// A port's identity: the name the user gave for it (a /dev/serial/by-id
// name, an entry of $FLASHLOADER_PORTS, a "-c" or "--port" value; on Windows
// the COM name). The program opens the device that name leads to today, and
// its fixed fields carry that device path; but a ttyUSB number is no
// identity: after a power loss or a replug the adapters may come back
// numbered anew, while the names the user gives still lead to their own
// buses. The device store and the upgrade journal are keyed by the identity.
//
// Results: PortIdentity always writes a name (the device path itself when
// no other name was noted for it).
// Threads: any thread; the table has a lock of its own.
#pragma once
#include <cstddef>

#include "platform/serial.h"

namespace service {

constexpr size_t kPortIdentitySize = platform::kPortGivenNameSize;

// Notes that the port the user named `given` is the device `device` now. A
// later note for the same device replaces the earlier one.
void NotePortIdentity(const char* device, const char* given);

// Writes the identity of the port opened as `device`: the name noted for it,
// else `device` itself; cut to `size` bytes.
void PortIdentity(const char* device, char* out, size_t size);

}  // namespace service
