// The screen loop: one screen function per state, each returning the next.
#pragma once

#include "app/screen_state.h"

// Resets the UI state before the loop: no ports to scan, state 1.
void InitScreens();
// Runs screens until DONE (returns 1) or ABORT (returns 0).
int RunScreens();

// The console control handler: removes a half-written backup file, says
// what it did, and lets the process end (returns 0).
int OnConsoleControl(int controlType);

int PackageInfoScreen();
