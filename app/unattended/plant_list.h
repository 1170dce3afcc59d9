// flashloader --list: every device on every bus, found on all ports at once,
// written to the device store and printed as a table or as JSON lines, with
// no prompt. Main thread; it starts one scanning thread per port and waits
// for them all.
//
// Standard output carries the listing alone; every message (a port that did
// not open, one where no device answered, what the layers below say) goes to
// standard error.
//
// Result: the process exit code: 0, 3 when no port could be opened, 4 when
// some could and others not (a candidate port held by another program
// counts as one that did not open), or when a device seen on a port before
// did not answer (missing).
#pragma once
#include "app/ports.h"
#include "platform/serial.h"

// Exit code when no port could be opened.
constexpr int kListNoPort = 3;
// Exit code when a port did not open and another did: the listing is short.
constexpr int kListPortNotOpened = 4;
// Exit code when a device seen on a port before did not answer: the listing
// names it as missing.
constexpr int kListDeviceMissing = 4;

int RunListMode();

// The ports --port named, resolved to their devices, or, without --port,
// every port the port screen would list; into ComPortList and portCount.
// Returns how many. Each port it could not take is noted below with why: a
// name given that leads nowhere, and, without --port, a candidate port that
// another program holds.
int CollectPlantPorts();

struct PortNotTaken {
  char port[platform::kPortGivenNameSize];  // as the user named it
  char why[96];                              // "no such port", "in use by pid 412"
};
extern PortNotTaken portsNotTaken[kPortSlots];
extern int portsNotTakenCount;
