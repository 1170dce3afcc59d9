#include "backup/backup_worker.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "package/eligibility.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "service/device_services.h"
#include "service/fixed_pause.h"
#include "service/transport.h"
#include "upgrade/relocation.h"

BackupWorkerContext backupWorker = {};
platform::Semaphore* backupSemaphore = nullptr;

std::atomic<int> backupInProgress{0};
char backupFileName[kBackupPartPathSize] = {0};
std::FILE* backupFile = nullptr;

namespace {

using service::MemberValue;

// A plain mutex, constant-initialised, so that the control handler may take
// it at any time, also before the worker is set up.
std::mutex backupFileMutex;

// Identity members of class 1, instance 1.
constexpr uint8_t kIdentityClass = 1;
constexpr uint8_t kProductMember = 1;
constexpr uint8_t kSerialMember = 7;
constexpr uint8_t kModelMember = 9;
// The settle status: class 16, member 9, instance 1. Class 16 is never
// backed up.
constexpr uint8_t kStatusClass = 16;
constexpr uint8_t kStatusMember = 9;
// Records of class 3 go back without member 7.
constexpr uint8_t kClassWithoutMember = 3;
constexpr uint8_t kMemberLeftOut = 7;

constexpr uint8_t kRequestListClasses[] = {0x01, service::SERVICE_LIST, 0x02};
constexpr uint8_t kListInstances = 0x03;
// Reply offsets: the class list's count, the instance list's count, the
// read-all reply's body.
constexpr uint16_t kClassCountAt = 3;
constexpr uint16_t kInstanceCountAt = 4;
constexpr uint16_t kBodyAt = 2;

constexpr uint32_t kRetryPauseMs = 1000;

RecoverDeviceFunction recoverHook = nullptr;
SettleDeviceFunction settleHook = nullptr;

// A repeated request waits a second: the device may need the time.
void RetryPause() { service::FixedPause(kRetryPauseMs); }

bool Refused(const uint8_t* reply, uint16_t length) {
  return length < 2 || reply[1] >= service::kRefusedMark;
}

// A record read must be of the instance asked for: the reply to an earlier
// read, come late, would put one instance in the file twice and leave the
// asked one out. Such a reply counts as no answer, and the read is repeated.
bool RecordOfAnotherInstance(const BackupWorkerContext& c, BackupState state,
                             const uint8_t* reply, uint16_t length) {
  if (state != BackupState::READ_INSTANCE || Refused(reply, length)) return false;
  return length < kBodyAt + 2 || reply[kBodyAt] != c.lastReadClass ||
         reply[kBodyAt + 1] != c.lastReadInstance;
}

uint8_t Recover(const char* portName, uint32_t product, const char* modelNumber,
                uint32_t serialNumber) {
  const RecoverDeviceFunction recover = recoverHook != nullptr ? recoverHook : RecoverDevice;
  const int productId = static_cast<int>(product);
  return recover(portName, SearchRangeLow(productId), SearchRangeHigh(productId), product,
                 modelNumber, serialNumber);
}

// One identity read of Start*, retried like the worker's requests: after a
// failure the device is looked for, and the read repeats after a pause; the
// fourth consecutive failure gives up. The record's own identity guides the
// search, since the device's is still being read.
int ReadIdentityMember(BackupWorkerContext& c, const service::DeviceRecord& record, uint8_t member,
                       MemberValue& value) {
  for (uint8_t failures = 0;;) {
    if (service::ReadMember(c.portName, c.address, kIdentityClass, member, 1, value) == 0) return 1;
    if (++failures > kBackupRetries) return 0;
    // A bounded start gives up rather than begin a search it could not end
    // within its bound.
    if (c.beginLimitMs != 0 &&
        platform::MonotonicMs() - c.beginSince + kRecoverLimitMs + kRetryPauseMs > c.beginLimitMs)
      return 0;
    const uint8_t found = Recover(c.portName, record.hardwareId, record.modelNumber,
                                  record.serialNumber);
    if (found != kNoDevice) c.address = found;
    RetryPause();
  }
}

// Start* steps 1 to 3 and the model and serial reads; fills the names.
int BeginJob(BackupWorkerContext& c, const service::DeviceRecord& record, uint8_t address,
             const char* file) {
  if (c.state.load(std::memory_order_acquire) != BackupState::IDLE) return 0;
  std::snprintf(c.portName, sizeof c.portName, "%s", record.portName);
  c.address = address;
  c.deviceLost.store(0, std::memory_order_relaxed);
  if (service::OpenBusPort(c.portName) != service::TRANSPORT_OK) return 0;
  c.resultCode.store(BACKUP_COMPLETE, std::memory_order_relaxed);

  MemberValue model;
  char modelText[kModelNumberSize] = {0};
  model.text = modelText;
  model.textSize = sizeof modelText;
  if (!ReadIdentityMember(c, record, kModelMember, model)) return 0;
  MemberValue serial;
  if (!ReadIdentityMember(c, record, kSerialMember, serial)) return 0;
  std::memcpy(c.modelNumber, modelText, sizeof c.modelNumber);
  c.serialNumber = static_cast<int32_t>(serial.value);
  char name[kBackupNameSize];
  if (!FormatBackupNames(c.modelNumber, c.serialNumber, c.prefix, name)) return 0;
  std::snprintf(c.fileName, sizeof c.fileName, "%s", file != nullptr && file[0] != '\0' ? file : name);

  c.classCount = c.classIndex = 0;
  c.instanceCount = c.instanceIndex = 0;
  c.lastReadClass = c.lastReadInstance = 0;
  c.lastWrittenClass = c.lastWrittenInstance = 0;
  c.errorCount = 0;
  c.lostSince = 0;
  c.otherDevice = 0;
  c.writeFailed = 0;
  c.keepRestoreFile = 0;
  c.waitingForReply.store(0, std::memory_order_relaxed);
  return 1;
}

int ReadProduct(BackupWorkerContext& c, const service::DeviceRecord& record) {
  MemberValue product;
  if (!ReadIdentityMember(c, record, kProductMember, product)) return 0;
  c.product = product.value;
  return 1;
}

// Posts one request with OnSettingsReply as its completion. The flag goes up
// first: the completion may run before PostRequest returns.
int Post(BackupWorkerContext& c, const uint8_t* request, uint16_t length) {
  c.waitingForReply.store(1, std::memory_order_relaxed);
  const int posted = service::PostRequest(c.portName, c.address, request, length, 1, OnSettingsReply);
  if (posted != service::TRANSPORT_OK) c.waitingForReply.store(0, std::memory_order_relaxed);
  return posted;
}

void CloseRestoreFile(BackupWorkerContext& c) {
  if (c.restoreFile != nullptr) std::fclose(c.restoreFile);
  c.restoreFile = nullptr;
  if (c.keepRestoreFile) {
    std::printf("Not every setting was restored: keeping backup file %s\r\n", c.fileName);
  } else if (c.removeRestoredFile) {
    std::remove(c.fileName);
  }
}

// A record the restore cannot hand to the device: nothing more of the file
// is sent and the file stays.
BackupState AbandonRestore(BackupWorkerContext& c) {
  c.keepRestoreFile = 1;
  c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
  CloseRestoreFile(c);
  return BackupState::RESTORE_SET_DONE;
}

// A backup that ends before its file is whole leaves no part behind.
void DiscardPartial(BackupWorkerContext& c) {
  LockBackupFile();
  if (backupFile != nullptr)
    DiscardBackupFile(backupFile, c.partName, c.partClaimed.load(std::memory_order_relaxed) != 0);
  backupFile = nullptr;
  backupInProgress.store(0, std::memory_order_release);
  UnlockBackupFile();
}

// ---- steps: each returns the next state; a step that posts a request
// returns its own state and leaves the next to the completion ----------------

BackupState StepIdle(BackupWorkerContext&) { return BackupState::IDLE; }

BackupState StepListClasses(BackupWorkerContext& c) {
  Post(c, kRequestListClasses, sizeof kRequestListClasses);
  return BackupState::LIST_CLASSES;
}

BackupState StepCreateFile(BackupWorkerContext& c) {
  if (c.setIndex >= c.setCount) {
    backupInProgress.store(0, std::memory_order_release);
    return BackupState::FINISH_SETTINGS;
  }
  // The flag is never raised for a file that is not ours: a control event
  // now must not delete the backup found here.
  if (platform::PathTaken(c.fileName)) {
    backupInProgress.store(0, std::memory_order_release);
    if (std::FILE* existing = platform::FileOpenRead(c.fileName)) {
      std::fclose(existing);
      c.resultCode.store(BACKUP_EXISTING_FILE_KEPT, std::memory_order_relaxed);
    } else {
      // Nothing of that name to fall back on (a link, which is never read
      // through, a file that cannot be read): the settings are in no file,
      // and saying otherwise would lose them.
      std::printf("Failed to Create Backup File %s\r\n", c.fileName);
      c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
    }
    ++c.setIndex;
    return BackupState::CREATE_FILE;
  }
  // Written under its part name, so that a killed run leaves no half file
  // under the name a later run takes as a backup. Created under the lock, so
  // that a control event either comes before the file exists or finds it
  // announced and deletes it.
  FormatBackupPartName(c.fileName, c.partName);
  LockBackupFile();
  bool claimed = false;
  std::FILE* file = CreateBackupPartFile(c.partName, &claimed);
  if (file != nullptr) {
    backupFile = file;
    std::memcpy(backupFileName, c.partName, sizeof backupFileName);
    c.partClaimed.store(claimed ? 1 : 0, std::memory_order_release);
    backupInProgress.store(1, std::memory_order_release);
  }
  UnlockBackupFile();
  if (file == nullptr) {
    // The folder refused the file: the settings are in no file.
    backupInProgress.store(0, std::memory_order_release);
    std::printf("Failed to Create Backup File %s\r\n", c.fileName);
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
    ++c.setIndex;
    return BackupState::CREATE_FILE;
  }
  c.writeFailed = 0;
  return BackupState::LIST_INSTANCES;
}

BackupState StepListInstances(BackupWorkerContext& c) {
  if (c.classIndex >= c.classCount) {
    c.classIndex = 0;
    // Under the lock to the end: a control event either deletes the part or
    // comes when the whole file has its name.
    LockBackupFile();
    int finished = 0;
    const bool claimed = c.partClaimed.load(std::memory_order_relaxed) != 0;
    if (c.writeFailed) {
      // A file with a hole would restore as if it were whole.
      DiscardBackupFile(backupFile, c.partName, claimed);
    } else {
      finished = FinishBackupFile(backupFile, c.partName, c.fileName, claimed);
    }
    backupFile = nullptr;
    backupInProgress.store(0, std::memory_order_release);
    UnlockBackupFile();
    if (!finished) {
      std::printf("Failed to Write Backup File %s\r\n", c.fileName);
      c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
    }
    return BackupState::BACKUP_SET_DONE;
  }
  const uint8_t request[] = {0x01, service::SERVICE_LIST, kListInstances, c.classList[c.classIndex]};
  Post(c, request, sizeof request);
  return BackupState::LIST_INSTANCES;
}

BackupState StepReadInstance(BackupWorkerContext& c) {
  if (c.instanceIndex >= c.instanceCount) {
    ++c.classIndex;
    return BackupState::LIST_INSTANCES;
  }
  const uint8_t cls = c.classList[c.classIndex];
  const uint8_t instance = c.instanceList[c.instanceIndex];
  if (cls == c.lastReadClass && instance == c.lastReadInstance) RetryPause();
  c.lastReadClass = cls;
  c.lastReadInstance = instance;
  const uint8_t request[] = {0x01, service::SERVICE_READ_ALL_MEMBERS, cls, instance};
  Post(c, request, sizeof request);
  return BackupState::READ_INSTANCE;
}

BackupState StepOpenRestoreFile(BackupWorkerContext& c) {
  if (c.setIndex < 0) return BackupState::FINISH_SETTINGS;
  c.restoreOffset = 0;
  c.keepRestoreFile = 0;
  // Never through a link planted under its name.
  c.restoreFile = platform::FileOpenRead(c.fileName);
  if (c.restoreFile == nullptr) {
    std::printf("Failed to Open Restore File %s\r\n", c.fileName);
    // Nothing went back to the device: that is no success.
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
    --c.setIndex;
    return BackupState::OPEN_RESTORE_FILE;
  }
  return BackupState::WRITE_INSTANCE;
}

BackupState StepWriteInstance(BackupWorkerContext& c) {
  uint8_t request[2 + kMaxRecordBody] = {0x01, service::SERVICE_WRITE_MEMBERS};
  uint16_t bodyLength = 0;
  const int read = ReadSettingsRecord(c.restoreFile, c.restoreOffset, request + 2, &bodyLength);
  if (read == RECORD_END) {
    CloseRestoreFile(c);
    return BackupState::RESTORE_SET_DONE;
  }
  if (read != RECORD_READ) {
    std::printf("Backup File %s Damaged at Offset %u\r\n", c.fileName,
                static_cast<unsigned>(c.restoreOffset));
    return AbandonRestore(c);
  }
  c.recordLength = bodyLength;
  uint16_t length = static_cast<uint16_t>(bodyLength + 2);
  const uint8_t cls = request[2];
  const uint8_t instance = request[3];
  if (cls == kClassWithoutMember) length = RemoveMember(kMemberLeftOut, request, length);
  if (cls == c.lastWrittenClass && instance == c.lastWrittenInstance) RetryPause();
  c.lastWrittenClass = cls;
  c.lastWrittenInstance = instance;
  if (Post(c, request, length) == service::TRANSPORT_TOO_LONG) {
    // No frame carries it: posting it again would go round for ever.
    std::printf("Restoring Class %d Instance %d Too Long to Send\r\n", cls, instance);
    return AbandonRestore(c);
  }
  return BackupState::WRITE_INSTANCE;
}

BackupState StepBackupSetDone(BackupWorkerContext& c) {
  ++c.setIndex;
  return BackupState::CREATE_FILE;
}

BackupState StepRestoreSetDone(BackupWorkerContext& c) {
  MemberValue start;
  const int startRead =
      service::ReadMember(c.portName, c.address, kStatusClass, kStatusMember, 1, start);
  WaitForSettle(startRead, start.value);
  --c.setIndex;
  return BackupState::OPEN_RESTORE_FILE;
}

BackupState StepFinishSettings(BackupWorkerContext& c) {
  const SettleDeviceFunction settle = settleHook != nullptr ? settleHook : service::SettleDevice;
  settle(c.portName, c.address);
  return BackupState::IDLE;
}

using StepFunction = BackupState (*)(BackupWorkerContext&);
// Indexed by BackupState.
constexpr StepFunction kBackupSteps[] = {
    StepIdle,           StepListClasses,     StepCreateFile,    StepListInstances,
    StepReadInstance,   StepOpenRestoreFile, StepWriteInstance, StepBackupSetDone,
    StepRestoreSetDone, StepFinishSettings,
};
static_assert(std::size(kBackupSteps) == kBackupStateCount, "one step for every state");

// ---- completions, by state --------------------------------------------------

void ClassListReply(BackupWorkerContext& c, const uint8_t* reply, uint16_t length) {
  if (Refused(reply, length) || length <= kClassCountAt) {
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
    c.state.store(BackupState::FINISH_SETTINGS, std::memory_order_relaxed);
    return;
  }
  const int listed = reply[kClassCountAt];
  const int present = length - kClassCountAt - 1;
  const int count = listed < present ? listed : present;
  c.classCount = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t cls = reply[kClassCountAt + 1 + i];
    if (cls != kStatusClass) c.classList[c.classCount++] = cls;
  }
  c.classIndex = 0;
  c.state.store(BackupState::CREATE_FILE, std::memory_order_relaxed);
}

void InstanceListReply(BackupWorkerContext& c, const uint8_t* reply, uint16_t length) {
  c.instanceCount = 0;
  c.instanceIndex = 0;
  if (Refused(reply, length)) {
    // A class without instances: nothing to keep, and nothing lost.
  } else if (length <= kInstanceCountAt) {
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
  } else {
    const int listed = reply[kInstanceCountAt];
    const int present = length - kInstanceCountAt - 1;
    const int count = listed < present ? listed : present;
    for (int i = 0; i < count; ++i) c.instanceList[c.instanceCount++] = reply[kInstanceCountAt + 1 + i];
  }
  c.state.store(BackupState::READ_INSTANCE, std::memory_order_relaxed);
}

void InstanceReply(BackupWorkerContext& c, const uint8_t* reply, uint16_t length) {
  const uint16_t bodyLength = length >= kBodyAt ? static_cast<uint16_t>(length - kBodyAt) : 0;
  if (Refused(reply, length) || bodyLength < kMinRecordBody || bodyLength > kMaxRecordBody) {
    // Not a record: the restore would stop at it.
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
  } else {
    LockBackupFile();
    if (backupFile == nullptr || !AppendSettingsRecord(backupFile, reply + kBodyAt, bodyLength))
      c.writeFailed = 1;
    UnlockBackupFile();
  }
  ++c.instanceIndex;
}

void RecordWriteReply(BackupWorkerContext& c, const uint8_t* reply, uint16_t length) {
  if (Refused(reply, length)) {
    std::printf("Restoring Class %d Instance %d Refused\r\n", c.lastWrittenClass,
                c.lastWrittenInstance);
    c.keepRestoreFile = 1;
    c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
  }
  c.restoreOffset += c.recordLength + 2u;
}

void GiveUp(BackupWorkerContext& c, BackupState state) {
  c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
  c.errorCount = 0;
  switch (state) {
    case BackupState::LIST_CLASSES:
      c.state.store(BackupState::FINISH_SETTINGS, std::memory_order_relaxed);
      break;
    case BackupState::LIST_INSTANCES:
      ++c.classIndex;
      break;
    case BackupState::READ_INSTANCE:
      ++c.instanceIndex;
      break;
    default:
      c.restoreOffset += c.recordLength + 2u;
      std::printf("Restoring Class %d Instance %d Timed Out\r\n", c.lastWrittenClass,
                  c.lastWrittenInstance);
      c.keepRestoreFile = 1;
      break;
  }
}

}  // namespace

const char* BackupStateName(BackupState state) {
  switch (state) {
    case BackupState::IDLE: return "IDLE";
    case BackupState::LIST_CLASSES: return "LIST_CLASSES";
    case BackupState::CREATE_FILE: return "CREATE_FILE";
    case BackupState::LIST_INSTANCES: return "LIST_INSTANCES";
    case BackupState::READ_INSTANCE: return "READ_INSTANCE";
    case BackupState::OPEN_RESTORE_FILE: return "OPEN_RESTORE_FILE";
    case BackupState::WRITE_INSTANCE: return "WRITE_INSTANCE";
    case BackupState::BACKUP_SET_DONE: return "BACKUP_SET_DONE";
    case BackupState::RESTORE_SET_DONE: return "RESTORE_SET_DONE";
    case BackupState::FINISH_SETTINGS: return "FINISH_SETTINGS";
  }
  return "UNKNOWN";
}

void LockBackupFile() { backupFileMutex.lock(); }
void UnlockBackupFile() { backupFileMutex.unlock(); }

void SetBackupRecovery(RecoverDeviceFunction recover) { recoverHook = recover; }
void SetBackupSettle(SettleDeviceFunction settle) { settleHook = settle; }

void InitBackupWorker() {
  if (backupSemaphore == nullptr) backupSemaphore = platform::SemaphoreCreate(0, 1, "Backup");
  backupWorker.setCount = 0;
  backupWorker.lostLimitMs = 0;
  backupWorker.backedUpPrefix[0] = '\0';
  backupWorker.backedUpModel[0] = '\0';
  backupWorker.backedUpSerial = 0;
  backupWorker.restoreFile = nullptr;
  backupWorker.resultCode.store(BACKUP_COMPLETE);
  backupWorker.waitingForReply.store(0);
  backupWorker.deviceLost.store(0);
  backupWorker.state.store(BackupState::IDLE, std::memory_order_release);
}

void BackupStep() {
  BackupWorkerContext& c = backupWorker;
  if (c.waitingForReply.load(std::memory_order_acquire)) return;
  const BackupState state = c.state.load(std::memory_order_acquire);
  if (state == BackupState::IDLE) return;
  if (c.deviceLost.load(std::memory_order_acquire)) {
    if (c.lostSince == 0) c.lostSince = platform::MonotonicMs();
    const uint8_t found = Recover(c.portName, c.product, c.modelNumber,
                                  static_cast<uint32_t>(c.serialNumber));
    if (found == kNoDevice) {
      // Unattended, a device that stays lost ends the job: what the file
      // holds stays in it for the run that finds the device again.
      if (c.lostLimitMs != 0 && platform::MonotonicMs() - c.lostSince >= c.lostLimitMs) {
        std::printf("ERROR: Lost Communication with the device\r\n");
        if (state == BackupState::WRITE_INSTANCE) AbandonRestore(c);
        else c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
        if (state == BackupState::READ_INSTANCE || state == BackupState::LIST_INSTANCES)
          DiscardPartial(c);
        c.deviceLost.store(0, std::memory_order_relaxed);
        c.state.store(BackupState::FINISH_SETTINGS, std::memory_order_release);
      }
      return;
    }
    c.address = found;
    c.lostSince = 0;
    c.deviceLost.store(0, std::memory_order_relaxed);
  }
  const auto index = static_cast<size_t>(state);
  const BackupState next =
      index < std::size(kBackupSteps) ? kBackupSteps[index](c) : BackupState::FINISH_SETTINGS;
  if (next != state) c.state.store(next, std::memory_order_release);
  // The end is announced once the worker is idle again, so that the next job
  // may start as soon as the screen hears of it.
  if (state == BackupState::FINISH_SETTINGS) platform::SemaphoreRelease(backupSemaphore);
}

void BackupWorker(void*) {
  for (;;) {
    BackupStep();
    platform::SleepMs(10);
  }
}

int StartBackup(const service::DeviceRecord& record, uint8_t address, const char* file) {
  BackupWorkerContext& c = backupWorker;
  if (!BeginJob(c, record, address, file)) return 0;
  if (!ReadProduct(c, record)) return 0;
  std::memcpy(c.backedUpPrefix, c.prefix, sizeof c.backedUpPrefix);
  std::memcpy(c.backedUpModel, c.modelNumber, sizeof c.backedUpModel);
  c.backedUpSerial = c.serialNumber;
  c.setIndex = 0;
  c.setCount = 1;
  c.partClaimed.store(0, std::memory_order_relaxed);
  c.state.store(BackupState::LIST_CLASSES, std::memory_order_release);
  return 1;
}

int StartRestore(const service::DeviceRecord& record, uint8_t address, const char* file) {
  BackupWorkerContext& c = backupWorker;
  if (!BeginJob(c, record, address, file)) return 0;
  if (file != nullptr && file[0] != '\0') {
    // Settings go back only into the device they were read from: another
    // device at this address (the same model on another bus, a neighbour
    // at the boot address) keeps its own.
    if (static_cast<uint32_t>(c.serialNumber) != record.serialNumber) {
      c.otherDevice = 1;
      return 0;
    }
    if (!ReadProduct(c, record)) return 0;
    c.setIndex = 0;
    c.removeRestoredFile = 0;
    c.state.store(BackupState::OPEN_RESTORE_FILE, std::memory_order_release);
    return 1;
  }
  c.removeRestoredFile = 1;
  const bool modelLost = ModelNumberLost(c.modelNumber, sizeof c.modelNumber);
  if (c.setCount > 0 && modelLost && c.serialNumber == c.backedUpSerial &&
      LostModelNumberFits(c.modelNumber, sizeof c.modelNumber, c.backedUpModel)) {
    // The upgrade lost the model number, not the device: this run's backup
    // under its own name is the one to restore, and searches go by that name.
    std::memcpy(c.modelNumber, c.backedUpModel, sizeof c.modelNumber);
    char name[kBackupNameSize];
    if (!FormatBackupNames(c.modelNumber, c.serialNumber, c.prefix, name)) return 0;
    std::snprintf(c.fileName, sizeof c.fileName, "%s", name);
  }
  std::FILE* earlier = nullptr;
  if (c.setCount > 0 && std::strcmp(c.prefix, c.backedUpPrefix) == 0) {
    c.setIndex = static_cast<int8_t>(c.setCount - 1);
  } else if ((earlier = std::fopen(c.fileName, "rb")) != nullptr || modelLost) {
    // No backup of this device in this run, but one an earlier run left:
    // its settings are waiting to go back. Under a lost model number the
    // device's file cannot be told: the open fails and says so, where
    // "nothing to restore" would pass for a restore done.
    if (earlier != nullptr) std::fclose(earlier);
    if (!ReadProduct(c, record)) return 0;
    c.setIndex = 0;
  } else {
    c.setIndex = -1;  // nothing to restore
  }
  c.state.store(BackupState::OPEN_RESTORE_FILE, std::memory_order_release);
  return 1;
}

int WaitBackupWorker(uint32_t timeoutMs) {
  const int waited = platform::SemaphoreWait(backupSemaphore, timeoutMs);
  if (waited == platform::WAIT_TIMEOUT) return BACKUP_RUNNING;
  if (waited != platform::WAIT_SIGNALED) return BACKUP_FAILED;
  return backupWorker.resultCode.load(std::memory_order_acquire);
}

int OnSettingsReply(const char*, int, const uint8_t* reply, uint8_t, uint16_t replyLength,
                    uint8_t code) {
  BackupWorkerContext& c = backupWorker;
  const BackupState state = c.state.load(std::memory_order_relaxed);
  const bool failed = reply == nullptr || code != UPCALL_DATA ||
                      RecordOfAnotherInstance(c, state, reply, replyLength);
  if (failed) {
    ++c.errorCount;
    c.deviceLost.store(1, std::memory_order_relaxed);
  } else {
    c.errorCount = 0;
  }
  if (failed) {
    // A failure that does not give up changes nothing: the worker finds the
    // device and asks again.
    if (c.errorCount > kBackupRetries) GiveUp(c, state);
  } else {
    switch (state) {
      case BackupState::LIST_CLASSES:
        ClassListReply(c, reply, replyLength);
        break;
      case BackupState::LIST_INSTANCES:
        InstanceListReply(c, reply, replyLength);
        break;
      case BackupState::READ_INSTANCE:
        InstanceReply(c, reply, replyLength);
        break;
      default:
        RecordWriteReply(c, reply, replyLength);
        break;
    }
  }
  // Last: the worker acts on nothing of this completion before it sees this.
  c.waitingForReply.store(0, std::memory_order_release);
  return 1;
}

int WaitForSettle(int startRead, uint32_t start) {
  BackupWorkerContext& c = backupWorker;
  bool havePrevious = startRead == 0;
  uint32_t previous = start;
  const uint32_t began = platform::MonotonicMs();
  for (;;) {
    if (c.lostLimitMs != 0 && platform::MonotonicMs() - began >= c.lostLimitMs) {
      // Unattended, a status that keeps changing is not waited for for ever.
      std::printf("ERROR: The device did not settle\r\n");
      c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
      return 0;
    }
    RetryPause();
    MemberValue value;
    if (service::ReadMember(c.portName, c.address, kStatusClass, kStatusMember, 1, value) == 0) {
      if (havePrevious && value.value == previous) return 1;
      previous = value.value;
      havePrevious = true;
      continue;
    }
    havePrevious = false;  // a failed read never agrees
    const uint8_t found = Recover(c.portName, c.product, c.modelNumber,
                                  static_cast<uint32_t>(c.serialNumber));
    if (found == kNoDevice) {
      std::printf("ERROR: Lost Communication with the device\r\n");
      c.resultCode.store(BACKUP_FAILED, std::memory_order_relaxed);
      return 0;
    }
    c.address = found;
  }
}
