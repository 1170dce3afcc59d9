// Port names here are names, not links: each is its own device, and the
// name the user knows is the name itself.
#include <cstring>

#include "platform/port_names.h"

namespace platform {

bool PortDevicePath(const char* portName, char* out, size_t size) {
  return WindowsDevicePath(portName, out, size);
}

int ResolvePortName(const char* name, char* device, size_t size) {
  if (device != nullptr && size > 0) device[0] = '\0';
  if (name == nullptr || name[0] == '\0') return PORT_NAME_NO_DEVICE;
  const size_t length = std::strlen(name);
  if (device == nullptr || length >= size) return PORT_NAME_TOO_LONG;
  std::memcpy(device, name, length + 1);
  return PORT_NAME_OK;
}

bool KnownPortName(const char*, char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  return false;
}

}  // namespace platform
