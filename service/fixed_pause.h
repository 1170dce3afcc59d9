// The upgrade's fixed pauses: the second after the boot-loader entry request,
// the ten seconds before the erase and after the transfer, the five seconds
// between settle reads, the second before a repeated request and after the
// Modbus switch. Each is one call with its full length, so that the shipped
// program waits exactly that long and a test build of it, linked with another
// definition, can run a whole upgrade in seconds.
//
// Exactly one definition is linked into each program: `full_pauses`
// (service/pauses/) into the shipped one, `short_pauses` (tests/support/)
// into the tests and their build of the program. There is no run-time switch.
// May be called from any thread.
#pragma once
#include <cstdint>

namespace service {

// Waits the pause of `ms` milliseconds.
void FixedPause(uint32_t ms);

}  // namespace service
