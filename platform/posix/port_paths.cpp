// Port names to the devices they name, and back to the names users know.
#include <glob.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "platform/port_names.h"

namespace platform {

namespace {

// Copies all of text or nothing: when it does not fit, out is left empty and false is returned, so
// size must be at least one.
bool Copy(const char* text, char* out, size_t size) {
  size_t len = std::strlen(text);
  if (len >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text, len + 1);
  return true;
}

// realpath follows every link and relative part, so the match holds only when device is itself
// already in resolved form.
bool LeadsTo(const char* name, const char* device) {
  char resolved[PATH_MAX];
  return realpath(name, resolved) != nullptr && std::strcmp(resolved, device) == 0;
}

}  // namespace

bool PortDevicePath(const char* portName, char* out, size_t size) {
  if (portName == nullptr || out == nullptr || size == 0) return false;
  return Copy(portName, out, size);
}

// Clears device first, so any failure after this leaves it empty; a name with nothing behind it
// gives PORT_NAME_NO_DEVICE.
int ResolvePortName(const char* name, char* device, size_t size) {
  if (device == nullptr || size == 0) return PORT_NAME_TOO_LONG;
  device[0] = '\0';
  if (name == nullptr || name[0] == '\0') return PORT_NAME_NO_DEVICE;
  char resolved[PATH_MAX];
  if (realpath(name, resolved) == nullptr) return PORT_NAME_NO_DEVICE;
  return Copy(resolved, device, size) ? PORT_NAME_OK : PORT_NAME_TOO_LONG;
}

bool KnownPortName(const char* device, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (device == nullptr || device[0] == '\0') return false;
  // A colon-separated list; while it is set, /dev/serial/by-id is never searched, even when no
  // entry matches.
  if (const char* env = std::getenv("FLASHLOADER_PORTS")) {
    for (const char* p = env; *p != '\0';) {
      const char* end = std::strchr(p, ':');
      size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
      if (len > 0 && len < PATH_MAX) {
        char entry[PATH_MAX];
        std::memcpy(entry, p, len);
        entry[len] = '\0';
        // An entry equal to device is skipped: it is no other name for it.
        if (std::strcmp(entry, device) != 0 && LeadsTo(entry, device)) {
          if (Copy(entry, out, size)) return true;
          // Too long to show whole: its end says the most.
          std::snprintf(out, size, "...%s", entry + len - (size - 4));
          return true;
        }
      }
      if (end == nullptr) break;
      p = end + 1;
    }
    return false;
  }
  glob_t found{};
  bool known = false;
  // The first link that resolves to device wins, and only its last path part is shown.
  if (glob("/dev/serial/by-id/*", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && !known; i++) {
      if (!LeadsTo(found.gl_pathv[i], device)) continue;
      const char* last = std::strrchr(found.gl_pathv[i], '/');
      std::snprintf(out, size, "%s", last != nullptr ? last + 1 : found.gl_pathv[i]);
      known = true;
    }
  }
  globfree(&found);
  return known;
}

}  // namespace platform
