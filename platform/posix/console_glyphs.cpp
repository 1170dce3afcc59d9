#include "platform/console_glyphs.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace platform {

namespace {

// The character set the terminal is told to use: the first of LC_ALL,
// LC_CTYPE and LANG that is set, as the C library picks it.
bool Utf8Locale() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const char* dot = std::strchr(value, '.');
    if (!dot) return false;
    return strncasecmp(dot + 1, "utf-8", 5) == 0 || strncasecmp(dot + 1, "utf8", 4) == 0;
  }
  return false;
}

}  // namespace

const char* ConsoleUpArrow() {
  // Code 0x18 is a control character on a terminal; the arrow of the other
  // platform's console is U+2191 here.
  static const char* const marker = Utf8Locale() ? "\xE2\x86\x91" : "^";
  return marker;
}

}  // namespace platform
