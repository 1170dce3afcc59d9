// Characters the screens show that the console may not have as such.
#pragma once

namespace platform {

// The upgrade marker: the up-arrow glyph of the console's character set, one
// column wide (code 0x18 where the console draws code page 437; the arrow in
// UTF-8 on a UTF-8 terminal; '^' on any other).
const char* ConsoleUpArrow();

}  // namespace platform
