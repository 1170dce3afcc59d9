// Direct mode: the unattended upgrade of one device named on the command line.
#pragma once
#include <cstdint>

// Exit codes of a direct-mode run; the interactive program always ends with 0.
enum DirectModeExit : int {
  DIRECT_UPGRADED = 0,      // upgraded, and its settings restored where backup is on
  DIRECT_NO_DEVICE = 3,     // no device could be chosen on the port
  DIRECT_UPGRADE_FAILED = 4,  // chosen, but not upgraded whole
  DIRECT_PORT_NOT_OPENED = 5,  // the port did not open: no device was asked
};

// Runs on the main thread before the screen loop: discovers the devices on
// `port` and sets the screen state the loop starts in (the upgrade of the
// chosen device, or the end when none can be chosen).
void RunDirectMode(const char* port, uint8_t address);

// After the screen loop: the exit code of the run, with one line on standard
// error saying why when it is not 0, or saying that nothing needed an
// upgrade (exit 0) when every eligible device found runs the carried version.
int DirectModeExitCode();
