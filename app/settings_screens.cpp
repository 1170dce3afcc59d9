#include "app/settings_screens.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/options.h"
#include "app/unattended/bus_run.h"
#include "app/screen_state.h"
#include "app/upgrade_journal.h"
#include "app/unattended/zone_record.h"
#include "app/zone_screens.h"
#include "app/zone_state.h"
#include "service/device_store.h"
#include "backup/backup_worker.h"
#include "package/eligibility.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/serial.h"
#include "platform/store.h"
#include "platform/sync.h"
#include "service/bus_scan.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"
#include "upgrade/relocation.h"

using service::DeviceRecord;

namespace {

constexpr uint8_t kNotFound = 255;
// How long a backup waits for another run's backup in the same folder: that
// one ends within its own bounds.
constexpr uint32_t kFolderTurnMs = 600000;
// The longest a settle takes: its minute of reads and the pause before the last.
constexpr uint32_t kSettleWorstMs = 65000;

// A dot a second until the backup job ends, its result; with
// untilFileClaimed, BACKUP_RUNNING as soon as its file has claimed its name.
int WaitWithDots(bool untilFileClaimed = false) {
  const uint32_t step = untilFileClaimed ? 50 : 1000;
  int r;
  for (uint32_t waited = step; (r = WaitBackupWorker(step)) == BACKUP_RUNNING; waited += step) {
    if (waited % 1000 == 0) std::printf(".");
    if (untilFileClaimed && backupWorker.partClaimed.load(std::memory_order_acquire)) break;
  }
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
  if (!zonesBeside.inFlight) service::CloseBusPort(d.portName);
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

// Whether a settings file reads to its end, record by record: a file cut
// short or overwritten would restore part of the settings, or none.
bool SettingsFileReadable(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return false;
  uint8_t body[kMaxRecordBody];
  uint16_t length = 0;
  uint32_t offset = 0;
  int read;
  while ((read = ReadSettingsRecord(file, offset, body, &length)) == RECORD_READ)
    offset += length + 2u;
  std::fclose(file);
  return read == RECORD_END;
}

bool settingsFileMissing = false;
char settingsFileLine[kBackupPathSize + 160];

// An unfinished upgrade whose settings are in a file that is not there (a
// network folder not mounted, a tidied folder) or does not read: a new backup
// would take the factory settings the device may hold now for its own, and
// the entry would forget where its settings are. The zone stops; the device
// and its entry stay as they are until the file is back.
int StopForSettingsFile(DeviceRecord& d, const char* file) {
  settingsFileMissing = true;
  std::snprintf(settingsFileLine, sizeof settingsFileLine,
                "not programmed: its settings file %s is missing or cannot be read; put it back, "
                "then run the same command again",
                file);
  std::printf("\r\nThe device's unfinished upgrade needs its settings file %s, which is missing "
              "or cannot be read: put it back, then run the same command again.\r\n",
              file);
  lastZoneOutcome.failure = settingsFileLine;
  lastZoneOutcome.skipped = 1;
  if (!zonesBeside.inFlight) service::CloseBusPort(d.portName);
  ++selectedIndex;
  return ZONE_START;
}

// A name is taken by anything under it, and by a file another run is
// writing under its part name.
bool BackupNameTaken(const char (&path)[kBackupPathSize]) {
  char part[kBackupPartPathSize];
  FormatBackupPartName(path, part);
  return platform::PathTaken(path) || platform::FileClaimed(part);
}

// The folder's lock that was not taken, by its whole path and why (a link
// planted under its name, a folder that cannot be written).
void SayLockNotTaken() {
  const int error = platform::LastError();
  char path[kBackupPathSize];
  if (!platform::PathInCurrentFolder("flashloader.lock", path, sizeof path))
    std::snprintf(path, sizeof path, "flashloader.lock");
  std::fprintf(stderr, "flashloader: cannot take the folder's lock %s: %s\n", path,
               platform::FileErrorText(error));
}

// A file under a name this device's backup would take that is this
// device's own, left by a run that ended right after writing it (before its
// journal entry, or with the entry gone): no other run is writing it, no
// open entry gives it to another device, and it holds this device's serial
// number. Whole, it is kept, and the backup uses it as it uses any existing
// file; not whole, it is deleted, so that the backup writes it afresh.
// Either way the name is free for this device: true. False: not its own.
bool OwnLeftFile(const DeviceRecord& d, const char (&path)[kBackupPathSize]) {
  char part[kBackupPartPathSize];
  FormatBackupPartName(path, part);
  if (platform::FileClaimed(part) || JournalClaimsFile(path, &d)) return false;
  switch (BackupFileOwnerOf(path, d.serialNumber)) {
    case BACKUP_OWNED_WHOLE: return true;
    case BACKUP_OWNED_NOT_WHOLE: return std::remove(path) == 0;
    default: return false;
  }
}

// The file the device's settings go to, by its whole path: the set's name in
// the current folder where that is free or holds this device's own file. A
// file under that name that is not this device's (another bus's device with
// the same model and serial number, which an open entry names, or a copy of
// another serial number) is neither used nor overwritten: this device's file
// takes a name of its own, with its port's part.
bool ChooseBackupFile(const DeviceRecord& d, char (&path)[kBackupPathSize]) {
  char prefix[kBackupPrefixSize], name[kBackupNameSize];
  if (!FormatBackupNames(d.modelNumber, static_cast<int32_t>(d.serialNumber), prefix, name) ||
      !platform::PathInCurrentFolder(name, path, sizeof path))
    return false;
  if (!BackupNameTaken(path) || OwnLeftFile(d, path)) return true;
  char port[service::kPortIdentitySize], part[48];
  JournalPortOf(d.portName, port);
  BackupNamePart(platform::StorePortPart(port), part, sizeof part);
  for (int k = 1; k <= 9; ++k) {
    char own[kBackupPathSize];
    if (k == 1)
      std::snprintf(own, sizeof own, "%s-%s-%d.tbi", prefix, part, kBackupSetNumber);
    else
      std::snprintf(own, sizeof own, "%s-%s-%d-%d.tbi", prefix, part, k, kBackupSetNumber);
    char ownPath[kBackupPathSize];
    if (!platform::PathInCurrentFolder(own, ownPath, sizeof ownPath)) return false;
    if (BackupNameTaken(ownPath) && !OwnLeftFile(d, ownPath)) continue;
    std::printf("The file %s is not this device's: its settings go to %s\r\n", name, own);
    std::snprintf(path, sizeof path, "%s", ownPath);
    return true;
  }
  return false;
}

// A device programmed from its boot loader without an identity: the loader
// could not say who it is. Now it runs, and says it; its settings, if an
// earlier run kept them, are found by that.
int ReconnectUnknownDevice(DeviceRecord& d) {
  DeviceRecord found[1] = {};
  if (service::ScanBus(d.portName, d.address, d.address, found) == 1 && found[0].bootMode == 0) {
    d = found[0];
    ZoneDeviceReadAgain();
    UpgradeJournalEntry journal;
    if (InterruptedUpgradeOf(d, &journal)) ZoneSettingsFile(journal.backupFile);
    return SETTINGS_RESTORE;
  }
  if (Unattended()) {
    lastZoneOutcome.failure =
        "programmed, but the device was not found after the upgrade; its settings were not "
        "restored";
    return ZONE_FINISH;
  }
  return SETTINGS_RESTORE;
}

// The file the device's settings go back from: its journal entry's, by the
// whole path, or null (the set's name in the current folder, when no other
// device's entry claims a file there; "" when one does: nothing of this
// device's is there to restore).
const char* RestoreFileOf(const DeviceRecord& d, UpgradeJournalEntry& journal,
                          char (&path)[kBackupPathSize]) {
  if (InterruptedUpgradeOf(d, &journal) && journal.backupFile[0] != '\0') return journal.backupFile;
  char prefix[kBackupPrefixSize], name[kBackupNameSize];
  if (FormatBackupNames(d.modelNumber, static_cast<int32_t>(d.serialNumber), prefix, name) &&
      platform::PathInCurrentFolder(name, path, sizeof path) && JournalClaimsFile(path, &d))
    return "";
  return nullptr;
}

}  // namespace

int SettingsBackupScreen() {
  DeviceRecord& d = CurrentDevice();
  ZonePhaseBegins(PHASE_BACKUP);
  ShowPhase(PHASE_BACKUP, 0);
  int product = static_cast<int>(d.hardwareId);
  if (d.bootMode == 1) return PROGRAM_START;
  // An upgrade that an earlier run left unfinished already has the device's
  // settings, taken before anything was done to it: what the device holds now
  // may be factory settings, and a device in its loader holds none. The file
  // is the one the device's journal entry names, from whatever folder, and
  // nothing takes its place: only once the entry says the settings are back
  // is the file gone by right, and the device's own settings are backed up
  // anew.
  UpgradeJournalEntry journal;
  if (InterruptedUpgradeOf(d, &journal) && journal.backupFile[0] != '\0' &&
      journal.phase != JOURNAL_RESTORED) {
    if (!SettingsFileReadable(journal.backupFile))
      return StopForSettingsFile(d, journal.backupFile);
    std::printf("Backing up Device Settings...");
    PrintBackupResult(BACKUP_EXISTING_FILE_KEPT);
    ZoneSettingsFile(journal.backupFile);
    return PROGRAM_START;
  }
  if (!BackupEnabled(product)) return PROGRAM_START;
  // Another run writing in this folder (another bus of the plant, with a
  // device of the same model and serial number) takes its turn: a name is
  // chosen free and taken by its file before the next run looks. The turn
  // ends once the file has claimed its name, not when it is whole: the
  // plant's buses back up side by side.
  platform::FolderLock* folder = platform::FolderLockTake("flashloader.lock", kFolderTurnMs);
  if (folder == nullptr) SayLockNotTaken();
  char file[kBackupPathSize];
  if (folder == nullptr || !ChooseBackupFile(d, file)) {
    platform::FolderLockRelease(folder);
    std::printf("Can't create backup for device settings.\r\n");
    return LeaveUnprogrammed(d);
  }
  backupWorker.lostLimitMs = Unattended() ? kUnattendedLostMs : 0;
  if (StartBackup(d, d.address, file) == 0) {
    platform::FolderLockRelease(folder);
    std::printf("Can't create backup for device settings.\r\n");
    backupInProgress.store(0, std::memory_order_release);
    return LeaveUnprogrammed(d);
  }
  std::printf("Backing up Device Settings...");
  int r = WaitWithDots(true);
  if (r == BACKUP_RUNNING) {
    platform::FolderLockRelease(folder);
    folder = nullptr;
    r = WaitWithDots();
  }
  platform::FolderLockRelease(folder);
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
  ZoneSettingsFile(backupWorker.fileName);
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
    NoteJournalBus(entry, discoveredDevices, discoveredCount);
  }
  std::snprintf(entry.backupFile, sizeof entry.backupFile, "%s", backupWorker.fileName);
  entry.phase = JOURNAL_BACKED_UP;
  // Not yet a reason to stop: the device is untouched, and the entry is
  // written again, and must be, before it leaves its application.
  WriteUpgradeJournal(entry);
  return PROGRAM_START;
}

int ReconnectScreen() {
  DeviceRecord& d = CurrentDevice();
  ZonePhaseBegins(PHASE_RECONNECT);
  ShowPhase(PHASE_RECONNECT, 0);
  // A device the upgrade left in its boot loader never answers running:
  // nothing to reconnect to or restore, and its backup file stays.
  if (ZoneProgrammingResult() == PROGRAMMING_STAYS_IN_LOADER) return ZONE_FINISH;
  // An unattended zone that has already failed has nothing left to find.
  if (lastZoneOutcome.failure != nullptr) return ZONE_FINISH;
  if (d.bootMode == 1) return ReconnectUnknownDevice(d);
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
  // Its version after the upgrade only from a read that answered.
  if (ReidentifyDevice(d)) ZoneDeviceReadAgain();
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
  ShowPhase(PHASE_RESTORE, 0);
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
  UpgradeJournalEntry journal;
  // Without a backup of its own (-b NO) there is nothing of this run's to
  // restore; settings an earlier run saved for the device still go back.
  if (!BackupEnabled(product) &&
      !(InterruptedUpgradeOf(d, &journal) && journal.backupFile[0] != '\0')) {
    lastZoneOutcome.settingsRestored = 1;
    return ZONE_FINISH;
  }
  char path[kBackupPathSize];
  const char* file = RestoreFileOf(d, journal, path);
  if (file != nullptr && file[0] == '\0') {
    // The file under this device's name is another device's.
    lastZoneOutcome.settingsRestored = 1;
    return ZONE_FINISH;
  }
  backupWorker.lostLimitMs = Unattended() ? kUnattendedLostMs : 0;
  // Unattended, the restore begins within kUnattendedLostMs or not at all:
  // no search nor settle begins that could not end within it.
  const uint32_t began = platform::MonotonicMs();
  const auto fits = [began](uint32_t ms) {
    return !Unattended() || platform::MonotonicMs() - began + ms <= kUnattendedLostMs;
  };
  const char* const cannotBegin =
      "programmed, but the restore could not begin; its settings are still in their backup file";
  for (;;) {
    if (!fits(kRecoverLimitMs)) {
      lastZoneOutcome.failure = cannotBegin;
      return ZONE_FINISH;
    }
    const uint8_t a = WaitForNativeBus(d);
    if (a == kNotFound) {  // unattended: nobody to change the device's menu
      lastZoneOutcome.failure =
          "programmed, but the device was not found for the restore; its settings are still in "
          "their backup file";
      return ZONE_FINISH;
    }
    d.address = a;
    if (!fits(kSettleWorstMs)) {
      lastZoneOutcome.failure = cannotBegin;
      return ZONE_FINISH;
    }
    service::SettleDevice(d.portName, d.address);
    backupWorker.beginLimitMs = Unattended() ? kUnattendedLostMs : 0;
    backupWorker.beginSince = began;
    const int started = StartRestore(d, d.address, file);
    backupWorker.beginLimitMs = 0;
    if (started == 1) break;
    if (backupWorker.otherDevice) {
      // Settings go back only into the device they were read from.
      std::printf("The device at address %d is not the one whose settings are in %s\r\n",
                  UserAddress(d.address), file);
      lastZoneOutcome.failure =
          "programmed, but the device that answered is not the one its settings came from; they "
          "are still in their backup file";
      return ZONE_FINISH;
    }
  }
  std::printf("Restoring Device Settings...");
  int r = WaitWithDots();
  // Restoring its own address may have moved the device; the worker followed
  // it, and the zone's end must settle and close this device, not whatever
  // now answers where the restore began.
  d.address = backupWorker.address;
  PrintBackupResult(r);
  lastZoneOutcome.settingsRestored = (r == 0);
  // The entry says the settings are back before their file goes: a run that
  // ends in between finds the file still there, never an entry without it.
  if (file != nullptr && file[0] != '\0' && r == 0 && InterruptedUpgradeOf(d, &journal)) {
    journal.phase = JOURNAL_RESTORED;
    if (WriteUpgradeJournal(journal) == 1) std::remove(journal.backupFile);
  }
  return ZONE_FINISH;
}

bool SettingsFileWasMissing() { return settingsFileMissing; }
