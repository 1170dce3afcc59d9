// The console draws its OEM code page (437 and its kin), where code 0x18 is
// the up arrow.
#if __has_include("platform/console_glyphs.h")
#include "platform/console_glyphs.h"
#endif

namespace platform {

const char* ConsoleUpArrow();

const char* ConsoleUpArrow() { return "\x18"; }

}  // namespace platform
