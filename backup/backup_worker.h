// The backup and restore worker: copies a device's settings into its backup
// file before an upgrade and writes them back afterwards. A state machine
// stepped every 10 ms on a thread of its own; it posts one request at a time
// and the completion (OnSettingsReply, on the port's link thread) picks the
// next state.
//
// Results: StartBackup and StartRestore return 1 when the job started, else
// 0; WaitBackupWorker returns BACKUP_RUNNING while the job runs, then the
// job's BackupResult.
//
// Threads: the screens call StartBackup, StartRestore and WaitBackupWorker,
// one job at a time and only while the worker is idle (after the previous
// job's WaitBackupWorker gave its result). BackupStep runs on the worker
// thread, OnSettingsReply on the link thread, and the console control
// handler may read the file state below at any moment.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "backup/backup_file.h"
#include "platform/sync.h"
#include "service/device_record.h"

enum class BackupState : uint8_t {
  IDLE = 0,
  LIST_CLASSES = 1,       // ask for the class list
  CREATE_FILE = 2,        // create the backup file of the current set
  LIST_INSTANCES = 3,     // instances of the current class; closes the file after the last
  READ_INSTANCE = 4,      // read one instance and append its record
  OPEN_RESTORE_FILE = 5,  // open the backup file of the current set
  WRITE_INSTANCE = 6,     // send the next record to the device
  BACKUP_SET_DONE = 7,    // on to the next set
  RESTORE_SET_DONE = 8,   // wait for the device to settle, on to the previous set
  FINISH_SETTINGS = 9,    // settle the device, signal the end
};
constexpr int kBackupStateCount = 10;
const char* BackupStateName(BackupState state);

enum BackupResult : int {
  BACKUP_COMPLETE = 0,
  BACKUP_RUNNING = 1,  // WaitBackupWorker only: the wait timed out
  BACKUP_FAILED = 2,
  BACKUP_EXISTING_FILE_KEPT = 5,
};

// Consecutive failures of one request that are retried; one more gives up.
constexpr uint8_t kBackupRetries = 3;

constexpr int kMaxClassList = 255;

struct BackupWorkerContext {
  // The job: written by the screens (Start*) before state; then the worker's.
  std::atomic<BackupState> state;  // worker, OnSettingsReply; Start* to begin a job
  char portName[32];               // Start*
  uint8_t address;                 // Start*; the worker when the device moves
  uint32_t product;                // Start*: class 1 member 1
  char modelNumber[kModelNumberSize];  // Start*: class 1 member 9
  int32_t serialNumber;            // Start*: class 1 member 7
  char prefix[kBackupPrefixSize];  // Start*
  int8_t setCount;                 // StartBackup: sets to back up (0 before the first)
  int8_t setIndex;                 // Start*, worker
  char backedUpPrefix[kBackupPrefixSize];  // StartBackup: the device of the run's backup
  char backedUpModel[kModelNumberSize];    // StartBackup: its model number
  int32_t backedUpSerial;                  // StartBackup: its serial number

  // Lists: OnSettingsReply fills them, the worker walks them.
  uint8_t classList[kMaxClassList];
  uint8_t classCount;
  uint8_t classIndex;              // worker, OnSettingsReply
  uint8_t instanceList[kMaxClassList];
  uint8_t instanceCount;
  uint8_t instanceIndex;           // worker, OnSettingsReply

  char fileName[kBackupPathSize];  // Start*: the file the screens chose, else the name of the
                                   // set in the current folder; then the worker's
  char partName[kBackupPartPathSize];  // worker: fileName while it is written
  std::FILE* restoreFile;          // worker: the file being restored
  uint32_t restoreOffset;          // worker, OnSettingsReply: next record
  uint16_t recordLength;           // worker: L of the record in flight
  uint8_t lastReadClass, lastReadInstance;        // worker
  uint8_t lastWrittenClass, lastWrittenInstance;  // worker
  std::atomic<int> partClaimed;    // worker: the part file holds its name against other programs
                                   // (platform::FileClaim), from its creation until the next
                                   // backup starts; the screens, the control handler read it
  int32_t writeFailed;             // OnSettingsReply: an append to the backup file failed
  int32_t keepRestoreFile;         // OnSettingsReply, worker: a record did not go back
  int32_t removeRestoredFile;      // StartRestore: the worker deletes the file it restored
                                   // (not a file the caller named: the caller does, once
                                   // it has recorded that the settings are back)

  std::atomic<int> resultCode;       // Start*, worker, OnSettingsReply: BackupResult
  std::atomic<int> waitingForReply;  // worker sets it before posting; OnSettingsReply
                                     // clears it last (release), the worker reads it (acquire)
  std::atomic<int> deviceLost;       // OnSettingsReply sets it; worker clears it when found
  uint8_t errorCount;                // OnSettingsReply: consecutive failed completions
  uint32_t lostSince;                // worker: clock when a search for the lost device began, 0 none
  uint32_t lostLimitMs;              // screens, while idle: 0, the lost device is searched for
                                     // until found; else the job gives up after this long
                                     // (unattended runs)
  uint32_t beginLimitMs;             // screens, while idle: 0, Start* searches for a lost device
  uint32_t beginSince;               // as often as it retries; else no search begins that could
                                     // not end within beginLimitMs of the clock at beginSince
  int32_t otherDevice;               // StartRestore: 1 when the device that answered is not the
                                     // one the settings came from (another serial number)
};

extern BackupWorkerContext backupWorker;
extern platform::Semaphore* backupSemaphore;  // "Backup": 0 of 1, a job has ended

// The backup file being written, for the console control handler. The
// worker writes backupFileName and backupFile before it sets
// backupInProgress and clears backupInProgress when the file is closed and
// renamed to its own name, or deleted (release stores; the handler reads the
// flag with acquire). Every write to backupFile, its closing and its rename
// happen under LockBackupFile, which the handler holds until the process
// ends.
extern std::atomic<int> backupInProgress;  // worker (and screens clear it): a new file is being written
extern char backupFileName[kBackupPartPathSize];  // worker: the part name it is written under
extern std::FILE* backupFile;                 // worker opens and closes, OnSettingsReply writes
void LockBackupFile();
void UnlockBackupFile();

// Creates "Backup" and sets the worker idle. Once, before the thread starts.
void InitBackupWorker();
// One step of the state machine.
void BackupStep();
// Thread body: BackupStep every 10 ms, for the life of the process.
void BackupWorker(void* unused);

// Reads the device's identity (each read retried as the worker retries its
// requests) and starts a backup of its settings at `address`, into `file`
// (a path; null or empty: the set's name in the current folder).
int StartBackup(const service::DeviceRecord& record, uint8_t address, const char* file = nullptr);
// Reads the device's identity and starts the restore of its backup file:
// the file this run's backup of the device wrote or kept, or, when this run
// made no backup of it, a file an earlier run left behind (none: the restore
// ends at once with result 0). A device whose model number the upgrade lost
// ('X's) is this run's backed-up device when its serial number is that one's
// and the 'X's fit its model; otherwise its file cannot be told and the
// restore fails unless a file of the name it reads exists.
// With `file` (a path) the settings come from that file alone, and only into
// the device they were read from: when the device's serial number is not the
// record's, nothing is written, otherDevice is set and 0 is returned. Such a
// file stays after the restore; the caller deletes it once it has recorded
// that the settings are back.
int StartRestore(const service::DeviceRecord& record, uint8_t address, const char* file = nullptr);
// Waits up to timeoutMs for the job's end: BACKUP_RUNNING, or its result.
int WaitBackupWorker(uint32_t timeoutMs);

// Completion of every request the worker posts (a service::CompletionCallback).
int OnSettingsReply(const char* portName, int portNameLength, const uint8_t* reply,
                    uint8_t source, uint16_t replyLength, uint8_t code);

// Waits, reading class 16 member 9 once a second, until a read agrees with
// the one before it; startRead is the result of the read of `start` made
// before the wait (not 0: there is nothing to agree with yet). On the worker
// thread. Returns 1 settled, 0 the device was lost for good.
int WaitForSettle(int startRead, uint32_t start);

// How a lost device is found again: port, search range, product, model
// number and serial number in, its bus address or kNoDevice out.
using RecoverDeviceFunction = uint8_t (*)(const char* portName, uint8_t first, uint8_t last,
                                          uint32_t product, const char* modelNumber,
                                          uint32_t serialNumber);
// Sets the search the worker and Start* use between retries (null:
// RecoverDevice, a minute of searching with the Modbus switch between tries).
void SetBackupRecovery(RecoverDeviceFunction recover);

// How the device is settled at the end of every job: port and address in,
// 1 settled or 0 out.
using SettleDeviceFunction = int (*)(const char* portName, uint8_t address);
// Null: service::SettleDevice, the settle command and its status wait.
void SetBackupSettle(SettleDeviceFunction settle);
