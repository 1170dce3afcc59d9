// flashloader --list: every device on every bus, found on all ports at once,
// written to the device store and printed as a table or as JSON lines, with
// no prompt. Main thread; it starts one scanning thread per port and waits
// for them all.
//
// Result: the process exit code: 0, or 3 when no port could be opened.
#pragma once

// Exit code when no port could be opened.
constexpr int kListNoPort = 3;

int RunListMode();

// The ports --port named, resolved to their devices, or, without --port,
// every port the port screen would list; into ComPortList and portCount.
// Returns how many.
int CollectPlantPorts();
