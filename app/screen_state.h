// The screen states: which screen the loop runs next. Every screen returns
// one; the loop (app/screens.h), direct mode and a bus run set the first.
// Written on the main thread only.
#pragma once

enum ScreenState : int {
  PACKAGE_INFO = 1,
  PORT_SELECT = 2,
  DEVICE_LIST = 3,
  ZONE_START = 4,
  SETTINGS_BACKUP = 5,
  PROGRAM_START = 6,
  PROGRAM_PROGRESS = 7,
  RECONNECT = 8,
  SETTINGS_RESTORE = 9,
  ZONE_FINISH = 10,
  DONE = 11,
  ABORT = 12,
};

// Written only by the screen loop, direct mode and a bus run.
extern int screenState;
