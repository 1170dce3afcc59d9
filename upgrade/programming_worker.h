// The programming worker: bus scans and firmware upgrades, run by a state
// machine stepped every 10 ms on a thread of its own so that the console
// never blocks on them.
//
// Results: the start calls return 1; WaitProgrammingWorker returns 1 while
// the job runs and the job's ProgrammingResult when it has ended.
//
// Threads: the console thread calls the start calls, WaitProgrammingWorker,
// CopyScanResults and ProgrammingPercent, and starts a job only after the
// previous one was reported ended. The worker thread runs ProgrammingStep.
// OnFlashReply runs on whichever thread completes a request: the port's link
// thread, or a thread that closes the port while requests are queued. No lock
// is held across a call that may complete requests (CloseBusPort): the
// handlers take none.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"
#include "service/device_record.h"
#include "upgrade/flash_download.h"

// Documented numbers; 9, 10 and 15 are not used and do nothing on a step.
enum class ProgrammingState : uint8_t {
  IDLE = 0,
  SCAN = 1,
  OPEN_PORT = 2,
  ENTER_LOADER = 3,
  FIND_LOADER = 4,
  SEND_EC = 5,
  SEND_EE = 6,
  TRANSFER = 7,
  TRANSFER_DONE = 8,
  SEND_EF = 11,
  CHECK_RUNNING = 12,
  POST_FLASH = 13,
  FINISH = 14,      // after a failure at the start
  FINISH_END = 16,  // at the end of the upgrade
};
constexpr int kProgrammingStateCount = 17;

const char* ProgrammingStateName(ProgrammingState state);

enum ProgrammingResult : int {
  PROGRAMMING_OK = 0,
  PROGRAMMING_RUNNING = 1,       // WaitProgrammingWorker: not ended yet
  PROGRAMMING_PORT_FAILED = 2,   // the port did not open
  PROGRAMMING_ENTRY_FAILED = 3,  // the boot-loader entry request could not be posted
  PROGRAMMING_STAYS_IN_LOADER = 4,  // the new firmware did not start: the device still
                                    // answered from its boot loader kLoaderStayLimitMs after EF
  PROGRAMMING_LOST_AFTER_EXIT = 5,  // after EF the device answered neither from its loader nor
                                    // running for kLostAfterExitLimitMs
  PROGRAMMING_LOADER_NOT_FOUND = 6,  // unattended only: no boot loader answered within
                                     // loaderSearchLimitMs of the entry request
  PROGRAMMING_FINAL_WRITE_BLOCKED = 7,  // unattended only: the new firmware runs, but another
                                        // device answers at address 16, so the final write
                                        // was not made
  PROGRAMMING_NO_PROGRESS = 8,  // unattended only: in the loader, no new step was reached and no
                                // chunk acknowledged for stallLimitMs (stalledIn names the state)
};

// Whether a job that ended with `result` may have left its device in its
// boot loader: the entry request went out and the device was not seen
// running its new firmware.
constexpr bool ProgrammingMayLeaveInLoader(int result) {
  return result == PROGRAMMING_STAYS_IN_LOADER || result == PROGRAMMING_LOST_AFTER_EXIT ||
         result == PROGRAMMING_LOADER_NOT_FOUND || result == PROGRAMMING_NO_PROGRESS;
}

constexpr int kScanCapacity = 32;
// After EF a device may linger in its loader for a few seconds before it
// restarts; one whose image does not verify stays there for good. EF goes
// again at most every kExitAgainMs, and a device that has answered from its
// loader after EF for kLoaderStayLimitMs stays there.
constexpr uint32_t kExitAgainMs = 500;
constexpr uint32_t kLoaderStayLimitMs = 30000;
// After EF, a device that answers nowhere for this long is given up: its
// restart and a whole search for it fit well within.
constexpr uint32_t kLostAfterExitLimitMs = 180000;
constexpr uint32_t kWorkerPollMs = 10;
constexpr uint32_t kEnterLoaderPauseMs = 1000;
constexpr uint32_t kLoaderPauseMs = 10000;  // before EE, and after the transfer
constexpr uint32_t kLoaderSearchNoticeMs = 5000;  // a longer search says so on the console
constexpr uint8_t kAddress16 = 16;          // shown to the user as address 1

struct ProgrammingWorkerContext {
  std::atomic<ProgrammingState> state;  // the worker; OnFlashReply (while a reply is awaited);
                                        // the console (start calls, while idle), published last
  char portName[32];                    // port of the job; console, while idle
  uint8_t address;                      // device's bus address now; console at start, then worker
  uint32_t product;                     // device's product id; console, while idle
  char modelNumber[33];                 // pattern the boot loader is found by; console, while idle
  service::DeviceRecord* record;        // the console's record of the device; its address is
                                        // updated by the worker when the device is found elsewhere
  uint8_t scanFirst, scanLast;          // range of a scan; console, while idle
  service::DeviceRecord scanResults[kScanCapacity];  // worker, during a scan
  uint16_t scanCount;                   // records in scanResults; worker, during a scan
  std::atomic<int> resultCode;          // outcome; worker, published before "FLESem"
  std::atomic<int> waitingForReply;     // a request with OnFlashReply is out; worker only
  std::atomic<int> deviceLost;          // a request failed; OnFlashReply sets, worker clears
  uint32_t loaderSearchSince;           // clock at the first round of FIND_LOADER; worker only
  uint8_t loaderNotices;                // kNotice* bits: lines printed about this job's search
                                        // for the boot loader; worker only
  std::atomic<uint32_t> checkErrorCount;  // consecutive failed pings; OnFlashReply (worker clears
                                          // at the start of a job)
  std::atomic<uint32_t> lostSince;        // clock at the first of those failed pings; OnFlashReply
  bool loaderStaying;                     // a ping after EF was answered from the loader; worker only
  uint32_t loaderStaySince;               // clock when the worker first saw that; worker only
  uint32_t lastExitAt;                    // clock at the latest EF; worker only
  uint32_t stallLimitMs;                  // 0: none; else the job ends PROGRAMMING_NO_PROGRESS
                                          // when, from the loader's first answer on, no state is
                                          // reached for the first time and no chunk acknowledged
                                          // for this long. Console, while idle (unattended runs)
  uint32_t progressAt;                    // clock of the last such progress; worker only
  uint32_t progressAcked;                 // chunks acknowledged then; worker only
  std::atomic<ProgrammingState> stalledIn;  // the state PROGRAMMING_NO_PROGRESS ended in; worker,
                                            // published before "FLESem"
  // A device programmed from its loader without an identity (its record's
  // serial number 0) is found after EF as the one running device of its
  // product in appearFirst..appearLast that is none of these: the devices
  // that ran on the bus before. Console, while idle.
  uint32_t knownSerials[kScanCapacity];
  int knownCount;
  uint8_t appearFirst, appearLast;
  uint32_t loaderSearchLimitMs;           // 0: the loader is looked for until found; else the
                                          // job ends PROGRAMMING_LOADER_NOT_FOUND after this
                                          // long. Console, while idle (unattended runs)
  std::atomic<uint32_t> loaderRounds;     // pings after EF answered from the boot loader in this
                                          // job; OnFlashReply (console clears at the start of a job)
  // Platform clock (MonotonicMs, never 0) when the job first stepped in each
  // state, 0 not yet: the times of its phases. Worker; console clears at the
  // start of a job and reads once it has ended.
  std::atomic<uint32_t> enteredAt[kProgrammingStateCount];
};

extern ProgrammingWorkerContext programmingWorker;
extern platform::Semaphore* fleSemaphore;  // "FLESem": 0 of 1, a job has ended
extern platform::Semaphore* resSemaphore;  // "ResSem": 0 of 1, a reply is in

// Creates the three semaphores (once) and sets the worker idle with the
// transfer cleared. Before the thread starts.
void InitProgrammingWorker();
// One step of the state machine.
void ProgrammingStep();
// Thread body: ProgrammingStep every 10 ms, for the life of the process.
void ProgrammingWorker(void* unused);

// Scans first..last on the port; the records are read with CopyScanResults.
int RequestBusScan(const char* portName, uint8_t first, uint8_t last);
// Copies the last scan's records to destination (room for kScanCapacity);
// their number.
uint8_t CopyScanResults(service::DeviceRecord* destination);
// Upgrades the device. The record stays the caller's and must outlive the
// job: its address follows the device when it is found elsewhere.
int StartProgramming(service::DeviceRecord& record);
// Waits up to timeoutMs for the job's end: PROGRAMMING_RUNNING, or its result.
int WaitProgrammingWorker(uint32_t timeoutMs);

// Completion of EC, EE, EF, the ping and the final write.
int OnFlashReply(const char* portName, int portNameLength, const uint8_t* reply, uint8_t source,
                 uint16_t replyLength, uint8_t code);

// Before the final write: while another device answers at bus address 16
// and the upgraded device sits above it (products 17, 25 and 31 excepted),
// asks the user to move that device and waits for a key. Returns the number
// of times it asked, or kAddress16Occupied when nobody was there to do it.
constexpr int kAddress16Occupied = -1;
int CheckAddress16(const char* portName, uint8_t address, uint32_t product);
