#include "app/unattended/bus_schedule.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/device_list.h"
#include "app/screen_state.h"
#include "app/settings_screens.h"
#include "app/unattended/bus_run.h"
#include "app/unattended/zone_record.h"
#include "app/upgrade_journal.h"
#include "app/zone_screens.h"
#include "app/zone_state.h"
#include "package/eligibility.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/transport.h"
#include "upgrade/programming_worker.h"
#include "upgrade/relocation.h"

using service::DeviceRecord;

namespace {

// A zone under way, with its own state while another zone's step runs.
struct ZoneLane {
  bool used;
  int index;            // its device: eligibleDevices[index]
  int state;            // the zone's next screen state
  bool resumed;         // its device had an open journal entry when the zone began
  uint8_t runningAt;    // after its programming: where the device answered running
  bool moveTried;       // it came back on the boot address and was moved home (or tried)
  ZoneOutcome outcome;
  ZoneRecordState record;
};

// Before the loader, in it, after it: one zone of each at most.
constexpr int kLanes = 3;
ZoneLane lanes[kLanes];
int nextIndex = 0;      // the next device of the line-up to begin
bool stopping = false;  // a zone left its device in its loader: no zone begins

enum Stage { BEFORE, PROGRAMMING, AFTER };

Stage StageOf(int state) {
  if (state == PROGRAM_PROGRESS) return PROGRAMMING;
  if (state == RECONNECT || state == SETTINGS_RESTORE || state == ZONE_FINISH) return AFTER;
  return BEFORE;
}

ZoneLane* Find(bool (*matches)(const ZoneLane&)) {
  for (ZoneLane& lane : lanes)
    if (lane.used && matches(lane)) return &lane;
  return nullptr;
}

ZoneLane* InProgramming() {
  return Find([](const ZoneLane& l) { return StageOf(l.state) == PROGRAMMING; });
}

bool OthersUnderWay(const ZoneLane& self) {
  for (const ZoneLane& lane : lanes)
    if (lane.used && &lane != &self) return true;
  return false;
}

// Puts the lane's zone in place of the zone's state, or takes it out again.
void Place(ZoneLane& lane) {
  selectedIndex = lane.index;
  lastZoneOutcome = lane.outcome;
  SwapZoneRecord(&lane.record);
  const ZoneLane* programming = InProgramming();
  zonesBeside = {OthersUnderWay(lane), programming != nullptr && programming != &lane, true};
}
void Park(ZoneLane& lane) {
  lane.outcome = lastZoneOutcome;
  SwapZoneRecord(&lane.record);
  zonesBeside = {false, false, false};
}

int RunScreen(int state) {
  switch (state) {
    case ZONE_START: return ZoneStartScreen();
    case SETTINGS_BACKUP: return SettingsBackupScreen();
    case PROGRAM_START: return ProgramStartScreen();
    case PROGRAM_PROGRESS: return ProgramProgressScreen();
    case RECONNECT: return ReconnectScreen();
    case SETTINGS_RESTORE: return SettingsRestoreScreen();
    case ZONE_FINISH: return ZoneFinishScreen();
    default: return ABORT;
  }
}

// The device in its loader, whose progress a thread of its own says every
// half second: the main thread may be busy with another zone's step for
// half a minute (a restore, a settle), and its transfer goes on meanwhile.
std::mutex shownLock;
int shownIndex = -1;  // eligibleDevices' index, -1: none in its loader
uint8_t shownHome = 0;
std::atomic<bool> showing{false};

void ShowProgrammingEvery(void*) {
  while (showing.load(std::memory_order_acquire)) {
    platform::SleepMs(500);
    const std::lock_guard<std::mutex> hold(shownLock);
    if (shownIndex < 0) continue;
    int phase = 0, percent = 0;
    ProgrammingPhaseNow(&phase, &percent);
    if (phase != PHASE_NONE) BusRunProgress(shownIndex, shownHome, phase, percent);
  }
}

void NoteProgramming(const ZoneLane& lane) {
  const std::lock_guard<std::mutex> hold(shownLock);
  if (lane.used && lane.state == PROGRAM_PROGRESS) {
    shownIndex = lane.index;
    shownHome = lane.record.home;
  } else if (shownIndex == lane.index) {
    shownIndex = -1;
  }
}

// The device of the lane's zone has left its loader and answered at
// `address`: the zones after it must know, before its own reconnect.
void RunsAgain(ZoneLane& lane, uint8_t address) {
  DeviceRecord& d = eligibleDevices[lane.index];
  lane.runningAt = address;
  d.address = address;
  NoteDeviceRuns(d);
}

// One step of the lane's zone. A step that returns to the zone header, or
// ends the loop, has ended the zone: its record goes to the bus's status.
void RunStep(ZoneLane& lane) {
  Place(lane);
  const int next = RunScreen(lane.state);
  std::fflush(stdout);
  const bool ended = next == ZONE_START || next == DONE || next == ABORT;
  // The job has ended: where it left the device, for the next device's
  // boot address.
  if (lane.state == PROGRAM_PROGRESS && next == RECONNECT && lastZoneOutcome.programmed)
    RunsAgain(lane, programmingWorker.address);
  if (ended) {
    if (ZoneLeftDeviceInLoader() || next != ZONE_START) stopping = true;
    EndZoneRecord();
  }
  Park(lane);
  lane.state = next;
  if (ended) lane.used = false;
  NoteProgramming(lane);
}

// Where the device of a zone after its programming is now: where the job
// left it until the reconnect has found it.
uint8_t AddressAfter(const ZoneLane& lane) {
  return lane.state == RECONNECT ? lane.runningAt : eligibleDevices[lane.index].address;
}

// Whether the zone backed up and waiting may send its device into the
// loader now.
bool MayEnterLoader(const ZoneLane& waiting) {
  if (InProgramming() != nullptr) return false;
  const uint8_t boot = BootAddress(static_cast<int>(eligibleDevices[waiting.index].hardwareId));
  bool after = false;
  for (const ZoneLane& lane : lanes) {
    if (!lane.used || StageOf(lane.state) != AFTER) continue;
    after = true;
    // Not running its new firmware: its device may still answer from its
    // loader, which the next one would meet at the boot address.
    if (!lane.outcome.programmed) return false;
    if (AddressAfter(lane) == boot) return false;
  }
  // A neighbour moved off another boot address goes home before this
  // device's own is cleared: the bus remembers one moved neighbour.
  uint8_t home = 0, at = 0;
  uint32_t serial = 0;
  if (after && MovedNeighbour(BusOf(eligibleDevices[waiting.index]), &home, &at, &serial) &&
      home != boot)
    return false;
  return true;
}

// A device that came back on the boot address (its factory address, its
// settings not yet back) would meet the next device's loader there: it goes
// home first, which its restore writes again later. Tried once; when it
// fails, the next device waits for the restore to bring it home.
void ClearBootAddressFor(const ZoneLane& waiting) {
  const uint8_t boot = BootAddress(static_cast<int>(eligibleDevices[waiting.index].hardwareId));
  for (ZoneLane& lane : lanes) {
    if (!lane.used || lane.state != RECONNECT || lane.moveTried || !lane.outcome.programmed ||
        lane.runningAt != boot)
      continue;
    lane.moveTried = true;
    const uint8_t home = lane.record.home;
    DeviceRecord& d = eligibleDevices[lane.index];
    if (home == 0 || home == boot || d.serialNumber == 0 || d.bootMode == 1) continue;
    if (FindDeviceByIdentity(d.portName, boot, boot, d.modelNumber, d.serialNumber) != boot)
      continue;
    if (ChangeDeviceAddress(d, boot, home)) RunsAgain(lane, home);
  }
}

// The bus's run ends at a device left in its loader: a zone that has backed
// up its device and not yet touched it gives it back as it was, its copy of
// the settings and its journal entry gone, and is reported as not tried.
void GiveBack(ZoneLane& lane) {
  Place(lane);
  const DeviceRecord& d = eligibleDevices[lane.index];
  UpgradeJournalEntry entry;
  if (!lane.resumed && InterruptedUpgradeOf(d, &entry) == 1 && entry.phase == JOURNAL_BACKED_UP) {
    ClearUpgradeJournal(entry);
    if (ZoneSettingsFileName()[0] != '\0') std::remove(ZoneSettingsFileName());
  }
  const uint8_t home = ZoneRecordHome();
  Park(lane);
  lane.used = false;
  RecordDeviceNotTried(d, home,
                       "not tried: the bus's run ended at an earlier device, which is still in "
                       "its boot loader");
}

// Begins the zone of the next device and backs it up.
void BeginNext() {
  ZoneLane* lane = nullptr;
  for (ZoneLane& l : lanes)
    if (!l.used) lane = &l;
  if (lane == nullptr) return;
  *lane = {};
  lane->used = true;
  lane->index = nextIndex++;
  lane->state = ZONE_START;
  lane->resumed = InterruptedUpgradeOf(eligibleDevices[lane->index], nullptr) == 1;
  RunStep(*lane);
  if (lane->used && lane->state == SETTINGS_BACKUP) RunStep(*lane);
  if (lane->used && lane->state == PROGRAM_START) {
    // Its time from here is the wait for the loader, not its backup's.
    Place(*lane);
    ZonePhaseBegins(PHASE_WAITING);
    ShowPhase(PHASE_WAITING, 0);
    Park(*lane);
  }
}

}  // namespace

void RunBusSchedule() {
  LinkBusRecords();
  for (ZoneLane& lane : lanes) lane = {};
  nextIndex = 0;
  stopping = false;
  shownIndex = -1;
  showing.store(true, std::memory_order_release);
  platform::Thread* shower = platform::ThreadStart(ShowProgrammingEvery, nullptr);
  for (;;) {
    // The device in its loader is looked after first; its step returns
    // within half a second.
    ZoneLane* programming = InProgramming();
    if (programming != nullptr) RunStep(*programming);
    // The next device enters its loader as soon as the one before it runs
    // off its boot address; that one is found and restored beside it.
    ZoneLane* waiting = Find([](const ZoneLane& x) { return x.state == PROGRAM_START; });
    if (waiting != nullptr && stopping) {
      GiveBack(*waiting);
      continue;
    }
    if (waiting != nullptr && InProgramming() == nullptr) ClearBootAddressFor(*waiting);
    if (waiting != nullptr && MayEnterLoader(*waiting)) {
      RunStep(*waiting);
      continue;
    }
    if (ZoneLane* l = Find([](const ZoneLane& x) { return x.state == RECONNECT; })) {
      RunStep(*l);
      continue;
    }
    if (ZoneLane* l = Find([](const ZoneLane& x) { return StageOf(x.state) == AFTER; })) {
      RunStep(*l);
      continue;
    }
    if (waiting == nullptr && !stopping && nextIndex < eligibleCount) {
      BeginNext();
      continue;
    }
    if (InProgramming() == nullptr && Find([](const ZoneLane&) { return true; }) == nullptr) break;
    if (InProgramming() == nullptr) platform::SleepMs(10);
  }
  showing.store(false, std::memory_order_release);
  if (shower != nullptr) platform::ThreadJoin(shower);
  // Every zone has ended. A neighbour still away goes home, unless a device
  // waits in its loader where it would land.
  uint8_t home = 0, at = 0;
  uint32_t serial = 0;
  if (!stopping && eligibleCount > 0 &&
      MovedNeighbour(BusOf(eligibleDevices[0]), &home, &at, &serial)) {
    service::OpenBusPort(eligibleDevices[0].portName);
    if (!RestoreMovedDevice(BusOf(eligibleDevices[0])))
      std::printf("The device at address %d could not be moved back to address %d.\r\n",
                  UserAddress(at), UserAddress(home));
    service::CloseBusPort(eligibleDevices[0].portName);
  }
  // The rest of the line-up was never begun.
  selectedIndex = nextIndex;
}
