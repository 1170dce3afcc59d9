#include "app/unattended/zone_record.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "app/console_helpers.h"
#include "app/unattended/run_json.h"
#include "app/zone_screens.h"
#include "app/zone_state.h"
#include "backup/backup_worker.h"
#include "package/package.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/port_names.h"
#include "service/port_identity.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"

using service::DeviceRecord;
using S = ProgrammingState;

namespace {

constexpr int kNoJob = -100;  // no programming job was started in the zone

ZoneRecordState zone;
ZoneRecordSink sink = nullptr;
// What the control handler says when the run is ended while the zone's
// device is in its loader: written on the main thread before the flag is
// set, read by the handler's thread only while it is set.
char interruptNote[kZoneLineSize + kBackupPathSize + 200];
std::atomic<bool> interruptNoteOn{false};

// The zones in flight, for a stop to report: each open zone's record as it
// was last changed, written by the main thread, read by the control
// handler's. Once the stop has reported them, a zone that ends is not
// handed to the sink again. The sink runs with the lock held, so that a
// zone is handed on once, as ended or as interrupted.
constexpr int kFlights = 8;
std::mutex flightLock;
struct Flight {
  bool used;
  ZoneRecordState record;
  DeviceRecord now;  // the zone's record of the device as it was then
};
Flight flights[kFlights];
bool stopReported = false;

// The report names these phases; the others' time belongs to a neighbour
// (the boot address to the backup's end, the restart to the reconnect).
constexpr struct {
  int phase;
  const char* key;
} kReportedPhases[] = {
    {PHASE_BACKUP, "backup"},       {PHASE_LOADER_SEARCH, "loader_search"},
    {PHASE_TRANSFER, "transfer"},   {PHASE_RECONNECT, "reconnect"},
    {PHASE_RESTORE, "restore"},     {PHASE_SETTLE, "settle"},
    {PHASE_WAITING, "waiting"},
};

uint32_t Since(uint32_t from, uint32_t to) { return from != 0 && to != 0 ? to - from : 0; }


// "<port> zone <Z> "<name>" <model> SN <serial>: " and the rest.
void PersonLine(const DeviceRecord& d, uint8_t home, char* out, const char* format,
                const char* a, const char* b) {
  char rest[kZoneLineSize / 2], port[kPortLabelSize];
  std::snprintf(rest, sizeof rest, format, a, b);
  PortLabel(d.portName, port, sizeof port);
  char name[sizeof d.deviceName + 4] = "";
  if (d.deviceName[0] != '\0')
    std::snprintf(name, sizeof name, " \"%.*s\"", static_cast<int>(sizeof d.deviceName),
                  d.deviceName);
  // Cut where it has no more room: a person's line, never a record's.
  if (std::snprintf(out, kZoneLineSize, "%s zone %d%s %.32s SN %u: %s", port, UserAddress(home),
                    name, d.modelNumber, d.serialNumber, rest) < 0)
    out[0] = '\0';
  MakePrintable(out);  // the model number, the name and the reasons came from the device
}

// The version the device's package carries, "" when there is none.
void TargetVersion(const DeviceRecord& d, char* out, size_t size) {
  const FirmwarePackage* p = FindPackage(static_cast<int>(d.hardwareId));
  if (p == nullptr)
    out[0] = '\0';
  else
    std::snprintf(out, size, "%u.%02u.%02u", static_cast<unsigned>(p->release),
                  static_cast<unsigned>(p->prototype), static_cast<unsigned>(p->build));
}

// The report's object of a device as found: who and where; the rest is
// the caller's.
runjson::ReportDevice Entry(const DeviceRecord& d, uint8_t home, const char* before) {
  runjson::ReportDevice e;
  char given[service::kPortIdentitySize], target[16];
  service::PortIdentity(d.portName, given, sizeof given);
  TargetVersion(d, target, sizeof target);
  e.port = given;
  e.terminal = runjson::FixedText(d.portName, sizeof d.portName);
  e.homeAddress = home;
  e.zone = UserAddress(home);
  e.model = runjson::FixedText(d.modelNumber, sizeof d.modelNumber);
  e.serial = d.serialNumber;
  e.name = runjson::FixedText(d.deviceName, sizeof d.deviceName);
  e.versionBefore = before;
  e.targetVersion = target;
  for (const auto& p : kReportedPhases) e.phaseMs.emplace_back(p.key, 0u);
  return e;
}

// A zone's figures into its object.
void ZoneFigures(const ZoneRecordState& z, runjson::ReportDevice& e) {
  for (size_t i = 0; i < e.phaseMs.size(); ++i) e.phaseMs[i].second = z.phaseMs[kReportedPhases[i].phase];
  e.chunkRequestsPerChunk = z.chunks != 0 ? static_cast<double>(z.chunkRequests) / z.chunks : 0.0;
  e.started = z.started;
  e.fromJournal = z.fromJournal;
}

// What finishes a device that is not whole, as the summary and the report
// say it: one that reported a programming error waits for its power to go.
const char* FinishOf(const char* error) {
  return error != nullptr && std::strncmp(error, "programming error", 17) == 0
             ? "power-cycle it, then run the same command again"
             : "run the same command again";
}

// The version the device said at a read that answered: the read after its
// upgrade, or, for a device never sent into its loader, the discovery's
// read of it running. None when the device did not answer so.
std::optional<std::string> VersionAfter(const ZoneRecordState& z, const DeviceRecord& now) {
  char version[16];
  if (z.readAgain) {
    FormatVersion(now, version, sizeof version);
    return std::string(version);
  }
  if (!z.sentToLoader && z.device.bootMode == 0) return std::string(z.versionBefore);
  return std::nullopt;
}

// Where this device's settings are for a later run: the file is gone once
// they are back on the device.
const char* BackupFileOf(const ZoneRecordState& z) {
  return z.settingsFile[0] != '\0' && platform::PathTaken(z.settingsFile) ? z.settingsFile : "";
}

// Adds the time of the phase under way to the figure it is reported in:
// the move of a neighbour to the backup's, the restart to the reconnect's.
// The loader search and the transfer are timed by the programming job.
void CloseZonePhase() {
  const uint32_t now = platform::MonotonicMs();
  int bucket = zone.phase;
  if (bucket == PHASE_BOOT_ADDRESS) bucket = PHASE_BACKUP;
  if (bucket == PHASE_RESTART) bucket = PHASE_RECONNECT;
  if (bucket != PHASE_NONE && bucket != PHASE_LOADER_SEARCH && bucket != PHASE_TRANSFER)
    zone.phaseMs[bucket] += now - zone.phaseBegan;
  zone.phaseBegan = now;
}

// Whether a job that made no progress stopped before the exit request.
bool StalledBeforeExit() {
  const S in = programmingWorker.stalledIn.load(std::memory_order_relaxed);
  return in != S::SEND_EF && in != S::POST_FLASH;
}

// The phase a failed programming job ended in.
int PhaseOfFailure(int result) {
  switch (result) {
    case kProgrammingHalted: return PHASE_TRANSFER;
    case PROGRAMMING_NO_PROGRESS: return StalledBeforeExit() ? PHASE_TRANSFER : PHASE_RESTART;
    case PROGRAMMING_STAYS_IN_LOADER:
    case PROGRAMMING_LOST_AFTER_EXIT:
    case PROGRAMMING_FINAL_WRITE_BLOCKED: return PHASE_RESTART;
    default: return PHASE_LOADER_SEARCH;
  }
}

// Whether the zone sent its device into the boot loader and did not see it
// leave.
bool LeftInLoader(const ZoneRecordState& z) {
  if (!z.sentToLoader) return false;
  switch (z.programmingResult) {
    case kProgrammingHalted:
    case PROGRAMMING_LOADER_NOT_FOUND:
    case PROGRAMMING_STAYS_IN_LOADER:
    case PROGRAMMING_NO_PROGRESS:
    case PROGRAMMING_LOST_AFTER_EXIT: return true;
    default: return false;
  }
}

// The programming job's figures into `z`, up to `now` for what has not
// ended: the loader search, the transfer, the time since the exit request
// (the reconnect screen adds its search for the device running) and the
// chunk requests. Returns when the job sent the loader entry, 0 if never.
uint32_t JobFigures(ZoneRecordState& z, uint32_t now) {
  auto at = [](S s) {
    return programmingWorker.enteredAt[static_cast<size_t>(s)].load(std::memory_order_relaxed);
  };
  const uint32_t entry = at(S::ENTER_LOADER), found = at(S::SEND_EC), sending = at(S::TRANSFER),
                 sent = at(S::TRANSFER_DONE), exit = at(S::SEND_EF);
  z.phaseMs[PHASE_LOADER_SEARCH] = Since(entry, found != 0 ? found : now);
  z.phaseMs[PHASE_TRANSFER] = Since(sending, sent != 0 ? sent : (exit != 0 ? exit : now));
  z.phaseMs[PHASE_RECONNECT] = Since(exit, now);
  if (sending != 0) {
    z.chunks = transfer.chunkTotal.load(std::memory_order_relaxed);
    z.chunkRequests = transfer.requestsPosted.load(std::memory_order_relaxed);
  }
  return entry;
}

// The open zone as a stop would report it, after each change of it.
void Publish() {
  if (!zone.open || zone.flight <= 0) return;
  const std::lock_guard<std::mutex> hold(flightLock);
  Flight& f = flights[zone.flight - 1];
  f.record = zone;
  f.now = *zone.live;
}

}  // namespace

const char* ZonePhaseName(int phase) {
  switch (phase) {
    case PHASE_BACKUP: return "backup";
    case PHASE_BOOT_ADDRESS: return "boot address";
    case PHASE_LOADER_SEARCH: return "loader search";
    case PHASE_TRANSFER: return "transfer";
    case PHASE_RESTART: return "restart";
    case PHASE_RECONNECT: return "reconnect";
    case PHASE_RESTORE: return "restore";
    case PHASE_SETTLE: return "settle";
    case PHASE_WAITING: return "waiting";
    default: return "";
  }
}

const char* ProgrammingFailureLine(int result) {
  switch (result) {
    case PROGRAMMING_PORT_FAILED: return "not programmed: the port did not open";
    case PROGRAMMING_ENTRY_FAILED: return "not programmed: the boot-loader entry could not be sent";
    case PROGRAMMING_LOADER_NOT_FOUND:
      return "programming failed: the device did not answer from its boot loader";
    case PROGRAMMING_STAYS_IN_LOADER:
      return "programming failed: the device stays in its boot loader; its settings are still in "
             "their backup file";
    case PROGRAMMING_LOST_AFTER_EXIT:
      return "programming failed: the device was not found after leaving its boot loader; its "
             "settings are still in their backup file";
    case PROGRAMMING_FINAL_WRITE_BLOCKED:
      return "programmed, but the final write was not made: another device answers at address 1 "
             "and nobody was there to move it; its settings are still in their backup file";
    case kProgrammingHalted:
      return "programming error: the device must be power cycled; its settings are still in their "
             "backup file";
    case PROGRAMMING_NO_PROGRESS:
      return StalledBeforeExit()
                 ? "programming failed: the device stopped answering in the transfer; it waits in "
                   "its boot loader and its settings are still in their backup file"
                 : "programming failed: the device did not answer the request to leave its boot "
                   "loader; its settings are still in their backup file";
    default: return "the upgrade failed";
  }
}

void SetZoneRecordSink(ZoneRecordSink s) { sink = s; }

void PortLabel(const char* device, char* out, size_t size) {
  char given[service::kPortIdentitySize];
  service::PortIdentity(device, given, sizeof given);
  if (std::strcmp(given, device) == 0)
    std::snprintf(out, size, "%s", platform::ShownPortName(device));
  else
    std::snprintf(out, size, "%s (%s)", given, platform::ShownPortName(device));
}

void UtcTimeNow(char* out, size_t size) {
  const std::time_t t = std::time(nullptr);
  const std::tm* utc = std::gmtime(&t);
  if (size == 0) return;
  if (utc == nullptr || std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", utc) == 0) out[0] = '\0';
}

void FormatVersion(const DeviceRecord& d, char* out, size_t size) {
  std::snprintf(out, size, "%u.%02u.%02u", d.release, d.prototype, d.build);
}

void BeginZoneRecord(const DeviceRecord& device, uint8_t home, bool fromJournal) {
  zone = {};
  zone.open = true;
  zone.device = device;
  zone.live = &device;
  zone.home = home;
  zone.fromJournal = fromJournal;
  FormatVersion(device, zone.versionBefore, sizeof zone.versionBefore);
  zone.programmingResult = kNoJob;
  zone.phase = PHASE_NONE;
  zone.phaseBegan = platform::MonotonicMs();
  UtcTimeNow(zone.started, sizeof zone.started);
  {
    const std::lock_guard<std::mutex> hold(flightLock);
    for (int i = 0; i < kFlights; ++i)
      if (!flights[i].used) {
        flights[i].used = true;
        zone.flight = i + 1;
        break;
      }
  }
  Publish();
}

void ZonePhaseBegins(int phase) {
  if (!zone.open || phase <= PHASE_NONE || phase >= PHASE_COUNT) return;
  CloseZonePhase();
  zone.phase = phase;
  if (phase == PHASE_RESTORE) zone.reachedRestore = true;
  Publish();
}

void ZoneProgrammingEnded(int result) {
  if (!zone.open) return;
  const uint32_t now = platform::MonotonicMs();
  const uint32_t entry = JobFigures(zone, now);
  zone.programmingResult = result;
  zone.sentToLoader = entry != 0 && result != PROGRAMMING_ENTRY_FAILED;
  zone.endedIn = PhaseOfFailure(result);
  // Programmed: the device has left its loader (or never went there).
  if (zone.ownsNote && (result == 0 || !zone.sentToLoader)) {
    interruptNoteOn.store(false, std::memory_order_release);
    zone.ownsNote = false;
  }
  zone.phase = PHASE_RESTART;
  zone.phaseBegan = now;
  Publish();
}

uint8_t ZoneRecordHome() { return zone.home; }

int ZoneProgrammingResult() { return zone.programmingResult; }

void SwapZoneRecord(ZoneRecordState* parked) {
  const ZoneRecordState active = zone;
  zone = *parked;
  *parked = active;
}

void ZoneSettingsFile(const char* path) {
  if (!zone.open) return;
  std::snprintf(zone.settingsFile, sizeof zone.settingsFile, "%s", path);
  Publish();
}

const char* ZoneSettingsFileName() { return zone.open ? zone.settingsFile : ""; }

void ZoneDeviceReadAgain() {
  if (!zone.open) return;
  zone.readAgain = true;
  Publish();
}

bool ZoneLeftDeviceInLoader() { return LeftInLoader(zone); }

int EndZoneRecord() {
  if (!zone.open) return VERDICT_NONE;
  CloseZonePhase();
  zone.open = false;
  if (zone.ownsNote && !ZoneLeftDeviceInLoader())
    interruptNoteOn.store(false, std::memory_order_release);
  const ZoneOutcome& o = lastZoneOutcome;
  const DeviceRecord& now = *zone.live;
  const char* outcome;
  int failedPhase = PHASE_NONE;
  const char* error = o.failure;
  int verdict = VERDICT_NOT_WHOLE;
  if (o.programmed && o.settingsRestored && !o.neighbourAway) {
    outcome = "whole";
    verdict = VERDICT_WHOLE;
    error = nullptr;
  } else if (o.programmed && o.settingsRestored) {
    outcome = "failed";
    failedPhase = PHASE_SETTLE;
  } else if (o.programmed) {
    outcome = "settings not restored";
    failedPhase = zone.reachedRestore ? PHASE_RESTORE : PHASE_RECONNECT;
    if (error == nullptr) error = "programmed, but its settings were not restored";
  } else if (zone.programmingResult == kNoJob) {
    outcome = "not programmed";
    failedPhase = o.skipped ? PHASE_BACKUP : PHASE_BOOT_ADDRESS;
    if (error == nullptr)
      error = o.skipped ? "not programmed: its settings could not be saved"
                        : "not programmed: the device at the boot address could not be moved "
                          "out of its way";
  } else if (!zone.sentToLoader) {
    outcome = "not programmed";
    failedPhase = PHASE_LOADER_SEARCH;
    if (error == nullptr) error = ProgrammingFailureLine(zone.programmingResult);
  } else {
    outcome = "failed";
    failedPhase = zone.endedIn;
    if (error == nullptr) error = ProgrammingFailureLine(zone.programmingResult);
  }
  runjson::ReportDevice e = Entry(zone.device, zone.home, zone.versionBefore);
  ZoneFigures(zone, e);
  e.versionAfter = VersionAfter(zone, now);
  e.backupFile = BackupFileOf(zone);
  e.outcome = outcome;
  e.failedPhase = ZonePhaseName(failedPhase);
  char ended[24];
  UtcTimeNow(ended, sizeof ended);
  e.ended = ended;
  e.error = error != nullptr ? error : "";
  if (verdict != VERDICT_WHOLE) e.finish = FinishOf(error);
  char line[kZoneLineSize];
  if (verdict == VERDICT_WHOLE)
    PersonLine(zone.device, zone.home, line, "upgraded %s -> %s", zone.versionBefore,
               e.versionAfter ? e.versionAfter->c_str() : "?");
  else
    PersonLine(zone.device, zone.home, line, "not upgraded: %s%s", error, "");
  const std::string json = runjson::DeviceText(e);
  const std::lock_guard<std::mutex> hold(flightLock);
  if (zone.flight > 0) flights[zone.flight - 1].used = false;
  zone.flight = 0;
  // A stop has reported this zone as interrupted already.
  if (!stopReported && sink != nullptr) sink(verdict, line, json.c_str());
  return verdict;
}

void RecordCurrentDevice(const DeviceRecord& device) {
  char version[16], line[kZoneLineSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, device.address, line, "already current (%s)%s", version, "");
  runjson::ReportDevice e = Entry(device, device.address, version);
  e.versionAfter = version;
  e.outcome = "current";
  if (sink != nullptr) sink(VERDICT_CURRENT, line, runjson::DeviceText(e).c_str());
}

void RecordDeviceNotTried(const DeviceRecord& device, uint8_t home, const char* why) {
  char version[16], line[kZoneLineSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, home, line, "not upgraded: %s%s", why, "");
  runjson::ReportDevice e = Entry(device, home, version);
  // Found by this run's discovery: running, it said its version then.
  if (device.bootMode == 0) e.versionAfter = version;
  e.outcome = "not programmed";
  e.error = why;
  e.finish = FinishOf(why);
  if (sink != nullptr) sink(VERDICT_NOT_WHOLE, line, runjson::DeviceText(e).c_str());
}

void RecordDeviceNotFound(const DeviceRecord& device, uint8_t home, const char* why) {
  char version[16], line[kZoneLineSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, home, line, "not upgraded: %s%s", why, "");
  runjson::ReportDevice e = Entry(device, home, version);
  e.outcome = "not programmed";
  e.error = why;
  e.finish = FinishOf(why);
  e.fromJournal = true;
  if (sink != nullptr) sink(VERDICT_NOT_WHOLE, line, runjson::DeviceText(e).c_str());
}

void RecordDeviceMissing(const DeviceRecord& device, const char* finish) {
  char version[16], line[kZoneLineSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, device.address, line, "%s%s", kMissingReason, "");
  runjson::ReportDevice e = Entry(device, device.address, version);
  e.outcome = "missing";
  e.error = kMissingReason;
  e.finish = finish;
  if (sink != nullptr) sink(VERDICT_NOT_WHOLE, line, runjson::DeviceText(e).c_str());
}

void RecordDeviceSkipped(const DeviceRecord& device, const char* why) {
  char version[16], line[kZoneLineSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, device.address, line, "skipped: %s%s", why, "");
  runjson::ReportDevice e = Entry(device, device.address, version);
  e.versionAfter = version;
  e.outcome = "skipped";
  e.error = why;
  if (sink != nullptr) sink(VERDICT_SKIPPED, line, runjson::DeviceText(e).c_str());
}

int RecordInterruptedZones() {
  const std::lock_guard<std::mutex> hold(flightLock);
  if (stopReported) return 0;
  stopReported = true;
  char ended[24];
  UtcTimeNow(ended, sizeof ended);
  int count = 0;
  for (const Flight& f : flights) {
    if (!f.used || !f.record.open) continue;
    ZoneRecordState z = f.record;
    int phase = z.phase;
    const bool inJob = z.ownsNote && z.programmingResult == kNoJob;
    if (inJob) {
      // The programming job's phases and figures are its own: as they are now.
      int percent = 0, now = PHASE_NONE;
      ProgrammingPhaseNow(&now, &percent);
      if (now != PHASE_NONE) phase = now;
      JobFigures(z, platform::MonotonicMs());
      z.sentToLoader = true;  // its version is no longer the one read before
    }
    // In its loader from the entry request until it was seen leaving.
    const bool inLoader = inJob || LeftInLoader(z);
    runjson::ReportDevice e = Entry(z.device, z.home, z.versionBefore);
    ZoneFigures(z, e);
    e.versionAfter = VersionAfter(z, f.now);
    e.backupFile = BackupFileOf(z);
    e.outcome = "interrupted";
    e.failedPhase = ZonePhaseName(phase);
    e.ended = ended;
    std::string why = std::string("the run was stopped in its ") + ZonePhaseName(phase);
    if (inLoader) why += "; it waits in its boot loader";
    if (!e.backupFile.empty()) why += "; its settings are in their backup file";
    e.error = why;
    e.finish = FinishOf(nullptr);
    char line[kZoneLineSize];
    PersonLine(z.device, z.home, line, "not upgraded: %s%s", why.c_str(), "");
    if (sink != nullptr) sink(VERDICT_NOT_WHOLE, line, runjson::DeviceText(e).c_str());
    ++count;
  }
  return count;
}

void NoteDeviceEntersLoader() {
  if (!zone.open) return;
  char line[kZoneLineSize];
  PersonLine(zone.device, zone.home, line, "%s%s", "", "");
  // "<port> zone <Z> ...: " without its colon.
  const size_t n = std::strlen(line);
  if (n >= 2) line[n - 2] = '\0';
  interruptNoteOn.store(false, std::memory_order_release);
  if (zone.settingsFile[0] != '\0')
    std::snprintf(interruptNote, sizeof interruptNote,
                  "\n Program terminated while the device %s was in its boot loader.\n Its "
                  "settings are in %s.\n Run the same command again to finish its upgrade.\n",
                  line, zone.settingsFile);
  else
    std::snprintf(interruptNote, sizeof interruptNote,
                  "\n Program terminated while the device %s was in its boot loader.\n Its "
                  "settings were not saved by this run.\n Run the same command again to finish "
                  "its upgrade.\n",
                  line);
  interruptNoteOn.store(true, std::memory_order_release);
  zone.ownsNote = true;
  Publish();
}

const char* ZoneInterruptNote() {
  return interruptNoteOn.load(std::memory_order_acquire) ? interruptNote : nullptr;
}
