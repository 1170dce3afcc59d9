#include "app/zone_screens.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "app/unattended/bus_run.h"
#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/options.h"
#include "app/screen_state.h"
#include "app/upgrade_journal.h"
#include "app/unattended/zone_record.h"
#include "app/zone_state.h"
#include "platform/store.h"
#include "backup/backup_worker.h"
#include "package/eligibility.h"
#include "package/package.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"
#include "upgrade/relocation.h"

using service::DeviceRecord;

ConsolePosition progressCursor = {0, 0};

namespace {

constexpr uint8_t kClosingService = 0xEF;

// Written before the device is sent into its loader: who it is, where its
// settings are, where its home is, which neighbour is away for it and which
// devices run beside it on its bus. A device that an earlier run left in its
// loader keeps that run's entry, and its neighbour, moved then, goes back in
// the bus's record to be moved home at this zone's end. False when the entry
// is not on the disk: then the device must not leave its application.
bool JournalBeforeTheLoader(DeviceRecord& device) {
  BusRecord& bus = BusOf(device);
  // The entry the backup wrote names the device already; without a backup
  // (switched off, or a device in its loader) this is the first.
  UpgradeJournalEntry entry = {};
  const bool resumed = InterruptedUpgradeOf(device, &entry) == 1;
  if (!resumed) {
    entry = {};
    entry.device = device;
    NoteJournalBus(entry, discoveredDevices, discoveredCount);
  }
  uint8_t home = 0, at = 0;
  uint32_t serial = 0;
  if (!MovedNeighbour(bus, &home, &at, &serial) && resumed && entry.neighbourHome != 0) {
    for (int i = 0; i < bus.count; ++i) {
      DeviceRecord& other = *bus.rows[i];
      if (other.address == entry.neighbourAt && other.serialNumber == entry.neighbourSerial &&
          other.bootMode == 0 && &other != &device) {
        RememberMovedNeighbour(bus, &other, entry.neighbourHome);
        break;
      }
    }
  }
  if (MovedNeighbour(bus, &home, &at, &serial)) {
    entry.neighbourHome = home;
    entry.neighbourAt = at;
    entry.neighbourSerial = serial;
  }
  entry.phase = JOURNAL_PROGRAMMING;
  // A device without an identity is journalled as its port's: that entry is
  // this zone's alone.
  if (entry.device.serialNumber == 0) bus.unknownZone = selectedIndex;
  return WriteUpgradeJournal(entry) == 1;
}

// The entry of a device programmed from its loader without an identity: it
// holds only the neighbour moved for it. Cleared by its own zone only: for
// any other zone it may be another device's, in its loader, and the only
// record of the neighbour moved for it.
void ClearUnknownDeviceEntry(DeviceRecord& device) {
  BusRecord& bus = BusOf(device);
  if (bus.unknownZone != selectedIndex) return;
  bus.unknownZone = -1;
  UpgradeJournalEntry unknown = {};
  unknown.device.serialNumber = 0;
  std::snprintf(unknown.device.portName, sizeof unknown.device.portName, "%s", device.portName);
  ClearUpgradeJournal(unknown);
}

// The line of a zone that could not write its journal entry, with the reason.
char journalFailure[kZoneLineSize];

const char* JournalFailureLine() {
  char store[160];
  if (platform::StoreLocation(store, sizeof store) != platform::kStoreOk)
    std::snprintf(store, sizeof store, "%s", "(no place for it is known)");
  std::snprintf(journalFailure, sizeof journalFailure,
                "not programmed: the upgrade journal cannot be written (the device store %.100s "
                "is busy or cannot be written)",
                store);
  return journalFailure;
}

}  // namespace

void BuildConfirmationCode(const DeviceRecord& device, uint8_t code[4]) {
  const FirmwarePackage* package = FindPackage(static_cast<int>(device.hardwareId));
  if (!package) {
    code[0] = code[1] = code[2] = code[3] = 0;
    return;
  }
  code[0] = package->release;
  code[1] = package->prototype;
  code[2] = static_cast<uint8_t>(package->build >> 8);
  code[3] = static_cast<uint8_t>(package->build & 0xFF);
}

namespace {

// The phase of the zone that the programming worker's state is in, for the
// progress of an unattended run.
int PhaseOfWorker(ProgrammingState state) {
  switch (state) {
    case ProgrammingState::SEND_EC:
    case ProgrammingState::SEND_EE:
    case ProgrammingState::TRANSFER: return PHASE_TRANSFER;
    case ProgrammingState::TRANSFER_DONE:
    case ProgrammingState::SEND_EF:
    case ProgrammingState::CHECK_RUNNING:
    case ProgrammingState::POST_FLASH:
    case ProgrammingState::FINISH_END: return PHASE_RESTART;
    default: return PHASE_LOADER_SEARCH;
  }
}

// What the lines of a file or a pipe said last: the phase, and the tenth of
// the transfer.
int shownPhase = -1, shownTenth = -1;

}  // namespace

void ProgrammingPhaseNow(int* phase, int* percent) {
  const ProgrammingState state = programmingWorker.state.load(std::memory_order_acquire);
  const bool ended = state == ProgrammingState::IDLE || state == ProgrammingState::FINISH ||
                     state == ProgrammingState::FINISH_END;
  *phase = ended ? PHASE_NONE : PhaseOfWorker(state);
  *percent = *phase == PHASE_TRANSFER ? ProgrammingPercent() : 0;
}

namespace {

// The start of a line of the zone's log: the time, and where zones overlap
// and share the log, whose line it is, by the number of its zone's heading.
void PrintLineStart() {
  char clock[32];
  LocalClockNow(clock, sizeof clock);
  if (!zonesBeside.overlapping) {
    std::printf("%s ", clock);
    return;
  }
  const uint8_t home = ZoneRecordHome();
  std::printf("%s zone %d: ", clock, UserAddress(home != 0 ? home : CurrentDevice().address));
}

}  // namespace

void ShowPhase(int phase, int percent) {
  BusRunProgress(selectedIndex, ZoneRecordHome(), phase, percent);
  if (OutputIsTerminal()) return;
  const int tenth = phase == PHASE_TRANSFER ? percent / 10 : -1;
  if (phase == shownPhase && tenth == shownTenth) return;
  shownPhase = phase;
  shownTenth = tenth;
  PrintLineStart();
  if (phase == PHASE_TRANSFER)
    std::printf("%s %d%%\r\n", ZonePhaseName(phase), tenth * 10);
  else
    std::printf("%s\r\n", ZonePhaseName(phase));
}

void NoteDeviceRuns(DeviceRecord& device) {
  // The zone's record is the bus's row: where it is needs no copy. It runs.
  BusRecord& bus = BusOf(device);
  const int row = BusRowOf(bus, &device);
  if (row >= 0 && row == bus.loaderRow) bus.loaderRow = -1;
  if (row >= 0 && row == bus.stuckRow) {
    bus.stuckRow = -1;
    service::PortLoaderLeft(device.portName);
  }
}

namespace {

// The device's job has ended. A device that may still be in its loader
// keeps the boot address taken until it is seen running.
void JobEnded(DeviceRecord& device, bool mayBeInLoader) {
  BusRecord& bus = BusOf(device);
  const int row = BusRowOf(bus, &device);
  if (row >= 0 && row == bus.loaderRow) bus.loaderRow = -1;
  if (mayBeInLoader) bus.stuckRow = row;
}

}  // namespace

int ZoneStartScreen() {
  // The zone before this one has ended, whichever way it went.
  EndZoneRecord();
  if (!BusRunGoesOn()) return DONE;
  if (selectedIndex >= eligibleCount) return DONE;
  // The first zone of a line-up: the line-up was chosen, its records are
  // the buses' rows from now on.
  if (selectedIndex == 0) LinkBusRecords();
  ResetZoneOutcome();
  {
    UpgradeJournalEntry journal;
    const DeviceRecord& d = CurrentDevice();
    const bool interrupted = InterruptedUpgradeOf(d, &journal) == 1;
    BeginZoneRecord(d, interrupted ? journal.device.address : d.address, interrupted);
  }
  std::printf("\r\nZONE: %d\r\n", UserAddress(CurrentDevice().address));
  std::printf("------------\r\n");
  return SETTINGS_BACKUP;
}

int ProgramStartScreen() {
  DeviceRecord& device = CurrentDevice();
  ZonePhaseBegins(PHASE_BOOT_ADDRESS);
  ShowPhase(PHASE_BOOT_ADDRESS, 0);
  // A port that will not open shows up as the worker's result.
  service::OpenBusPort(device.portName);
  BusRecord& bus = BusOf(device);
  if (!ClearBootAddress(bus, device)) {
    // In its loader the device would answer on an address another device
    // still holds: two stations at one address, and a search that never
    // ends. It is left as it is, and the run goes on with the next one.
    std::printf("The device is not programmed: the device at address %d could not be moved out "
                "of its way.\r\n",
                UserAddress(BootAddress(static_cast<int>(device.hardwareId))));
    backupInProgress.store(0, std::memory_order_release);
    if (!zonesBeside.inFlight) service::CloseBusPort(device.portName);
    ++selectedIndex;
    return ZONE_START;
  }
  if (!JournalBeforeTheLoader(device)) {
    // A device sent into its loader with no entry is one the next run cannot
    // tell, nor give its settings back: it stays in its application, and the
    // neighbour goes home, unless another zone's device keeps it away.
    if (!zonesBeside.programming) RestoreMovedDevice(bus);
    // The device keeps its settings; a copy that no entry tracks would only
    // stand in the way of the next run's.
    if (!InterruptedUpgradeOf(device, nullptr) && ZoneSettingsFileName()[0] != '\0')
      std::remove(ZoneSettingsFileName());
    lastZoneOutcome.failure = JournalFailureLine();
    std::printf("The device is %s\r\n", lastZoneOutcome.failure);
    backupInProgress.store(0, std::memory_order_release);
    if (!zonesBeside.inFlight) service::CloseBusPort(device.portName);
    ++selectedIndex;
    return ZONE_START;
  }
  // Unattended, a loader that never answers ends the job, and so does a
  // device that stops getting anywhere in its loader; a person at the
  // screens sees the search go on and says when to stop.
  programmingWorker.loaderSearchLimitMs = UnattendedRun() ? kUnattendedLoaderSearchMs : 0;
  programmingWorker.stallLimitMs = UnattendedRun() ? kUnattendedStallMs : 0;
  // A device whose loader could not say who it is is the one that appears.
  programmingWorker.knownCount = 0;
  for (int i = 0; i < discoveredCount && programmingWorker.knownCount < kScanCapacity; ++i) {
    const DeviceRecord& other = discoveredDevices[i];
    if (other.bootMode == 0 && other.serialNumber != 0 &&
        std::strncmp(other.portName, device.portName, sizeof other.portName) == 0)
      programmingWorker.knownSerials[programmingWorker.knownCount++] = other.serialNumber;
  }
  programmingWorker.appearFirst = kDiscoveryFirst;
  programmingWorker.appearLast = kDiscoveryLast;
  // One device of a bus is in its loader at a time.
  assert(bus.loaderRow < 0);
  AddBusRow(bus, &device, device.address);
  bus.loaderRow = BusRowOf(bus, &device);
  if (bus.stuckRow == bus.loaderRow) bus.stuckRow = -1;
  NoteDeviceEntersLoader();
  StartProgramming(device);
  ZonePhaseBegins(PHASE_LOADER_SEARCH);
  ShowPhase(PHASE_LOADER_SEARCH, 0);
  backupInProgress.store(0, std::memory_order_release);
  if (!OutputIsTerminal()) {
    // A file or a pipe gets a line a phase and a tenth of the transfer.
    shownTenth = -1;
    std::printf("\r\nProgramming:\r\n");
    return PROGRAM_PROGRESS;
  }
  std::printf("\r\nProgramming: %3d%c", 0, '%');
  ConsolePosition at = GetCursorPosition();
  if (at.column > 4) at.column = static_cast<int16_t>(at.column - 4);
  progressCursor = at;
  return PROGRAM_PROGRESS;
}

int ProgramProgressScreen() {
  int r = WaitProgrammingWorker(500);
  if (r == 1 && UnattendedRun() && transfer.halted.load(std::memory_order_acquire) != 0) {
    // The device reported a programming error and waits for a power cycle
    // in its loader, where nothing can reach it: the run ends here, its
    // settings kept in their file and no neighbour moved back onto it.
    ZoneProgrammingEnded(kProgrammingHalted);
    lastZoneOutcome.failure = ProgrammingFailureLine(kProgrammingHalted);
    JobEnded(CurrentDevice(), true);
    return DONE;
  }
  if (r == 1) {
    const ProgrammingState state = programmingWorker.state.load(std::memory_order_acquire);
    const int phase = PhaseOfWorker(state);
    ShowPhase(phase, phase == PHASE_TRANSFER ? ProgrammingPercent() : 0);
    if (!OutputIsTerminal()) return PROGRAM_PROGRESS;
    SetCursorPosition(progressCursor);
    std::printf("%3d\r\n", ProgrammingPercent());
    return PROGRAM_PROGRESS;
  }
  if (OutputIsTerminal()) {
    std::printf(r != 0 ? "FAILED\r\n" : "\r\n");
  } else {
    PrintLineStart();
    std::printf("%s\r\n", r != 0 ? "programming FAILED" : "programmed");
  }
  lastZoneOutcome.programmed = (r == 0);
  JobEnded(CurrentDevice(), ProgrammingMayLeaveInLoader(r));
  ZoneProgrammingEnded(r);
  UpgradeJournalEntry journal;
  if (r == 0 && InterruptedUpgradeOf(CurrentDevice(), &journal)) {
    journal.phase = JOURNAL_PROGRAMMED;
    WriteUpgradeJournal(journal);
  }
  if (r != 0 && UnattendedRun()) lastZoneOutcome.failure = ProgrammingFailureLine(r);
  return RECONNECT;
}

int ZoneFinishScreen() {
  DeviceRecord& device = CurrentDevice();
  BusRecord& bus = BusOf(device);
  ZonePhaseBegins(PHASE_SETTLE);
  ShowPhase(PHASE_SETTLE, 0);
  // A neighbour moved off the boot address stays away while another
  // device is in its programming there: that one's entry remembers it. It
  // stays away, too, while this device may still answer from its loader at
  // its home: this device's entry remembers it, and a later run brings it
  // home once the address is free.
  const int row = BusRowOf(bus, &device);
  const bool mayBeInLoader = row >= 0 && row == bus.stuckRow;
  bool neighbourHome = true;
  if (!zonesBeside.programming) {
    if (mayBeInLoader && bus.movedRow >= 0) {
      uint8_t home = 0, at = 0;
      uint32_t serial = 0;
      MovedNeighbour(bus, &home, &at, &serial);
      std::printf("The device at address %d stays there while the device of this zone may still "
                  "be in its boot loader at address %d.\r\n",
                  UserAddress(at), UserAddress(home));
      neighbourHome = false;
    } else {
      neighbourHome = RestoreMovedDevice(bus);
    }
  }
  // A neighbour still away is never forgotten: this zone's entry keeps it
  // unless another zone's in its loader does.
  if (!neighbourHome) {
    assert(bus.movedRow >= 0);
    if (lastZoneOutcome.programmed && lastZoneOutcome.settingsRestored && !mayBeInLoader) {
      lastZoneOutcome.neighbourAway = 1;
      if (lastZoneOutcome.failure == nullptr)
        lastZoneOutcome.failure =
            "upgraded, but the device moved off the boot address for it could not be moved back";
    }
  }
  // Whole: nothing is left for a later run to finish. Otherwise the entry
  // stays for the next run, without a neighbour that is home again.
  UpgradeJournalEntry journal;
  const bool entered = InterruptedUpgradeOf(device, &journal) == 1;
  if (neighbourHome && lastZoneOutcome.programmed && lastZoneOutcome.settingsRestored) {
    if (entered) ClearUpgradeJournal(journal);
    ClearUnknownDeviceEntry(device);
  } else if (neighbourHome && entered && journal.neighbourHome != 0) {
    journal.neighbourHome = journal.neighbourAt = 0;
    journal.neighbourSerial = 0;
    WriteUpgradeJournal(journal);
  } else if (!neighbourHome && entered) {
    uint8_t home = 0, at = 0;
    uint32_t serial = 0;
    if (MovedNeighbour(bus, &home, &at, &serial)) {
      journal.neighbourHome = home;
      journal.neighbourAt = at;
      journal.neighbourSerial = serial;
      WriteUpgradeJournal(journal);
    }
  }
  service::SettleDevice(device.portName, device.address);
  uint8_t request[6] = {0x01, kClosingService, 0, 0, 0, 0};
  BuildConfirmationCode(device, &request[2]);
  uint8_t reply[service::kReplyBufferSize];
  uint8_t source = 0;
  uint16_t replyLength = sizeof reply;
  uint8_t code = 0;
  service::SendRequest(device.portName, device.address, request, sizeof request, 1, &source,
                       reply, &replyLength, &code);
  if (!zonesBeside.inFlight) service::CloseBusPort(device.portName);
  if (lastZoneOutcome.programmed) NoteDeviceRuns(device);
  ++selectedIndex;
  return ZONE_START;
}
