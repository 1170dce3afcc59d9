// The screens around each device's programming: settings backup before it,
// reconnect and settings restore after it (screen states 5, 8 and 9). They
// work on the zone's current device and record their part of its outcome in
// the zone's state (app/zone_state.h, included here for the callers that read
// that outcome after them).
//
// Results: each screen returns the next screen state; WaitForNativeBus the
// bus address where the device answers (it asks until one does).
// Threads: main thread only; none of these runs at the same time as another.
#pragma once
#include <cstdint>

#include "app/zone_state.h"
#include "service/device_record.h"

int SettingsBackupScreen();
int ReconnectScreen();
int SettingsRestoreScreen();

// Finds the device on the native bus in its product's search range, asking
// the user to switch it over (and waiting for a key) until it answers.
uint8_t WaitForNativeBus(const service::DeviceRecord& record);

// Whether a zone of this run stopped at a device whose unfinished upgrade's
// settings file is missing or cannot be read: the screens do not end with 0.
bool SettingsFileWasMissing();
