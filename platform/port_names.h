// Port names: those of the other platform as pure text functions (the name a
// COM port number is opened by, the part of a name a menu shows), and the
// resolving of a name to the device it names, which is what the program's
// fixed-size fields, its link names and its store carry.
#pragma once
#include <cstddef>

namespace platform {

// Writes the name port `number` (1 and up) is opened by: "Com%d" below 10,
// the device path form "\\.\Com%d" from 10 on. False, with `out` emptied
// (when it has room), when the number is below 1 or the name does not fit.
bool ComPortName(int number, char* out, size_t size);

// The text after the last backslash of `name`, or all of it when it has none
// ("\\.\Com12" shows as "Com12"). Points into `name`.
const char* ShownPortName(const char* name);

// The device path rule of the other platform: a "COMn"-like name of 4 to 6
// characters gets the "\\.\" prefix, any other name stays as it is. False
// when the result does not fit in `size` bytes.
bool WindowsDevicePath(const char* portName, char* out, size_t size);
// The path a port name is opened by on this platform (that rule on Windows,
// the name itself on POSIX). False when it does not fit in `size` bytes.
bool PortDevicePath(const char* portName, char* out, size_t size);

// Results of ResolvePortName.
enum PortNameResult : int {
  PORT_NAME_OK = 0,
  PORT_NAME_NO_DEVICE = -1,  // the name leads to nothing that exists
  PORT_NAME_TOO_LONG = -2,   // the device's path does not fit
};

// The device `name` leads to, written to `device`: on POSIX the path with
// every symbolic link followed ("/dev/serial/by-id/usb-..." gives
// "/dev/ttyUSB0", a simulator's link gives "/dev/pts/7"); elsewhere the name
// itself. `device` is emptied (when it has room) on failure.
int ResolvePortName(const char* name, char* device, size_t size);

// The name the user knows for `device` when it is not the device path
// itself: the first entry of $FLASHLOADER_PORTS that leads to it, else the
// /dev/serial/by-id name of its adapter (its last part only). False, with
// `out` emptied, when there is none.
bool KnownPortName(const char* device, char* out, size_t size);

}  // namespace platform
