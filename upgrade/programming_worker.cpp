#include "upgrade/programming_worker.h"

#include <cstdio>
#include <cstring>

#include "package/eligibility.h"
#include "package/package.h"
#include "platform/clock.h"
#include "service/bus_scan.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/prompt_console.h"
#include "upgrade/relocation.h"
#include "upgrade/upgrade_ops.h"

ProgrammingWorkerContext programmingWorker = {};
platform::Semaphore* fleSemaphore = nullptr;
platform::Semaphore* resSemaphore = nullptr;

namespace {

using S = ProgrammingState;
using Context = ProgrammingWorkerContext;

constexpr uint8_t kReplyEraseAccepted = kServiceErase;  // EC answered with EC
constexpr uint8_t kReplyReady = kServiceChunk;          // EE answered with ED
constexpr uint32_t kNoAddress16Prompt[] = {17, 25, 31};
constexpr int kPingRunning = 1;  // PingDevice: the device runs its application
constexpr int kPingLoader = 2;   // PingDevice: the device answers from its boot loader
constexpr int kPingNotAsked = -1;  // RecoverLostDevice: the loader address was not pinged
// Looks, a second apart, at the loader address and at the device's own address
// for a device that restarts after EF, before the minute's search.
constexpr int kRestartLooks = 5;
constexpr uint8_t kNoticeStillLooking = 1;  // loaderNotices: "still looking" was printed
constexpr uint8_t kNoticeAskedAgain = 2;    // loaderNotices: "asking again" was printed
constexpr uint8_t kNoticeStillInLoader = 4;  // loaderNotices: "still in its boot loader" was printed

// Posts a request whose completion chooses the next state. A request that
// could not be posted leaves the state as it is, so it goes again next step.
S PostWithReply(Context& c, S state, const uint8_t* request, uint16_t length) {
  c.waitingForReply.store(1, std::memory_order_relaxed);
  if (Upgrade().postRequest(c.portName, c.address, request, length, 1, OnFlashReply) != 0)
    c.waitingForReply.store(0, std::memory_order_relaxed);
  return state;
}

S StepIdle(Context&) { return S::IDLE; }

S StepScan(Context& c) {
  if (Upgrade().openBusPort(c.portName) != 0) {
    c.resultCode.store(PROGRAMMING_PORT_FAILED, std::memory_order_release);
    return S::IDLE;
  }
  c.scanCount = service::ScanBus(c.portName, c.scanFirst, c.scanLast, c.scanResults);
  service::CloseBusPort(c.portName);
  c.resultCode.store(PROGRAMMING_OK, std::memory_order_release);
  return S::IDLE;
}

S StepOpenPort(Context& c) {
  transfer.chunksAcked.store(0, std::memory_order_relaxed);
  transfer.chunksSent.store(0, std::memory_order_relaxed);
  // From here to the job's end the device may be in its loader: another
  // thread's recovery neither closes the port nor speaks Modbus on it.
  service::PortLoaderBegins(c.portName);
  if (Upgrade().openBusPort(c.portName) != 0) {
    c.resultCode.store(PROGRAMMING_PORT_FAILED, std::memory_order_release);
    return S::FINISH;
  }
  return S::ENTER_LOADER;
}

S StepEnterLoader(Context& c) {
  if (Upgrade().postRequest(c.portName, c.address, kEnterLoaderRequest, sizeof kEnterLoaderRequest,
                            0, nullptr) != 0) {
    c.resultCode.store(PROGRAMMING_ENTRY_FAILED, std::memory_order_release);
    return S::FINISH;
  }
  Upgrade().pause(kEnterLoaderPauseMs);
  c.loaderSearchSince = Upgrade().now();
  c.loaderNotices = 0;
  return S::FIND_LOADER;
}

// Once the search has gone on for a while, one line says why, so that the
// percentage standing at 0 is not all the user sees.
void NoteLongSearch(Context& c, bool stillRunning) {
  if (Upgrade().now() - c.loaderSearchSince < kLoaderSearchNoticeMs) return;
  const uint8_t notice = stillRunning ? kNoticeAskedAgain : kNoticeStillLooking;
  if ((c.loaderNotices & notice) != 0) return;
  c.loaderNotices |= notice;
  if (stillRunning)
    std::printf(" The device is still running its application; asking it again to enter its "
                "boot loader.\r\n");
  else
    std::printf(" Still looking for the device in its boot loader.\r\n");
  std::fflush(stdout);
}

// One round of the search for the device in its boot loader: at its own
// address, over the search range, then at the product's boot address when
// that lies outside the range (a product whose loader answers at 32).
uint8_t FindLoaderOnce(const Context& c) {
  const int product = static_cast<int>(c.product);
  uint8_t found = Upgrade().findBootLoader(c.portName, c.address, c.address, c.modelNumber);
  if (found != kNoDevice) return found;
  const uint8_t low = SearchRangeLow(product);
  const uint8_t high = SearchRangeHigh(product);
  found = Upgrade().findBootLoader(c.portName, low, high, c.modelNumber);
  if (found != kNoDevice) return found;
  const uint8_t boot = BootAddress(product);
  if (boot >= low && boot <= high) return kNoDevice;
  return Upgrade().findBootLoader(c.portName, boot, boot, c.modelNumber);
}

S StepFindLoader(Context& c) {
  const uint8_t found = FindLoaderOnce(c);
  if (found == kNoDevice) {
    if (c.loaderSearchLimitMs != 0 &&
        Upgrade().now() - c.loaderSearchSince >= c.loaderSearchLimitMs) {
      c.resultCode.store(PROGRAMMING_LOADER_NOT_FOUND, std::memory_order_release);
      return S::FINISH_END;
    }
    // The entry request carries no reply: when it was lost the device still
    // runs its application at its own address and no round of this search
    // would ever find it. Ask it again.
    const bool stillRunning = Upgrade().pingDevice(c.portName, c.address) == kPingRunning;
    NoteLongSearch(c, stillRunning);
    if (stillRunning && Upgrade().postRequest(c.portName, c.address, kEnterLoaderRequest,
                                              sizeof kEnterLoaderRequest, 0, nullptr) == 0)
      Upgrade().pause(kEnterLoaderPauseMs);
    return S::FIND_LOADER;
  }
  c.address = found;
  return S::SEND_EC;
}

S StepSendEc(Context& c) { return PostWithReply(c, S::SEND_EC, kEraseRequest, sizeof kEraseRequest); }

S StepSendEe(Context& c) {
  Upgrade().pause(kLoaderPauseMs);
  // The chunks go where EE goes; nothing of the last transfer is in flight
  // (every chunk was completed before the state left TRANSFER, or the port
  // was closed).
  SetTransferTarget(c.portName, c.address);
  c.waitingForReply.store(1, std::memory_order_relaxed);
  const int product = static_cast<int>(c.product);
  // The counters are reset before the post so that a reply racing ahead of
  // this step never meets the last transfer's figures.
  ResetTransfer(product, PackageChunkCount(product));
  if (Upgrade().postRequest(c.portName, c.address, kReadyRequest, sizeof kReadyRequest, 1,
                            OnFlashReply) != 0)
    c.waitingForReply.store(0, std::memory_order_relaxed);
  return S::SEND_EE;
}

S StepTransfer(Context&) { return SendNextChunk(); }

S StepTransferDone(Context&) {
  Upgrade().pause(kLoaderPauseMs);
  return S::SEND_EF;
}

S StepSendEf(Context& c) {
  const uint32_t rounds = c.loaderRounds.load(std::memory_order_relaxed);
  if (rounds > 0) {
    const uint32_t now = Upgrade().now();
    if (!c.loaderStaying) {
      c.loaderStaying = true;
      c.loaderStaySince = now;
    }
    if (now - c.loaderStaySince >= kLoaderStayLimitMs) {
      // The loader keeps answering after EF: the new image does not start.
      // The device is left in its loader, where it can be programmed again.
      c.resultCode.store(PROGRAMMING_STAYS_IN_LOADER, std::memory_order_release);
      return S::FINISH_END;
    }
    // A loader that is still busy is asked again at a steady pace, not as
    // fast as the bus allows.
    if (now - c.lastExitAt < kExitAgainMs) Upgrade().wait(kExitAgainMs - (now - c.lastExitAt));
  }
  if (rounds > 0 && (c.loaderNotices & kNoticeStillInLoader) == 0) {
    c.loaderNotices |= kNoticeStillInLoader;
    std::printf(" The device is still in its boot loader; asking it again to start the new "
                "firmware.\r\n");
    std::fflush(stdout);
  }
  c.lastExitAt = Upgrade().now();
  return PostWithReply(c, S::SEND_EF, kExitLoaderRequest, sizeof kExitLoaderRequest);
}

S StepCheckRunning(Context& c) {
  return PostWithReply(c, S::CHECK_RUNNING, kPingRequest, sizeof kPingRequest);
}

S StepPostFlash(Context& c) {
  if (PostFlashEnabled(static_cast<int>(c.product)) == 0) return S::FINISH_END;
  if (CheckAddress16(c.portName, c.address, c.product) == kAddress16Occupied) {
    // Nobody can move the device at address 1: the new firmware runs, the
    // final write is not made, and the settings stay in their file for the
    // run that finishes the upgrade.
    c.resultCode.store(PROGRAMMING_FINAL_WRITE_BLOCKED, std::memory_order_release);
    return S::FINISH_END;
  }
  return PostWithReply(c, S::POST_FLASH, kFinalWriteRequest, sizeof kFinalWriteRequest);
}

S StepFinish(Context&) { return S::IDLE; }

// Said in the step that also releases "FLESem", so that the line is out
// before the progress screen prints its verdict.
S StepFinishEnd(Context& c) {
  if (c.resultCode.load(std::memory_order_relaxed) == PROGRAMMING_STAYS_IN_LOADER) {
    std::printf(" The device stays in its boot loader: the new firmware did not start and the "
                "upgrade did not take. The device can be programmed again.\r\n");
    std::fflush(stdout);
  }
  return S::IDLE;
}

// Where the device is while the worker is in a state: a state that talks to
// it must know that first. From the loader's answer in FIND_LOADER until the
// new firmware answers, it sits in its boot loader where it was found.
enum class DeviceAt : uint8_t { NOT_ASKED, ITS_ADDRESS, LOADER };

struct StepRow {
  S (*step)(Context&);  // null: the number is not a state, and a step does nothing
  bool endsJob;         // "FLESem" is released once the next state is published
  DeviceAt device;
};

// Indexed by the state's number.
constexpr StepRow kSteps[] = {
    {StepIdle, false, DeviceAt::NOT_ASKED},                 // 0 IDLE
    {StepScan, true, DeviceAt::NOT_ASKED},                  // 1 SCAN
    {StepOpenPort, false, DeviceAt::NOT_ASKED},             // 2 OPEN_PORT
    {StepEnterLoader, false, DeviceAt::ITS_ADDRESS},        // 3 ENTER_LOADER
    {StepFindLoader, false, DeviceAt::ITS_ADDRESS},         // 4 FIND_LOADER
    {StepSendEc, false, DeviceAt::LOADER},                  // 5 SEND_EC
    {StepSendEe, false, DeviceAt::LOADER},                  // 6 SEND_EE
    {StepTransfer, false, DeviceAt::LOADER},                // 7 TRANSFER
    {StepTransferDone, false, DeviceAt::LOADER},            // 8 TRANSFER_DONE
    {nullptr, false, DeviceAt::NOT_ASKED},                   // 9
    {nullptr, false, DeviceAt::NOT_ASKED},                   // 10
    {StepSendEf, false, DeviceAt::LOADER},                  // 11 SEND_EF
    {StepCheckRunning, false, DeviceAt::LOADER},            // 12 CHECK_RUNNING
    {StepPostFlash, false, DeviceAt::ITS_ADDRESS},          // 13 POST_FLASH
    {StepFinish, true, DeviceAt::NOT_ASKED},                // 14 FINISH
    {nullptr, false, DeviceAt::NOT_ASKED},                   // 15
    {StepFinishEnd, true, DeviceAt::NOT_ASKED},             // 16 FINISH_END
};
static_assert(sizeof kSteps / sizeof kSteps[0] == kProgrammingStateCount,
              "one row per state number");
static_assert(static_cast<int>(S::FINISH_END) == kProgrammingStateCount - 1,
              "the last state has the last row");

DeviceAt DeviceIn(S state) { return kSteps[static_cast<size_t>(state)].device; }

// The device was found running its application. After EF that means EF
// was carried out and only its reply was lost: the job goes on as after the
// reply, not with EF sent again to a loader that is gone.
S FoundRunning(Context& c, S state) {
  c.deviceLost.store(0, std::memory_order_relaxed);
  if (state != S::SEND_EF) return state;
  c.checkErrorCount.store(0, std::memory_order_relaxed);
  return S::CHECK_RUNNING;
}

// Looks for the device before the state's request goes again; the state to
// go on with.
S RecoverLostDevice(Context& c, S state) {
  // Once EF may have been carried out the device runs at its own address
  // again, which may lie outside the search range (a device at bus address
  // 9): look there too, and take only the device itself, not another one
  // that answers there.
  const bool mayRun = state == S::SEND_EF || state == S::CHECK_RUNNING || state == S::POST_FLASH;
  const bool atOwnAddress = mayRun && c.record != nullptr && c.record->address != c.address;
  // Right after EF the device restarts, into its new firmware or back into
  // its loader when the image does not start, and an exchange then is lost:
  // give it a restart's time before the search.
  const int looks = state == S::SEND_EF || state == S::CHECK_RUNNING ? kRestartLooks : 1;
  for (int look = 0; look < looks; ++look) {
    if (look > 0) Upgrade().pause(kEnterLoaderPauseMs);
    // A device in its boot loader is not found by its identity; one lost
    // exchange there must not cost a minute's search: look where it was.
    int ping = kPingNotAsked;
    if (DeviceIn(state) == DeviceAt::LOADER) {
      ping = Upgrade().pingDevice(c.portName, c.address);
      if (ping == kPingLoader) {
        c.deviceLost.store(0, std::memory_order_relaxed);
        return state;
      }
    }
    if (atOwnAddress &&
        Upgrade().findDeviceByIdentity(c.portName, c.record->address, c.record->address,
                                       c.record->modelNumber,
                                       c.record->serialNumber) == c.record->address) {
      c.address = c.record->address;
      return FoundRunning(c, state);
    }
    // Something runs at the loader address: the search tells whether it is
    // the device.
    if (ping == kPingRunning) break;
  }
  const int product = static_cast<int>(c.product);
  if (mayRun && c.record != nullptr && c.record->serialNumber == 0 &&
      Upgrade().findAppeared != nullptr) {
    // Its loader never said who it is: it is the device that appeared.
    const uint8_t appeared = Upgrade().findAppeared(c.portName, c.appearFirst, c.appearLast,
                                                    c.product, c.knownSerials, c.knownCount);
    if (appeared == kNoDevice) return state;
    c.record->address = appeared;
    c.address = appeared;
    return FoundRunning(c, state);
  }
  const char* model = c.record != nullptr ? c.record->modelNumber : c.modelNumber;
  const uint32_t serial = c.record != nullptr ? c.record->serialNumber : 0;
  const uint8_t found = Upgrade().recoverDevice(c.portName, SearchRangeLow(product),
                                                SearchRangeHigh(product), c.product, model, serial);
  if (found == kNoDevice) return state;  // the request goes again to the old address
  if (c.record != nullptr) c.record->address = found;
  c.address = found;
  // The identity search finds only a running device.
  return FoundRunning(c, state);
}

// The state a completion leads to from `state`.
S NextAfterReply(Context& c, S state, const uint8_t* reply, uint16_t length, uint8_t code) {
  if (code != UPCALL_DATA || reply == nullptr) {
    switch (state) {
      case S::POST_FLASH:
        return S::FINISH_END;
      case S::CHECK_RUNNING: {
        // Silence after EF is a restart until it has lasted longer than any
        // restart and a whole search for the device.
        const uint32_t now = Upgrade().now();
        if (c.checkErrorCount.fetch_add(1, std::memory_order_relaxed) == 0)
          c.lostSince.store(now, std::memory_order_relaxed);
        else if (now - c.lostSince.load(std::memory_order_relaxed) >= kLostAfterExitLimitMs) {
          c.resultCode.store(PROGRAMMING_LOST_AFTER_EXIT, std::memory_order_release);
          return S::FINISH_END;
        }
        c.deviceLost.store(1, std::memory_order_relaxed);
        return state;
      }
      case S::SEND_EC:
        return S::SEND_EE;  // a silent erase is taken as done
      default:
        c.deviceLost.store(1, std::memory_order_relaxed);
        return state;
    }
  }
  const int answer = length >= 2 ? reply[1] : -1;
  switch (state) {
    case S::SEND_EC:
      return answer == kReplyEraseAccepted ? S::SEND_EE : state;
    case S::SEND_EE:
      return answer == kReplyReady ? S::TRANSFER : S::SEND_EC;
    case S::SEND_EF:
      c.checkErrorCount.store(0, std::memory_order_relaxed);
      return S::CHECK_RUNNING;
    case S::CHECK_RUNNING:
      // Only a ping's own answer tells where the device is: a late answer to
      // EF (01 EF) that ended this wait would otherwise pass for a device
      // running its new firmware. The ping goes again.
      if (answer != kPingRequest[1]) return state;
      if (length >= 4 && reply[3] == service::kBootLoaderMark) {
        c.loaderRounds.fetch_add(1, std::memory_order_relaxed);
        return S::SEND_EF;
      }
      return S::POST_FLASH;
    case S::POST_FLASH:
      return answer == kWriteMemberCode ? S::FINISH_END : state;
    default:
      return state;
  }
}

}  // namespace

const char* ProgrammingStateName(ProgrammingState state) {
  switch (state) {
    case S::IDLE: return "IDLE";
    case S::SCAN: return "SCAN";
    case S::OPEN_PORT: return "OPEN_PORT";
    case S::ENTER_LOADER: return "ENTER_LOADER";
    case S::FIND_LOADER: return "FIND_LOADER";
    case S::SEND_EC: return "SEND_EC";
    case S::SEND_EE: return "SEND_EE";
    case S::TRANSFER: return "TRANSFER";
    case S::TRANSFER_DONE: return "TRANSFER_DONE";
    case S::SEND_EF: return "SEND_EF";
    case S::CHECK_RUNNING: return "CHECK_RUNNING";
    case S::POST_FLASH: return "POST_FLASH";
    case S::FINISH: return "FINISH";
    case S::FINISH_END: return "FINISH_END";
  }
  return "?";
}

void InitProgrammingWorker() {
  // Created once: a second create of a named semaphore would share the
  // first one's counts anyway.
  if (fleSemaphore == nullptr) fleSemaphore = platform::SemaphoreCreate(0, 1, "FLESem");
  if (resSemaphore == nullptr) resSemaphore = platform::SemaphoreCreate(0, 1, "ResSem");
  if (progSemaphore == nullptr)
    progSemaphore = platform::SemaphoreCreate(kChunkWindow, kChunkWindow, "ProgSem");
  Context& c = programmingWorker;
  c.resultCode.store(PROGRAMMING_OK, std::memory_order_relaxed);
  c.waitingForReply.store(0, std::memory_order_relaxed);
  c.deviceLost.store(0, std::memory_order_relaxed);
  c.checkErrorCount.store(0, std::memory_order_relaxed);
  c.loaderRounds.store(0, std::memory_order_relaxed);
  c.lostSince.store(0, std::memory_order_relaxed);
  c.loaderStaying = false;
  c.loaderStaySince = 0;
  c.lastExitAt = 0;
  c.loaderSearchLimitMs = 0;
  c.stallLimitMs = 0;
  c.knownCount = 0;
  c.appearFirst = c.appearLast = 0;
  c.progressAt = 0;
  c.progressAcked = 0;
  c.stalledIn.store(S::IDLE, std::memory_order_relaxed);
  c.scanFirst = 0;
  c.scanLast = 0;
  c.scanCount = 0;
  c.loaderSearchSince = 0;
  c.loaderNotices = 0;
  c.record = nullptr;
  transfer.halted.store(0, std::memory_order_relaxed);
  ResetTransfer(0, 0);
  c.state.store(S::IDLE, std::memory_order_release);
}

namespace {

// The watchdog of an unattended job, from the loader's first answer on:
// the loader search and the wait for the new firmware have bounds of their
// own (loaderSearchLimitMs, kLostAfterExitLimitMs, kLoaderStayLimitMs).
// The limit is the console's until the job starts: it is read only in the
// job's own states, after the start has published it.
bool StalledTooLong(const Context& c, S state, uint32_t now) {
  switch (state) {
    case S::SEND_EC:
    case S::SEND_EE:
    case S::TRANSFER:
    case S::TRANSFER_DONE:
    case S::SEND_EF:
    case S::POST_FLASH: return c.stallLimitMs != 0 && now - c.progressAt >= c.stallLimitMs;
    default: return false;
  }
}

}  // namespace

void ProgrammingStep() {
  Context& c = programmingWorker;
  if (transfer.halted.load(std::memory_order_acquire) != 0) {
    // The device reported a programming error: nothing more is done until
    // the user ends the program.
    platform::SleepMs(kHaltedWaitMs);
    return;
  }
  if (c.waitingForReply.load(std::memory_order_relaxed) != 0) {
    platform::SemaphoreWait(resSemaphore, platform::kInfinite);
    c.waitingForReply.store(0, std::memory_order_relaxed);
  }
  S state = c.state.load(std::memory_order_acquire);
  const int index = static_cast<int>(state);
  if (index >= kProgrammingStateCount || kSteps[index].step == nullptr) return;
  if (c.deviceLost.load(std::memory_order_acquire) != 0 && DeviceIn(state) != DeviceAt::NOT_ASKED) {
    // No request is out here: the state is the worker's to change.
    const S resumed = RecoverLostDevice(c, state);
    if (resumed != state) {
      c.state.store(resumed, std::memory_order_release);
      state = resumed;
    }
  }
  std::atomic<uint32_t>& entered = c.enteredAt[static_cast<size_t>(state)];
  // Progress is judged on the engine's clock, the phases' times on the
  // platform's.
  const uint32_t clock = Upgrade().now();
  const uint32_t acked = transfer.chunksAcked.load(std::memory_order_relaxed);
  if (entered.load(std::memory_order_relaxed) == 0 || acked != c.progressAcked) {
    c.progressAt = clock;
    c.progressAcked = acked;
  }
  if (entered.load(std::memory_order_relaxed) == 0) {
    const uint32_t now = platform::MonotonicMs();
    entered.store(now != 0 ? now : 1, std::memory_order_relaxed);
  }
  if (StalledTooLong(c, state, clock)) {
    // Unattended, a device that stops answering in its loader (or answers
    // without the job getting anywhere) is given up within a bound; it
    // keeps its journal entry and is finished by the next run.
    c.stalledIn.store(state, std::memory_order_relaxed);
    c.resultCode.store(PROGRAMMING_NO_PROGRESS, std::memory_order_release);
    c.state.compare_exchange_strong(state, S::FINISH_END, std::memory_order_acq_rel);
    return;
  }
  const StepRow& row = kSteps[static_cast<size_t>(state)];
  const S next = row.step(c);
  // A completion may have chosen the state meanwhile; only a state this step
  // still owns is replaced.
  if (next != state) c.state.compare_exchange_strong(state, next, std::memory_order_acq_rel);
  if (row.endsJob) {
    // A job that did not see its device run may have left it in its loader.
    service::PortLoaderEnds(
        c.portName, ProgrammingMayLeaveInLoader(c.resultCode.load(std::memory_order_acquire)));
    platform::SemaphoreRelease(fleSemaphore);
  }
}

void ProgrammingWorker(void*) {
  for (;;) {
    ProgrammingStep();
    platform::SleepMs(kWorkerPollMs);
  }
}

int RequestBusScan(const char* portName, uint8_t first, uint8_t last) {
  Context& c = programmingWorker;
  c.scanCount = 0;
  std::snprintf(c.portName, sizeof c.portName, "%s", portName);
  c.scanFirst = first;
  c.scanLast = last;
  c.deviceLost.store(0, std::memory_order_relaxed);
  c.state.store(S::SCAN, std::memory_order_release);
  return 1;
}

uint8_t CopyScanResults(service::DeviceRecord* destination) {
  const Context& c = programmingWorker;
  const uint16_t count = c.scanCount <= kScanCapacity ? c.scanCount : kScanCapacity;
  for (uint16_t i = 0; i < count; ++i) destination[i] = c.scanResults[i];
  return static_cast<uint8_t>(count);
}

int StartProgramming(service::DeviceRecord& record) {
  Context& c = programmingWorker;
  c.record = &record;
  std::snprintf(c.portName, sizeof c.portName, "%s", record.portName);
  c.address = record.address;
  c.product = record.hardwareId;
  std::memcpy(c.modelNumber, record.modelNumber, sizeof c.modelNumber);
  c.modelNumber[sizeof c.modelNumber - 1] = '\0';
  c.resultCode.store(PROGRAMMING_OK, std::memory_order_relaxed);
  // A job starts with nothing left over from the one before: no lost
  // device to look for, no failed pings or loader answers counted.
  c.deviceLost.store(0, std::memory_order_relaxed);
  c.checkErrorCount.store(0, std::memory_order_relaxed);
  c.loaderRounds.store(0, std::memory_order_relaxed);
  c.lostSince.store(0, std::memory_order_relaxed);
  c.loaderStaying = false;
  c.loaderStaySince = 0;
  c.lastExitAt = 0;
  for (std::atomic<uint32_t>& at : c.enteredAt) at.store(0, std::memory_order_relaxed);
  c.state.store(S::OPEN_PORT, std::memory_order_release);
  return 1;
}

int WaitProgrammingWorker(uint32_t timeoutMs) {
  if (platform::SemaphoreWait(fleSemaphore, timeoutMs) != platform::WAIT_SIGNALED)
    return PROGRAMMING_RUNNING;
  return programmingWorker.resultCode.load(std::memory_order_acquire);
}

int OnFlashReply(const char*, int, const uint8_t* reply, uint8_t, uint16_t replyLength,
                 uint8_t code) {
  Context& c = programmingWorker;
  if (transfer.halted.load(std::memory_order_acquire) == 0) {
    const S state = c.state.load(std::memory_order_acquire);
    const S next = NextAfterReply(c, state, reply, replyLength, code);
    c.state.store(next, std::memory_order_release);
  }
  platform::SemaphoreRelease(resSemaphore);
  return 1;
}

int CheckAddress16(const char* portName, uint8_t address, uint32_t product) {
  bool exempt = false;
  for (uint32_t p : kNoAddress16Prompt) exempt |= product == p;
  int asked = 0;
  for (;;) {
    service::MemberValue value;
    if (Upgrade().readMember(portName, kAddress16, 1, 1, 1, value) != 0) break;
    if (address <= kAddress16 || exempt) break;
    const PromptConsole& console = Prompt();
    const platform::ConsolePosition noted = console.getCursor();
    console.setCursor({0, static_cast<int16_t>(noted.row + 2)});
    std::printf("\n Please move the device at address 1 to an unused address. \n");
    std::printf(" If there are no empty slots 1-16, please remove the device at address 1.\n"
                " Press any key to continue.\n");
    ++asked;
    if (console.waitForKey() == kNobodyAtTheKeys) return kAddress16Occupied;
    for (int16_t row = noted.row; row < noted.row + 7; ++row) console.clearLine(row);
    console.setCursor(noted);
  }
  return asked;
}
