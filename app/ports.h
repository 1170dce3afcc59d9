// Port enumeration and the port screen (screen state 2), and the port state
// the device list and direct mode share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/serial.h"

constexpr int kPortSlots = 32;
constexpr int kPortNameSize = 32;  // 31 characters and the terminator
constexpr int kKnownNameSize = 64;

// Names in the form they are opened by (on POSIX the device path every
// name resolves to); filled from the first slot on.
extern char ComPortList[kPortSlots][kPortNameSize];
// Beside each, the name the user knows it by when that differs (the path
// given in the port list, an adapter's by-id name), else empty.
extern char ComPortKnownName[kPortSlots][kKnownNameSize];
// Each port as the user named it (its identity): the entry of the port list,
// the by-id name, "-c" or "--port"; the device path where there is no other.
extern char ComPortGiven[kPortSlots][platform::kPortGivenNameSize];
extern int portCount;
extern uint8_t currentPortIndex;  // where the next discovery starts
extern uint8_t portsToScan;       // how many ports from there it covers

// Fills `list` with the ports that can be opened now and returns how many.
// Each is resolved to its device path, which is what opens it and addresses
// its requests; a port whose device path is too long for that is left out
// with a message saying so. `known`, when given, receives the name shown
// beside each. Each name as given is noted as its port's identity and kept
// in ComPortGiven. Recording stops when the 32 slots are full.
uint8_t EnumerateComPorts(char (*list)[kPortNameSize], char (*known)[kKnownNameSize] = nullptr);

// The part of a file name that stands for port `index` of the `count` ports
// ComPortGiven holds (a bus run's log, a port's capture): the last part of
// the name as given, safe as a file name; where another of these ports would
// write the same part ("bus0" of /a/bus0 and /b/bus0), with "-" and its
// number among them, from 1 ("bus0-2"), so that every port's files are its
// own whatever order the ports open in. Returns 1, or 0 when it does not fit
// `size` (nothing usable is in `out` then).
int PortFilePart(int index, int count, char* out, size_t size);

// Tells the capture (--capture) which file each of the first `count` ports
// of ComPortList writes to: by their order and PortFilePart, not by which
// opens first.
void NameCaptureFiles(int count);

// A port that did not open as every mode names it on standard error,
// "PORT (TERMINAL)": the port as the user named it, with the terminal it
// leads to beside it when that differs, controls shown as '?'.
void PortNotOpenedName(const char* given, char* out, size_t size);
// "PORT (TERMINAL): why", why from the failed open's LastError value (0:
// the port is looked at again); `why` receives the reason alone.
void PortNotOpenedLine(const char* given, int error, char* line, size_t lineSize, char* why,
                       size_t whySize);

// The screen; returns the next screen state.
int PortSelectScreen();
