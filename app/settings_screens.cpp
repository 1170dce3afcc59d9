#include "app/settings_screens.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/options.h"
#include "app/bus_run.h"
#include "app/screen_state.h"
#include "app/upgrade_journal.h"
#include "app/zone_record.h"
#include "app/zone_state.h"
#include "service/device_store.h"
#include "backup/backup_worker.h"
#include "package/eligibility.h"
#include "platform/sync.h"
#include "service/bus_scan.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"
#include "upgrade/relocation.h"

using service::DeviceRecord;

namespace {

constexpr uint8_t kNotFound = 255;

// Dots while the backup worker runs; its result.
int WaitWithDots() {
  int r;
  while ((r = WaitBackupWorker(1000)) == 1) std::printf(".");
  return r;
}

void PrintBackupResult(int r) {
  if (r == 0)
    std::printf("Complete\r\n");
  else if (r == 5)
    std::printf("Using Existing Backup File\r\n");
  else
    std::printf("Failed\r\n");
}

uint8_t Recover(const DeviceRecord& d) {
  int product = static_cast<int>(d.hardwareId);
  return RecoverDevice(d.portName, SearchRangeLow(product), SearchRangeHigh(product), product,
                       d.modelNumber, d.serialNumber);
}

void CommunicationFailurePrompt(const DeviceRecord& d) {
  std::printf("Error: Communication Failure.\r\n");
  std::printf("Please Power Cycle the Device and Ensure that it is in Tarbus Address %d.\r\n",
              UserAddress(d.address));
  std::printf("Press any key to continue...");
  WaitForKey();
  std::printf("\r\n");
}

// An unattended run has nobody to press a key: where the screens would wait
// for one, the zone ends with a line that names the phase.
bool Unattended() { return UnattendedRun(); }

// The device is found at its address, or recovered elsewhere; until then the
// user is asked for help. Programming a device at an address nobody answers
// on would send the boot-loader entry into the void. False: not found, in an
// unattended run.
bool FindBeforeProgramming(DeviceRecord& d) {
  for (;;) {
    if (FindDeviceByIdentity(d.portName, d.address, d.address, d.modelNumber, d.serialNumber) !=
        kNotFound)
      return true;
    uint8_t a = Recover(d);
    if (a != kNotFound) {
      d.address = a;
      return true;
    }
    if (Unattended()) return false;
    CommunicationFailurePrompt(d);
  }
}

// The upgrade resets the settings: without a copy of them the device is left
// as it is, and the run goes on with the next one.
int LeaveUnprogrammed(DeviceRecord& d) {
  std::printf("The device is not programmed: its settings could not be saved.\r\n");
  lastZoneOutcome.skipped = 1;
  service::CloseBusPort(d.portName);
  ++selectedIndex;
  return ZONE_START;
}

// Whether the backup left a file to restore from: a failed backup may still
// have kept part of the settings, or none at all. Read once the worker is idle.
bool FileExists(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}
bool BackupFileExists() { return FileExists(backupWorker.fileName); }

}  // namespace

int SettingsBackupScreen() {
  DeviceRecord& d = CurrentDevice();
  ZonePhaseBegins(PHASE_BACKUP);
  BusRunProgress(PHASE_BACKUP, 0);
  int product = static_cast<int>(d.hardwareId);
  if (d.bootMode == 1 || !BackupEnabled(product)) return PROGRAM_START;
  // An upgrade that an earlier run left unfinished already has the device's
  // settings, taken before anything was done to it: what the device holds now
  // may be factory settings, and a device in its loader holds none. The file
  // is taken only under the name the restore will read it by.
  UpgradeJournalEntry journal;
  char prefix[kBackupPrefixSize], name[kBackupNameSize];
  if (InterruptedUpgradeOf(d, &journal) &&
      FormatBackupNames(d.modelNumber, static_cast<int32_t>(d.serialNumber), prefix, name) &&
      std::strcmp(journal.backupFile, name) == 0 && FileExists(name)) {
    std::printf("Backing up Device Settings...");
    PrintBackupResult(BACKUP_EXISTING_FILE_KEPT);
    return PROGRAM_START;
  }
  if (StartBackup(d, d.address) == 0) {
    std::printf("Can't create backup for device settings.\r\n");
    backupInProgress.store(0, std::memory_order_release);
    return LeaveUnprogrammed(d);
  }
  std::printf("Backing up Device Settings...");
  const int r = WaitWithDots();
  PrintBackupResult(r);
  if (r != BACKUP_COMPLETE && r != BACKUP_EXISTING_FILE_KEPT) {
    if (Unattended()) {
      // Part of the settings is not enough to program with nobody watching.
      // The device keeps them all; the part copy goes, so that no later run
      // takes it for the whole.
      std::remove(backupWorker.fileName);
      lastZoneOutcome.failure = "device not programmed: its settings could not all be saved";
      return LeaveUnprogrammed(d);
    }
    if (!BackupFileExists()) return LeaveUnprogrammed(d);
  }
  if (!FindBeforeProgramming(d)) {
    lastZoneOutcome.failure = "device not programmed: it no longer answered after its backup";
    return LeaveUnprogrammed(d);
  }
  // From here on a run that ends early leaves the device to the next one. A
  // device an earlier run left unfinished (its file used up by a restore that
  // the run did not live to close) keeps that run's home and moved neighbour.
  UpgradeJournalEntry entry = {};
  if (!InterruptedUpgradeOf(d, &entry)) {
    entry = {};
    entry.device = d;
  }
  if (r == BACKUP_COMPLETE || r == BACKUP_EXISTING_FILE_KEPT)
    std::snprintf(entry.backupFile, sizeof entry.backupFile, "%s", backupWorker.fileName);
  entry.phase = JOURNAL_BACKED_UP;
  WriteUpgradeJournal(entry);
  return PROGRAM_START;
}

int ReconnectScreen() {
  DeviceRecord& d = CurrentDevice();
  ZonePhaseBegins(PHASE_RECONNECT);
  BusRunProgress(PHASE_RECONNECT, 0);
  // A device the upgrade left in its boot loader never answers running:
  // nothing to reconnect to or restore, and its backup file stays.
  if (programmingWorker.resultCode.load(std::memory_order_acquire) == PROGRAMMING_STAYS_IN_LOADER)
    return ZONE_FINISH;
  // An unattended zone that has already failed has nothing left to find.
  if (lastZoneOutcome.failure != nullptr) return ZONE_FINISH;
  if (d.bootMode == 1 && service::LoadDeviceFromRegistry(&d) == 0) return SETTINGS_RESTORE;
  if (FindDeviceByIdentity(d.portName, d.address, d.address, d.modelNumber, d.serialNumber) ==
      kNotFound) {
    uint8_t a = Recover(d);
    if (a == kNotFound) {
      if (Unattended()) {
        lastZoneOutcome.failure =
            "programmed, but the device was not found after the upgrade; its settings were not "
            "restored";
        return ZONE_FINISH;
      }
      CommunicationFailurePrompt(d);
      return RECONNECT;
    }
    d.address = a;
  }
  ReidentifyDevice(d);
  return SETTINGS_RESTORE;
}

uint8_t WaitForNativeBus(const DeviceRecord& record) {
  for (;;) {
    uint8_t a = Recover(record);
    if (a != kNotFound || Unattended()) return a;
    std::printf("Please change 'PCoL' to 'tAr' and 'Ad.S' to %d in the SEt->CoM menu.\r\n",
                UserAddress(record.address));
    std::printf("Press any key when ready.\r\n");
    KeyPressed();
    while (WaitForKey() == 0) platform::SleepMs(50);
  }
}

int SettingsRestoreScreen() {
  DeviceRecord& d = CurrentDevice();
  ZonePhaseBegins(PHASE_RESTORE);
  BusRunProgress(PHASE_RESTORE, 0);
  int product = static_cast<int>(d.hardwareId);
  if (PostFlashEnabled(product)) {
    if (d.bootMode == 1) {
      DeviceRecord found[1];
      if (service::ScanBus(d.portName, d.address, d.address, found) == 1) d = found[0];
    }
    service::MemberValue v{};
    v.type = service::VALUE_ENUM8_LIST;
    v.value = 31;
    service::WriteMember(d.portName, d.address, 1, 13, 1, v);
  }
  if (!BackupEnabled(product)) {
    lastZoneOutcome.settingsRestored = 1;
    return ZONE_FINISH;
  }
  do {
    const uint8_t a = WaitForNativeBus(d);
    if (a == kNotFound) {  // unattended: nobody to change the device's menu
      lastZoneOutcome.failure =
          "programmed, but the device was not found for the restore; its settings are still in "
          "their backup file";
      return ZONE_FINISH;
    }
    d.address = a;
    service::SettleDevice(d.portName, d.address);
  } while (StartRestore(d, d.address) != 1);
  std::printf("Restoring Device Settings...");
  int r = WaitWithDots();
  // Restoring its own address may have moved the device; the worker followed
  // it, and the zone's end must settle and close this device, not whatever
  // now answers where the restore began.
  d.address = backupWorker.address;
  PrintBackupResult(r);
  lastZoneOutcome.settingsRestored = (r == 0);
  UpgradeJournalEntry journal;
  if (r == 0 && ReadUpgradeJournal(d.portName, &journal)) {
    journal.phase = JOURNAL_RESTORED;
    WriteUpgradeJournal(journal);
  }
  return ZONE_FINISH;
}
