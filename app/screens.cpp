#include "app/screens.h"

#include <cstdio>

#include "app/device_list.h"
#include "app/ports.h"
#include "app/settings_screens.h"
#include "app/unattended/run_report.h"
#include "app/unattended/zone_record.h"
#include "app/zone_screens.h"
#include "backup/backup_worker.h"
#include "package/package.h"
#include "platform/sync.h"

int screenState = PACKAGE_INFO;

namespace {

using ScreenFunction = int (*)();

// Indexed by state; 11 and 12 end the loop and have no screen.
const ScreenFunction screens[] = {
    nullptr,           PackageInfoScreen,     PortSelectScreen,   DeviceListScreen,
    ZoneStartScreen,   SettingsBackupScreen,  ProgramStartScreen, ProgramProgressScreen,
    ReconnectScreen,   SettingsRestoreScreen, ZoneFinishScreen,
};

}  // namespace

void InitScreens() {
  eligibleCount = 0;
  portsToScan = 0;
  screenState = PACKAGE_INFO;
}

int PackageInfoScreen() {
  std::printf("%s\r\n", PackageDescription(0));
  return PORT_SELECT;
}

int RunScreens() {
  for (;;) {
    if (screenState == DONE) return 1;
    if (screenState == ABORT) return 0;
    if (screenState >= PACKAGE_INFO && screenState <= ZONE_FINISH) {
      int next = screens[screenState]();
      // A screen only ever returns a state of the table; anything else is a
      // fault in that screen, and quitting is the safe way out.
      screenState = (next >= PACKAGE_INFO && next <= ABORT) ? next : ABORT;
    } else {
      screenState = ABORT;
    }
    std::fflush(stdout);
    platform::SleepMs(10);
  }
}

int OnConsoleControl(int) {
  // Held to the end: the process ends when this handler returns, and the
  // worker must not write to a file closed here.
  LockBackupFile();
  if (backupInProgress.load(std::memory_order_acquire)) {
    std::printf("\n\n Program terminated during backup file creation.\n Deleting file %s\n",
                backupFileName);
    const int deleted = DiscardBackupFile(
        backupFile, backupFileName, backupWorker.partClaimed.load(std::memory_order_acquire) != 0);
    backupFile = nullptr;
    if (deleted) std::printf("\n Partial backup file successfully deleted.\n\n");
  } else if (ZoneInterruptNote() == nullptr) {
    std::printf("\n Program terminated.  No partial backup files to clean up.\n");
  }
  // A device sent into its loader stays there: say which, where its
  // settings are, and what finishes it.
  if (const char* note = ZoneInterruptNote()) std::fputs(note, stdout);
  // Each device in flight goes to the report (or the bus's status) as
  // interrupted, and the report is ended.
  RecordInterruptedZones();
  EndRunReport();
  std::fflush(stdout);
  return 0;
}
