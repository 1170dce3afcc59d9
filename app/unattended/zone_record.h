// What became of each device a run worked on: its identity and home, its
// version before and after, how the zone ended and where, the time of each
// phase and the chunk requests it took. The zone screens feed it as the zone
// goes; when the zone ends the record is handed on as one line for a person
// and one JSON object (app/unattended/run_json.h), to the run's report or to
// the run of the whole plant. A run that is stopped hands on each zone in
// flight as interrupted.
//
// Results: EndZoneRecord returns a ZoneVerdict; the others return nothing.
// Threads: main thread only, like the zone's state (app/zone_state.h), but
// for RecordInterruptedZones and ZoneInterruptNote (the control handler's).
// The programming worker's figures are read only once its job has ended.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backup/backup_file.h"
#include "service/device_record.h"
#include "service/port_identity.h"

// The phases a zone goes through, as the report and the progress lines name
// them ("boot address" is the move of a neighbour off the loader's address;
// "restart" runs from the transfer's end until the new firmware answers;
// "waiting" is a zone of a bus whose zones overlap, its device backed up,
// while another device of the bus is in its boot loader).
enum ZonePhase : int {
  PHASE_NONE = 0,
  PHASE_BACKUP,
  PHASE_BOOT_ADDRESS,
  PHASE_LOADER_SEARCH,
  PHASE_TRANSFER,
  PHASE_RESTART,
  PHASE_RECONNECT,
  PHASE_RESTORE,
  PHASE_SETTLE,
  PHASE_WAITING,  // backed up, for the device beside it to leave the boot loader
  PHASE_COUNT,
};
const char* ZonePhaseName(int phase);

// How a device's zone ended, for the counts of a run's summary.
enum ZoneVerdict : int {
  VERDICT_NONE = 0,      // no zone was open
  VERDICT_WHOLE = 1,     // upgraded, and its settings back where backup is on
  VERDICT_CURRENT = 2,   // its firmware was current already: nothing to do
  VERDICT_NOT_WHOLE = 3, // not upgraded, or upgraded without its settings
  VERDICT_SKIPPED = 4,   // not a device this program upgrades: in the lines and the report only
};

constexpr size_t kZoneLineSize = 640;   // the line for a person, with its NUL
constexpr size_t kPortLabelSize = service::kPortIdentitySize + 40;

// How a person is shown the port opened as `device`: the name it was given,
// with the terminal it leads to beside it ("/dev/serial/by-id/usb-X
// (/dev/ttyUSB0)"), or the terminal alone when that is the name given.
void PortLabel(const char* device, char* out, size_t size);
// The wall clock now as the report writes it ("2024-05-01T12:00:00Z").
void UtcTimeNow(char* out, size_t size);

// Where ended zones go: null for nowhere. Called once per device, on the
// main thread (or on the control handler's, for the zones a stop
// interrupted), with the verdict, the line (no newline) and the JSON object
// (one line).
using ZoneRecordSink = void (*)(int verdict, const char* line, const char* json);
void SetZoneRecordSink(ZoneRecordSink sink);

// One zone's record. A bus run with zones in flight side by side keeps each
// zone's own aside (SwapZoneRecord) while another zone's step runs.
struct ZoneRecordState {
  bool open;
  service::DeviceRecord device;       // as found
  const service::DeviceRecord* live;  // the zone's record, which follows the device
  uint8_t home;
  char versionBefore[16];
  int phase;            // the phase begun last
  uint32_t phaseBegan;  // clock when it began
  uint32_t phaseMs[PHASE_COUNT];
  int programmingResult;  // a ProgrammingResult, kProgrammingHalted, or none yet
  bool sentToLoader;      // the boot-loader entry went out
  bool ownsNote;          // ZoneInterruptNote names this zone's device
  int endedIn;            // where the programming job ended, when it failed
  uint32_t chunkRequests, chunks;
  bool reachedRestore;    // the restore of the settings began
  bool readAgain;         // the device was found and read after the upgrade
  char settingsFile[kBackupPathSize];  // the file the device's settings were put in, if any
  char started[24];       // wall clock, UTC, when the zone began
  bool fromJournal;       // the device's upgrade was one an earlier run left unfinished
  int flight;             // 1 + its place among the zones a stop reports, 0: none
};
// Exchanges the record the calls below work on with `parked`: a zone's step
// then works on that zone's record, and the other waits in `parked`.
void SwapZoneRecord(ZoneRecordState* parked);

// Opens the zone of `device`, the zone's record (as found at discovery, it
// must outlive the zone; `home` is the address the device is to end at,
// which an interrupted upgrade may have left elsewhere; `fromJournal`: the
// upgrade is taken up from the journal entry an earlier run left).
void BeginZoneRecord(const service::DeviceRecord& device, uint8_t home, bool fromJournal = false);
// The zone has come to `phase`; the previous phase's time ends here. A phase
// of the programming worker is not begun here: its times come from the job.
void ZonePhaseBegins(int phase);
// What ZoneProgrammingEnded is given when the device reported a programming
// error and waits in its loader for a power cycle.
constexpr int kProgrammingHalted = -1;
// The line that says why a programming job with this result failed.
const char* ProgrammingFailureLine(int result);
// The programming job has ended with `result`: its phases' times, its chunk
// requests, and where the device was when a failure ended it.
void ZoneProgrammingEnded(int result);
// The file the open zone's device has its settings in (a path), for the
// report while they are not back on the device.
void ZoneSettingsFile(const char* path);
// That file, or "" when the zone has none.
const char* ZoneSettingsFileName();
// The open zone's device was found and read after its upgrade: its record's
// version is the one it said.
void ZoneDeviceReadAgain();
// The home address of the zone begun last (open or ended), 0 before any.
uint8_t ZoneRecordHome();
// How the zone's programming job ended: a ProgrammingResult, or
// kProgrammingHalted; another value while none has ended.
int ZoneProgrammingResult();
// Whether the zone begun last (open or ended) sent its device into the boot
// loader and did not see it leave: on that bus nothing more is done then.
bool ZoneLeftDeviceInLoader();
// Closes the open zone and hands it to the sink: its outcome from the zone's
// state, its version after from the device's record. VERDICT_NONE when no
// zone was open.
int EndZoneRecord();

// A device that needed nothing, or that a run never came to: handed to the
// sink at once, with `why` as the reason of the latter.
void RecordCurrentDevice(const service::DeviceRecord& device);
void RecordDeviceNotTried(const service::DeviceRecord& device, uint8_t home, const char* why);
// A device that answered on this port before and did not answer the run's
// discovery: VERDICT_NOT_WHOLE, outcome "missing", its version the one it
// had then; `finish` says what brings it back or forgets it.
constexpr const char kMissingReason[] = "missing: it answered on this port before and not now";
void RecordDeviceMissing(const service::DeviceRecord& device, const char* finish);
// A device of the journal whose upgrade an earlier run left and that this
// run did not find: not whole, with no version after.
void RecordDeviceNotFound(const service::DeviceRecord& device, uint8_t home, const char* why);
// A device found on the bus that this program has nothing for (no package
// for its product): VERDICT_SKIPPED, with `why`.
void RecordDeviceSkipped(const service::DeviceRecord& device, const char* why);

// The open zone's device is about to be sent into its boot loader: from now
// until it is seen leaving it, ZoneInterruptNote names it, where its
// settings are and that the same command finishes it.
void NoteDeviceEntersLoader();
// That text, or null when no device waits in its loader. Safe on any
// thread (the console control handler's).
const char* ZoneInterruptNote();

// The run is being stopped (the control handler's thread): every zone in
// flight goes to the sink as "interrupted", with the phase it was in, its
// settings file and what finishes it, once; a zone that ends after this is
// not handed on again. Returns how many.
int RecordInterruptedZones();

// The version of a record as the program prints it ("2.00.13").
void FormatVersion(const service::DeviceRecord& device, char* out, size_t size);
