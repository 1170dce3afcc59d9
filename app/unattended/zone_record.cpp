#include "app/unattended/zone_record.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/console_helpers.h"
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

void Append(char* out, size_t room, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Append(char* out, size_t room, size_t* used, const char* format, ...) {
  if (*used >= room) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + *used, room - *used, format, args);
  va_end(args);
  if (n > 0) *used += static_cast<size_t>(n) < room - *used ? static_cast<size_t>(n) : room - *used - 1;
}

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
  size_t used = 0;
  out[0] = '\0';
  Append(out, kZoneLineSize, &used, "%s zone %d%s %.32s SN %u: %s", port, UserAddress(home), name,
         d.modelNumber, d.serialNumber, rest);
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

void JsonObject(char* out, const DeviceRecord& d, uint8_t home, const char* before,
                const char* after, const char* backupFile, const char* outcome, int failedPhase,
                const char* started, const char* ended, const uint32_t* phaseMs,
                uint32_t chunkRequests, uint32_t chunks, const char* error) {
  size_t used = 0;
  const size_t room = kZoneJsonSize;
  char given[service::kPortIdentitySize], target[16];
  service::PortIdentity(d.portName, given, sizeof given);
  TargetVersion(d, target, sizeof target);
  Append(out, room, &used, "{\"port\": ");
  AppendJsonText(out, room, &used, given, sizeof given);
  Append(out, room, &used, ", \"terminal\": ");
  AppendJsonText(out, room, &used, d.portName, sizeof d.portName);
  Append(out, room, &used, ", \"home_address\": %d, \"zone\": %d, \"model\": ", home,
         UserAddress(home));
  AppendJsonText(out, room, &used, d.modelNumber, sizeof d.modelNumber);
  Append(out, room, &used, ", \"serial\": %u, \"name\": ", d.serialNumber);
  AppendJsonText(out, room, &used, d.deviceName, sizeof d.deviceName);
  Append(out, room, &used, ", \"version_before\": \"%s\", \"version_after\": \"%s\", "
         "\"target_version\": \"%s\", \"backup_file\": ", before, after, target);
  AppendJsonText(out, room, &used, backupFile, kBackupPathSize);
  Append(out, room, &used, ", \"outcome\": \"%s\", \"failed_phase\": \"%s\", \"started\": \"%s\", "
         "\"ended\": \"%s\", \"phase_ms\": {",
         outcome, failedPhase == PHASE_NONE ? "" : ZonePhaseName(failedPhase), started, ended);
  bool first = true;
  for (const auto& p : kReportedPhases) {
    Append(out, room, &used, "%s\"%s\": %u", first ? "" : ", ", p.key,
           phaseMs != nullptr ? phaseMs[p.phase] : 0u);
    first = false;
  }
  Append(out, room, &used, "}, \"chunk_requests_per_chunk\": %.3f, \"error\": ",
         chunks != 0 ? static_cast<double>(chunkRequests) / chunks : 0.0);
  AppendJsonText(out, room, &used, error, kZoneLineSize);
  Append(out, room, &used, "}");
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

void AppendJsonText(char* out, size_t room, size_t* used, const char* text, size_t size) {
  Append(out, room, used, "\"");
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\')
      Append(out, room, used, "\\%c", c);
    else if (c < 0x20 || c >= 0x7F)
      Append(out, room, used, "\\u%04x", c);
    else
      Append(out, room, used, "%c", c);
  }
  Append(out, room, used, "\"");
}

void BeginZoneRecord(const DeviceRecord& device, uint8_t home) {
  zone = {};
  zone.open = true;
  zone.device = device;
  zone.live = &device;
  zone.home = home;
  FormatVersion(device, zone.versionBefore, sizeof zone.versionBefore);
  zone.programmingResult = kNoJob;
  zone.phase = PHASE_NONE;
  zone.phaseBegan = platform::MonotonicMs();
  UtcTimeNow(zone.started, sizeof zone.started);
}

void ZonePhaseBegins(int phase) {
  if (!zone.open || phase <= PHASE_NONE || phase >= PHASE_COUNT) return;
  CloseZonePhase();
  zone.phase = phase;
  if (phase == PHASE_RESTORE) zone.reachedRestore = true;
}

void ZoneProgrammingEnded(int result) {
  if (!zone.open) return;
  const uint32_t now = platform::MonotonicMs();
  auto at = [](S s) {
    return programmingWorker.enteredAt[static_cast<size_t>(s)].load(std::memory_order_relaxed);
  };
  const uint32_t entry = at(S::ENTER_LOADER), found = at(S::SEND_EC), sending = at(S::TRANSFER),
                 sent = at(S::TRANSFER_DONE), exit = at(S::SEND_EF);
  zone.phaseMs[PHASE_LOADER_SEARCH] = Since(entry, found != 0 ? found : now);
  zone.phaseMs[PHASE_TRANSFER] = Since(sending, sent != 0 ? sent : (exit != 0 ? exit : now));
  // From the exit request until the new firmware answers; the reconnect
  // screen adds its search for the device running.
  zone.phaseMs[PHASE_RECONNECT] = Since(exit, now);
  zone.programmingResult = result;
  zone.sentToLoader = entry != 0 && result != PROGRAMMING_ENTRY_FAILED;
  zone.endedIn = PhaseOfFailure(result);
  // Programmed: the device has left its loader (or never went there).
  if (zone.ownsNote && (result == 0 || !zone.sentToLoader)) {
    interruptNoteOn.store(false, std::memory_order_release);
    zone.ownsNote = false;
  }
  if (sending != 0) {
    zone.chunks = transfer.chunkTotal.load(std::memory_order_relaxed);
    zone.chunkRequests = transfer.requestsPosted.load(std::memory_order_relaxed);
  }
  zone.phase = PHASE_RESTART;
  zone.phaseBegan = now;
}

uint8_t ZoneRecordHome() { return zone.home; }

int ZoneProgrammingResult() { return zone.programmingResult; }

void SwapZoneRecord(ZoneRecordState* parked) {
  const ZoneRecordState active = zone;
  zone = *parked;
  *parked = active;
}

void ZoneSettingsFile(const char* path) {
  if (zone.open) std::snprintf(zone.settingsFile, sizeof zone.settingsFile, "%s", path);
}

const char* ZoneSettingsFileName() { return zone.open ? zone.settingsFile : ""; }

void ZoneDeviceReadAgain() {
  if (zone.open) zone.readAgain = true;
}

bool ZoneLeftDeviceInLoader() {
  if (!zone.sentToLoader) return false;
  switch (zone.programmingResult) {
    case kProgrammingHalted:
    case PROGRAMMING_LOADER_NOT_FOUND:
    case PROGRAMMING_STAYS_IN_LOADER:
    case PROGRAMMING_NO_PROGRESS:
    case PROGRAMMING_LOST_AFTER_EXIT: return true;
    default: return false;
  }
}

int EndZoneRecord() {
  if (!zone.open) return VERDICT_NONE;
  CloseZonePhase();
  zone.open = false;
  if (zone.ownsNote && !ZoneLeftDeviceInLoader())
    interruptNoteOn.store(false, std::memory_order_release);
  char ended[24];
  UtcTimeNow(ended, sizeof ended);
  const ZoneOutcome& o = lastZoneOutcome;
  const DeviceRecord& now = *zone.live;
  char after[16];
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
  // What the device said when it was found again; nothing when it was not.
  if (zone.readAgain)
    FormatVersion(now, after, sizeof after);
  else if (!zone.sentToLoader)
    std::snprintf(after, sizeof after, "%s", zone.versionBefore);
  else
    after[0] = '\0';
  // Where this device's settings are for a later run: the file is gone once
  // they are back on the device.
  const char* backupFile =
      zone.settingsFile[0] != '\0' && platform::PathTaken(zone.settingsFile) ? zone.settingsFile : "";
  char line[kZoneLineSize];
  if (verdict == VERDICT_WHOLE)
    PersonLine(zone.device, zone.home, line, "upgraded %s -> %s", zone.versionBefore,
               after[0] != '\0' ? after : "?");
  else
    PersonLine(zone.device, zone.home, line, "not upgraded: %s%s", error, "");
  static char json[kZoneJsonSize];
  JsonObject(json, zone.device, zone.home, zone.versionBefore, after, backupFile, outcome,
             failedPhase, zone.started, ended, zone.phaseMs, zone.chunkRequests, zone.chunks,
             error != nullptr ? error : "");
  if (sink != nullptr) sink(verdict, line, json);
  return verdict;
}

void RecordCurrentDevice(const DeviceRecord& device) {
  char version[16], line[kZoneLineSize];
  static char json[kZoneJsonSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, device.address, line, "already current (%s)%s", version, "");
  JsonObject(json, device, device.address, version, version, "", "current", PHASE_NONE, "", "",
             nullptr, 0, 0, "");
  if (sink != nullptr) sink(VERDICT_CURRENT, line, json);
}

void RecordDeviceNotTried(const DeviceRecord& device, uint8_t home, const char* why) {
  char version[16], line[kZoneLineSize];
  static char json[kZoneJsonSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, home, line, "not upgraded: %s%s", why, "");
  JsonObject(json, device, home, version, version, "", "not programmed", PHASE_NONE, "", "",
             nullptr, 0, 0, why);
  if (sink != nullptr) sink(VERDICT_NOT_WHOLE, line, json);
}

void RecordDeviceSkipped(const DeviceRecord& device, const char* why) {
  char version[16], line[kZoneLineSize];
  static char json[kZoneJsonSize];
  FormatVersion(device, version, sizeof version);
  PersonLine(device, device.address, line, "skipped: %s%s", why, "");
  JsonObject(json, device, device.address, version, version, "", "skipped", PHASE_NONE, "", "",
             nullptr, 0, 0, why);
  if (sink != nullptr) sink(VERDICT_SKIPPED, line, json);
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
}

const char* ZoneInterruptNote() {
  return interruptNoteOn.load(std::memory_order_acquire) ? interruptNote : nullptr;
}
