/*
 * Pure text functions for port names: the name a COM number is opened by, the part after the last
 * backslash that a menu shows, and the device-path prefix rule. None touches a device; each writes
 * through snprintf and reports whether the result fit.
 */
#include "platform/port_names.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool ComPortName(int number, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (number < 1) return false;
  // Number 3 gives "Com3"; number 12 gives "\\.\Com12".
  int n = std::snprintf(out, size, number < 10 ? "Com%d" : "\\\\.\\Com%d", number);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

const char* ShownPortName(const char* name) {
  if (name == nullptr) return "";
  const char* last = std::strrchr(name, '\\');
  return last != nullptr ? last + 1 : name;
}

bool WindowsDevicePath(const char* portName, char* out, size_t size) {
  if (portName == nullptr || out == nullptr || size == 0) return false;
  const size_t length = std::strlen(portName);
  // OR with 0x20 makes the "com" test ignore letter case, so "com1" through "COM999" get the
  // prefix.
  const bool comName = length >= 4 && length <= 6 && (portName[0] | 0x20) == 'c' &&
                       (portName[1] | 0x20) == 'o' && (portName[2] | 0x20) == 'm';
  const int n = std::snprintf(out, size, comName ? "\\\\.\\%s" : "%s", portName);
  return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace platform
