// The JSON the program writes and reads back: the run's report, the lines of
// --list --json, and the status lines a bus run hands the plant run. Each
// text has its writer and its reader side by side, over one library
// (nlohmann-json), so that what one side writes the other reads.
//
// Texts from the bus and the command line (names, model numbers, port paths)
// go through as UTF-8; a byte that is no valid UTF-8 is written as U+FFFD;
// quotes, backslashes and control bytes are escaped. An object is written on
// one line, `"key": value` pairs parted by ", ", keys in their documented
// order; there is no limit to a text's length but memory.
//
// Results: the writers return the text (no newline); the readers return
// false for a text that is no JSON or not the object expected, and never
// throw.
// Threads: any; nothing here is shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runjson {

// `size` bytes of a device's text, up to its first NUL.
std::string FixedText(const char* text, size_t size);

// A device of the run's report: what became of it.
struct ReportDevice {
  std::string port;      // as the user named it
  std::string terminal;  // the device path it led to
  int homeAddress = 0;
  int zone = 0;
  std::string model;
  uint32_t serial = 0;
  std::string name;
  std::string versionBefore;
  std::optional<std::string> versionAfter;  // none: no read after the zone answered
  std::string targetVersion;
  std::string backupFile;   // where its settings still are, "" once they are back
  std::string outcome;      // "whole", "current", "interrupted", ...
  std::string failedPhase;  // where it failed, or where it was when the run was stopped
  std::string started, ended;
  std::vector<std::pair<std::string, uint32_t>> phaseMs;
  double chunkRequestsPerChunk = 0;
  std::string error;
  std::string finish;          // what finishes it, "" when nothing is left to do
  bool fromJournal = false;  // "from_journal": its upgrade was one an earlier run left unfinished
};
std::string DeviceText(const ReportDevice& device);
bool ReadDevice(std::string_view text, ReportDevice* device);
// Any JSON object, in the layout above: a device object another part of the
// program made, kept as it is. False when `text` is no object.
bool ObjectLine(std::string_view text, std::string* line);

// A port that did not open, in the report's "unopened_ports".
struct UnopenedPort {
  std::string port;
  std::string reason;
};
std::string UnopenedPortText(const UnopenedPort& port);
bool ReadUnopenedPort(std::string_view text, UnopenedPort* port);

// A firmware package the program carries: its product, version and the
// SHA-256 of its image (lower-case hex).
struct ReportPackage {
  int product = 0;
  std::string version;
  std::string sha256;
};

// The report's document. Writing takes the devices' and the unopened
// ports' objects as lines made above; reading gives them back parsed.
struct ReportHead {
  std::string program;  // the program's version
  std::string host;     // the PC it ran on
  std::string runId;    // this run's own, unlike any other run's
  std::vector<ReportPackage> packages;
  std::string started, ended;  // "" for ended while the run goes on
};
std::string ReportText(const ReportHead& head, const std::vector<std::string>& devices,
                       const std::vector<std::string>& unopened);
struct Report {
  ReportHead head;
  std::vector<ReportDevice> devices;
  std::vector<UnopenedPort> unopened;
};
bool ReadReport(std::string_view text, Report* report);

// A device of --list --json.
struct ListedDevice {
  std::string port, terminal;
  int address = 0, zone = 0, homeAddress = 0, product = 0;
  std::string model, name;
  uint32_t serial = 0;
  std::string version;
  std::string mode = "application";  // "application", "loader", or "missing": seen on the
                                     // port before and silent now
  bool eligible = false, needsUpgrade = false, interrupted = false;
};
std::string ListedDeviceText(const ListedDevice& device);
bool ReadListedDevice(std::string_view text, ListedDevice* device);

// A line of a bus run's status file.
struct StatusLine {
  enum Kind { DEVICE, PROGRESS, UNOPENED, MESSAGE } kind = MESSAGE;
  // DEVICE: the zone's verdict (app/unattended/zone_record.h), the line for
  // a person, the device's report object (a line of DeviceText).
  int verdict = 0;
  std::string line;
  std::string device;
  // PROGRESS: the zone (as its line names it), device n of m, the phase,
  // the transfer's percent, the device's name.
  int zone = 0, n = 0, m = 0;
  std::string phase;
  int percent = 0;
  std::string name;
  // UNOPENED: why the port did not open; MESSAGE: what to say ("error").
  std::string text;
};
std::string StatusLineText(const StatusLine& status);
bool ReadStatusLine(std::string_view text, StatusLine* status);

}  // namespace runjson
