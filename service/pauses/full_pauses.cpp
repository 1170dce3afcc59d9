// The shipped program's pauses: exactly as long as asked.
#include "platform/sync.h"
#include "service/fixed_pause.h"

namespace service {

void FixedPause(uint32_t ms) { platform::SleepMs(ms); }

}  // namespace service
