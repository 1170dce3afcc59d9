// The tests' pauses: a fiftieth of the asked length, so that a whole upgrade
// with its fixed pauses costs seconds. What the engine does during and after a
// pause is the same; only the wait is shorter.
#include "platform/sync.h"
#include "service/fixed_pause.h"

namespace service {

void FixedPause(uint32_t ms) { platform::SleepMs(ms / 50); }

}  // namespace service
