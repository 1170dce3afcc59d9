// The speed of a tty line as a number of baud, whichever way it was set:
// with the standard speed codes or as an exact rate (BOTHER), which some
// serial libraries use for every speed.
#pragma once
#include <cstdint>

namespace sim {

// The line's output speed and whether it is 8N1. False if the driver does
// not say.
bool LineSpeedRead(int fd, uint32_t* baud, bool* eightN1);
// Sets both speeds to exactly `baud`, keeping every other setting.
bool LineSpeedSet(int fd, uint32_t baud);

}  // namespace sim
