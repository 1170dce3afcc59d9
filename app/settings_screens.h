// The screens around each device's programming: settings backup before it,
// reconnect and settings restore after it (screen states 5, 8 and 9), and
// the outcome of the zone that direct mode reports. Main thread only.
#pragma once
#include <cstdint>

#include "service/device_record.h"

// What became of the zones so far; read by direct mode for its exit code.
struct ZoneOutcome {
  int programmed;        // the programming worker ended with 0
  int settingsRestored;  // the restore ended with 0, or none was due
  int skipped;           // the device was not programmed: its settings were not safe
};
extern ZoneOutcome lastZoneOutcome;
// Cleared by the zone header screen for each device.
void ResetZoneOutcome();

int SettingsBackupScreen();
int ReconnectScreen();
int SettingsRestoreScreen();

// Finds the device on the native bus in its product's search range, asking
// the user to switch it over (and waiting for a key) until it answers.
uint8_t WaitForNativeBus(const service::DeviceRecord& record);
