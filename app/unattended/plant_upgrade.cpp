#include "app/unattended/plant_upgrade.h"

#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/unattended/bus_run.h"
#include "app/console_helpers.h"
#include "app/options.h"
#include "app/unattended/plant_list.h"
#include "app/unattended/plant_options.h"
#include "app/unattended/progress_line.h"
#include "app/ports.h"
#include "app/unattended/run_json.h"
#include "app/unattended/run_report.h"
#include "app/unattended/zone_record.h"
#include "link/link_capture.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/port_names.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/store.h"
#include "platform/sync.h"

namespace {

constexpr uint32_t kFollowMs = 250;     // how often the bus runs' status is read

// A device of a bus whose zone is under way: a bus whose zones overlap has
// one in its programming, one coming back and one backed up.
struct InFlight {
  int device;                     // n of "device n of m", 0: the slot is free
  int zone;
  char name[48];
  char phase[24];                 // the phase it is in
  int percent;
  int tenth;                      // the tenth of the transfer a plain line named last
  uint32_t began;                 // clock when its zone was first heard of
  TransferEstimate estimate;      // of its transfer's time left
};
constexpr int kInFlight = 3;

struct BusFollow {
  const char* port;
  const char* given;              // the port as the user named it
  char statusFile[kPlantPathSize * 2];  // this bus run's own, made for it alone
  char logFile[kPlantPathSize + 32];
  platform::Process* process;
  bool ended;
  int exitCode;
  long offset;                    // status read up to here (whole lines)
  // Its progress line: the port's label and what is said of it, fitted to
  // the terminal's width each time it is drawn.
  char progressLabel[kPortLabelSize];
  char progress[kProgressMaxWidth + 1];
  InFlight inFlight[kInFlight];
  int devices;                    // device lines it has said
  bool notOpened;                 // it said its port did not open
  char why[96];                   // why not
};
BusFollow buses[kPortSlots];
int busCount = 0;

int whole = 0, current = 0, notWhole = 0;
bool abnormal = false;
// Devices not upgraded, for the summary: each device's line, and what
// finishes it, one after another.
struct NotUpgraded {
  char line[kZoneLineSize];
  char next[kZoneLineSize + kPlantPathSize * 2];
};
NotUpgraded notUpgraded[kPortSlots * 32];
int notUpgradedCount = 0;
// Devices skipped (not eligible), and ports that did not open: their lines.
char skipped[kPortSlots * 32][kZoneLineSize];
int skippedCount = 0;
PortNotTaken notOpened[kPortSlots * 2];
int notOpenedCount = 0;

// The control event (console.h) that is stopping the run, -1 while none
// is; set by the control handler's thread, read by the main thread.
std::atomic<int> stopEvent{-1};
// Released by the main thread once the summary is out, so that the control
// handler lets the process end only then.
platform::Semaphore* summarySaid = nullptr;

int OnPlantControl(int event) {
  int none = -1;
  stopEvent.compare_exchange_strong(none, event);
  // The main thread passes the event to every bus run, waits for them all
  // and says what each did; the process then ends as the signal would.
  if (summarySaid != nullptr) platform::SemaphoreWait(summarySaid, platform::kInfinite);
  return 0;
}

void NoteNotOpened(const char* port, const char* why) {
  if (notOpenedCount >= static_cast<int>(sizeof notOpened / sizeof notOpened[0])) return;
  PortNotTaken& n = notOpened[notOpenedCount++];
  std::snprintf(n.port, sizeof n.port, "%s", port);
  std::snprintf(n.why, sizeof n.why, "%s", why);
  AddUnopenedPortToRunReport(port, why);
}

// A text of a bus run's as it reaches the terminal and the summary: its
// control bytes, and bytes that are no UTF-8, as '?'.
std::string Shown(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  MakePrintable(copy.data());
  return copy.data();
}

// What finishes a device that is not whole, after its line in the summary:
// its name, where its settings are, and what a person does.
void WhatFinishes(const runjson::ReportDevice& d, char* out, size_t size) {
  const std::string name = Shown(d.name), file = Shown(d.backupFile);
  const std::string finish = d.finish.empty() ? "run the same command again" : Shown(d.finish);
  if (!file.empty())
    std::snprintf(out, size, "\"%s\": its settings are in %s; %s", name.c_str(), file.c_str(),
                  finish.c_str());
  else
    std::snprintf(out, size, "\"%s\": %s", name.c_str(), finish.c_str());
}

bool terminalOutput = false;
bool blockShown = false;
platform::ConsolePosition blockAt = {0, 0};

// Rewrites the port lines in place below what was printed, after `line`
// (a device's, or null) when there is one, written to `to`.
void Show(const char* line, std::FILE* to = stdout) {
  if (!terminalOutput) {
    if (line != nullptr) std::fprintf(to, "%s\n", line);
    return;
  }
  // The width read anew at each drawing: the window may have been resized.
  // One column is left free, so that a full line never wraps.
  const int columns = platform::ConsoleColumns();
  int width = columns > 1 ? columns - 1 : 79;
  if (width > kProgressMaxWidth) width = kProgressMaxWidth;
  if (blockShown) {
    platform::ConsoleSetCursor(blockAt);
    for (int b = 0; b < busCount; ++b)
      platform::ConsoleBlankRow(static_cast<int16_t>(blockAt.row + b), width + 1);
  }
  if (line != nullptr || !blockShown) {
    if (line != nullptr) std::fprintf(to, "%s\r\n", line);
    blockAt = platform::ConsoleGetCursor();
    blockAt.column = 0;
  }
  for (int b = 0; b < busCount; ++b) {
    char line[kProgressMaxWidth + 1];
    FitProgressLine(buses[b].progressLabel, buses[b].progress, width, line, sizeof line);
    std::printf("%s\r\n", line);
  }
  blockShown = true;
}

// "<port>: <what>", or "<port> zone <Z>: <what>" while a zone is under way.
// The port as the user named it with its terminal beside it; a name too
// long for the line keeps its end, which tells ports apart.
// snprintf, for a line that is cut on purpose where it has no more room.
void Put(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Put(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, size, format, args);
  va_end(args);
}

void SetProgress(BusFollow& bus, int zone, const char* what) {
  PortLabel(bus.port, bus.progressLabel, sizeof bus.progressLabel);
  if (zone > 0)
    Put(bus.progress, sizeof bus.progress, "zone %d: %s", zone, what);
  else
    Put(bus.progress, sizeof bus.progress, "%s", what);
}

// "1:05" for 65000 ms.
void Minutes(uint32_t ms, char* out, size_t size) {
  const uint32_t s = ms / 1000;
  std::snprintf(out, size, "%u:%02u", s / 60, s % 60);
}

// The slot of device n of a bus. A device heard of for the first time begins
// its zone with its backup: a device still at its backup or settle then has
// ended its zone, and its slot is free again.
InFlight& SlotOf(BusFollow& bus, int n) {
  for (InFlight& f : bus.inFlight)
    if (f.device == n) return f;
  InFlight* free = nullptr;
  for (InFlight& f : bus.inFlight) {
    if (f.device != 0 && (std::strcmp(f.phase, "backup") == 0 || std::strcmp(f.phase, "settle") == 0))
      f.device = 0;
    if (f.device == 0 && free == nullptr) free = &f;
  }
  if (free == nullptr) {  // the oldest goes
    free = &bus.inFlight[0];
    for (InFlight& f : bus.inFlight)
      if (f.device < free->device) free = &f;
  }
  *free = {};
  free->device = n;
  free->began = platform::MonotonicMs();
  free->tenth = -1;
  return *free;
}

// "zone 3 "B", device 2 of 4: transfer 40%, 0:34, about 0:50 left"
void DescribeInFlight(const InFlight& f, int m, uint32_t now, char* out, size_t size) {
  const bool transfer = std::strcmp(f.phase, "transfer") == 0;
  char elapsed[16], left[40] = "";
  Minutes(now - f.began, elapsed, sizeof elapsed);
  const int leftMs = transfer ? TransferEstimateLeftMs(f.estimate, now) : -1;
  if (leftMs >= 0) {
    char estimate[16];
    Minutes(static_cast<uint32_t>(leftMs), estimate, sizeof estimate);
    std::snprintf(left, sizeof left, ", about %s left", estimate);
  }
  char step[40];
  if (transfer)
    std::snprintf(step, sizeof step, "transfer %d%%", f.percent);
  else
    std::snprintf(step, sizeof step, "%s", f.phase);
  char who[64] = "";
  if (f.name[0] != '\0') std::snprintf(who, sizeof who, " \"%s\"", f.name);
  if (m > 0)
    Put(out, size, "zone %d%s, device %d of %d: %s, %s%s", f.zone, who, f.device, m, step,
        elapsed, left);
  else
    Put(out, size, "zone %d%s: %s, %s%s", f.zone, who, step, elapsed, left);
}

// Whether a phase is one of the device in its boot loader.
bool InItsLoader(const char* phase) {
  return std::strcmp(phase, "loader search") == 0 || std::strcmp(phase, "transfer") == 0 ||
         std::strcmp(phase, "restart") == 0 || std::strcmp(phase, "boot address") == 0;
}

// A bus run's progress of one zone.
void OnProgressLine(BusFollow& bus, const runjson::StatusLine& said) {
  char name[48];
  std::snprintf(name, sizeof name, "%s", said.name.c_str());
  MakePrintable(name);  // after the cut: a character cut in two is shown as '?'
  const int percent = said.percent, zone = said.zone, n = said.n, m = said.m;
  const char* phase = said.phase.c_str();
  InFlight& f = SlotOf(bus, n);
  f.zone = zone;
  std::snprintf(f.name, sizeof f.name, "%s", name);
  const bool phaseChanged = std::strcmp(f.phase, phase) != 0;
  std::snprintf(f.phase, sizeof f.phase, "%s", phase);
  f.percent = percent;
  const bool transfer = std::strcmp(f.phase, "transfer") == 0;
  const uint32_t now = platform::MonotonicMs();
  if (transfer) TransferEstimateStep(f.estimate, percent, now);
  char what[200];
  DescribeInFlight(f, m, now, what, sizeof what);
  const int tenth = transfer ? percent / 10 : -1;
  if (!terminalOutput) {
    // A file gets a line when a device's phase changes and at each tenth of
    // its transfer, each with the time it was said.
    if (!phaseChanged && tenth == f.tenth) return;
    f.tenth = tenth;
    char clock[16], label[kPortLabelSize];
    LocalClockNow(clock, sizeof clock);
    PortLabel(bus.port, label, sizeof label);  // whole: a file's line has no width
    std::printf("progress %s %s: %s\n", clock, label, what);
    return;
  }
  // On a terminal, one line a port: the device in its loader first, then
  // the others in flight by their zone and phase.
  const InFlight* first = nullptr;
  for (const InFlight& g : bus.inFlight)
    if (g.device != 0 && InItsLoader(g.phase)) first = &g;
  if (first == nullptr) first = &f;
  char line[kProgressMaxWidth + 1];
  DescribeInFlight(*first, m, now, line, sizeof line);
  for (const InFlight& g : bus.inFlight) {
    if (g.device == 0 || &g == first) continue;
    const size_t used = std::strlen(line);
    Put(line + used, sizeof line - used, "; zone %d: %s", g.zone, g.phase);
  }
  SetProgress(bus, 0, line);
  Show(nullptr);
}

void OnStatusLine(BusFollow& bus, const std::string& text) {
  runjson::StatusLine said;
  if (!runjson::ReadStatusLine(text, &said)) {
    std::fprintf(stderr, "flashloader: a line of the run on %s was not read\n", bus.given);
    return;
  }
  if (said.kind == runjson::StatusLine::DEVICE) {
    const std::string shown = Shown(said.line);
    const char* line = shown.c_str();
    const int verdict = said.verdict;
    AddToRunReport(said.device.c_str());
    if (verdict == VERDICT_SKIPPED) {  // named, reported and listed, not counted
      if (skippedCount < static_cast<int>(sizeof skipped / sizeof skipped[0]))
        std::snprintf(skipped[skippedCount++], kZoneLineSize, "%s", line);
      Show(line);
      return;
    }
    ++bus.devices;
    if (verdict == VERDICT_WHOLE) ++whole;
    else if (verdict == VERDICT_CURRENT) ++current;
    else {
      ++notWhole;
      if (notUpgradedCount < static_cast<int>(sizeof notUpgraded / sizeof notUpgraded[0])) {
        // "...: not upgraded: why" is said as "...: why" under the summary.
        NotUpgraded& n = notUpgraded[notUpgradedCount++];
        std::snprintf(n.line, sizeof n.line, "%s", line);
        char* saidAt = std::strstr(n.line, ": not upgraded: ");
        if (saidAt != nullptr) std::memmove(saidAt + 2, saidAt + 16, std::strlen(saidAt + 16) + 1);
        runjson::ReportDevice device;
        runjson::ReadDevice(said.device, &device);
        WhatFinishes(device, n.next, sizeof n.next);
      }
    }
    Show(line);
  } else if (said.kind == runjson::StatusLine::PROGRESS) {
    OnProgressLine(bus, said);
  } else if (said.kind == runjson::StatusLine::UNOPENED) {
    bus.notOpened = true;
    std::snprintf(bus.why, sizeof bus.why, "%s", said.text.c_str());
    MakePrintable(bus.why);
  } else {
    std::fprintf(stderr, "flashloader: %s\n", Shown(said.text).c_str());
  }
}

// Reads what the bus run has said since the last look, whole lines only,
// however long.
void Follow(BusFollow& bus) {
  std::FILE* f = std::fopen(bus.statusFile, "rb");
  if (f == nullptr) return;
  if (std::fseek(f, bus.offset, SEEK_SET) == 0) {
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      OnStatusLine(bus, text.substr(begin, end - begin));
    bus.offset += static_cast<long>(begin);
  }
  std::fclose(f);
}

// The "-f" and "-b" options as the command line set them, for each bus run
// (in one argument each, however the user wrote them).
int PassedOn(const char** out) {
  int n = 0;
  if (commandLineOptions.postFlashWrite != UNSET)
    out[n++] = commandLineOptions.postFlashWrite == YES ? "-fYES" : "-fNO";
  if (commandLineOptions.settingsBackup != UNSET)
    out[n++] = commandLineOptions.settingsBackup == YES ? "-bYES" : "-bNO";
  return n;
}

// The command line as given, each argument that is not plainly a word
// quoted as a shell would take it, controls as '?'.
char runCommand[1024] = "flashloader";

// The head of this run in the bus's log, so that a run appended to the log
// of an earlier one is told apart: when it began (with the zone), the
// program's version, the command and the port. The bus run appends below.
void WriteLogHeader(const BusFollow& bus) {
  std::FILE* log = platform::FileAppendExisting(bus.logFile);
  const bool again = log != nullptr;
  if (log == nullptr) log = platform::FileCreateNew(bus.logFile);
  if (log == nullptr) return;  // the bus run's own open says it, if it fails too
  char began[40], port[kPortLabelSize];
  LocalDateTimeNow(began, sizeof began);
  PortLabel(bus.port, port, sizeof port);
  MakePrintable(port);
  std::fprintf(log, "%s== %s flashloader %d.%02d.%02d\n== command: %s\n== port: %s\n",
               again ? "\n" : "", began, kProgramRelease, kProgramPrototype, kProgramBuild,
               runCommand, port);
  std::fclose(log);
}

bool StartBus(BusFollow& bus, int index, const char* self) {
  char statusOption[kPlantPathSize + 48], portOption[kPlantPathSize + 16];
  char captureOption[kPlantPathSize + 48];
  std::snprintf(statusOption, sizeof statusOption, "--bus-run=%s", bus.statusFile);
  // The port as the user named it: its identity, which the bus run keys
  // its journal by, whatever terminal it leads to today.
  std::snprintf(portOption, sizeof portOption, "--port=%.255s", ComPortGiven[index]);
  const char* args[12] = {self, statusOption, portOption};
  int n = 3;
  n += PassedOn(args + n);
  if (plantOptions.oneAtATime) args[n++] = "--one-at-a-time";
  if (plantOptions.captureFile[0] != '\0') {
    // The first port's wire goes to the file named, the others' beside it,
    // each named by its port as given.
    char path[kPlantPathSize + 32], part[kPlantPathSize];
    if (index == 0) std::snprintf(path, sizeof path, "%s", plantOptions.captureFile);
    else if (!PortFilePart(index, busCount, part, sizeof part) ||
             !tarbus::CapturePathFor(plantOptions.captureFile, part, path, sizeof path))
      path[0] = '\0';
    if (path[0] != '\0') {
      std::snprintf(captureOption, sizeof captureOption, "--capture=%s", path);
      args[n++] = captureOption;
    }
  }
  args[n] = nullptr;
  bus.process = platform::ProcessStart(args, bus.logFile);
  const int error = platform::LastError();
  if (bus.process == nullptr && platform::FileOpenRefusal(error) != platform::FILE_NOT_REFUSED)
    std::fprintf(stderr, "flashloader: cannot write the log %s: %s\n", bus.logFile,
                 platform::FileErrorText(error));
  return bus.process != nullptr;
}

// Makes the bus run's status file, for it alone: a new file under a name
// of this run's (its process id and the bus), never one that is there (a
// file a killed run left, a link planted under the name).
bool MakeStatusFile(BusFollow& bus, int index) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "flashloader-%d-%d%s%.0d.status",
                  platform::ProcessCurrentId(), index + 1, attempt > 0 ? "-" : "", attempt);
    if (!platform::PathInCurrentFolder(name, bus.statusFile, sizeof bus.statusFile)) return false;
    std::FILE* f = platform::FileCreateNew(bus.statusFile);
    if (f != nullptr) {
      std::fclose(f);
      return true;
    }
    if (!platform::PathTaken(bus.statusFile)) break;  // not taken, yet not made: give up
  }
  bus.statusFile[0] = '\0';
  return false;
}

}  // namespace

namespace {

bool NormalEnd(const BusFollow& bus) {
  // A run that says it left a device not whole has said which: one that
  // ends so without a device line did not end as it meant to.
  return bus.exitCode == BUS_RUN_WHOLE || bus.exitCode == BUS_RUN_NOTHING ||
         (bus.exitCode == BUS_RUN_NOT_WHOLE && bus.devices > 0);
}

// The bus run has ended with `code`: what it comes to.
void BusEnded(BusFollow& bus, int code) {
  bus.ended = true;
  bus.exitCode = code;
  if (bus.statusFile[0] != '\0') std::remove(bus.statusFile);
  if (code == BUS_RUN_NOT_OPENED) {
    NoteNotOpened(bus.given, bus.notOpened ? bus.why : "could not open");
    SetProgress(bus, 0, "could not open the port");
    // Said at once on standard error, as every mode says it.
    char name[platform::kPortGivenNameSize * 2 + 4], line[sizeof name + sizeof bus.why + 16];
    PortNotOpenedName(bus.given, name, sizeof name);
    std::snprintf(line, sizeof line, "flashloader: %s: %s", name,
                  bus.notOpened ? bus.why : "could not open");
    Show(line, stderr);
  } else if (!NormalEnd(bus)) {
    abnormal = true;
    SetProgress(bus, 0, stopEvent.load() >= 0 ? "stopped" : "the run ended abnormally");
  } else {
    SetProgress(bus, 0, "done");
  }
}

}  // namespace

void NoteRunCommand(int argc, char** argv) {
  size_t used = 0;
  runCommand[0] = '\0';
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    char arg[512];
    std::snprintf(arg, sizeof arg, "%s", argv[i]);
    MakePrintable(arg);
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%";
    bool plain = arg[0] != '\0';
    for (const char* c = arg; *c != '\0'; ++c) plain &= std::strchr(kPlain, *c) != nullptr;
    char quoted[sizeof arg * 4 + 3];
    size_t q = 0;
    if (!plain) quoted[q++] = '\'';
    for (const char* c = arg; *c != '\0'; ++c) {
      if (*c == '\'' && !plain) {
        std::memcpy(quoted + q, "'\\''", 4);  // ' ends the quote, \' is one, ' begins again
        q += 4;
      } else {
        quoted[q++] = *c;
      }
    }
    if (!plain) quoted[q++] = '\'';
    quoted[q] = '\0';
    const int n = std::snprintf(runCommand + used, sizeof runCommand - used, "%s%s",
                                i > 0 ? " " : "", quoted);
    if (n < 0 || used + static_cast<size_t>(n) >= sizeof runCommand) break;
    used += static_cast<size_t>(n);
  }
}

int RunUpgradeAll(bool terminal) {
  terminalOutput = terminal;
  busCount = CollectPlantPorts();
  if (busCount <= 0 && portsNotTakenCount == 0) {
    std::fprintf(stderr, "flashloader: no port to upgrade on\n");
    return BUS_RUN_NOTHING;
  }
  char self[kPlantPathSize * 2];
  if (!platform::SelfExecutablePath(self, sizeof self)) {
    std::fprintf(stderr, "flashloader: cannot find the program's own file to run each bus\n");
    return BUS_RUN_NOT_WHOLE;
  }
  // A signal stops every bus run, each through its own handler, and the
  // summary then says what each did before this process ends by it.
  summarySaid = platform::SemaphoreCreate(0, 1);
  platform::ConsoleSetControlHandler(OnPlantControl);
  BeginRunReport(plantOptions.reportFile);
  for (int i = 0; i < portsNotTakenCount; ++i)
    NoteNotOpened(portsNotTaken[i].port, portsNotTaken[i].why);
  for (int b = 0; b < busCount; ++b) {
    BusFollow& bus = buses[b];
    bus = {};
    bus.port = ComPortList[b];
    bus.given = ComPortGiven[b];
    SetProgress(bus, 0, "discovering the devices");
    // Named as the capture names a further port's file, by the port as
    // given: "flashloader-<port part>.log".
    char part[kPlantPathSize];
    const bool named = PortFilePart(b, busCount, part, sizeof part) &&
                       tarbus::CapturePathFor("flashloader.log", part, bus.logFile,
                                              sizeof bus.logFile) &&
                       MakeStatusFile(bus, b);
    if (named) WriteLogHeader(bus);
    if (!named || !StartBus(bus, b, self)) {
      std::fprintf(stderr, "flashloader: cannot start the run on %s\n", bus.port);
      BusEnded(bus, -1);
      SetProgress(bus, 0, "not started");
    }
  }
  Show(nullptr);
  bool passedOn = false;
  for (int running = busCount; running > 0;) {
    platform::SleepMs(kFollowMs);
    const int event = stopEvent.load();
    if (event >= 0 && !passedOn) {
      passedOn = true;
      for (int b = 0; b < busCount; ++b)
        if (!buses[b].ended) platform::ProcessSendControl(buses[b].process, event);
    }
    running = 0;
    for (int b = 0; b < busCount; ++b) {
      BusFollow& bus = buses[b];
      if (bus.ended) continue;
      int code = 0;
      const int state = platform::ProcessWait(bus.process, 0, &code);
      Follow(bus);  // after the look: a run that has ended has said all
      if (state == platform::PROCESS_RUNNING) {
        ++running;
        continue;
      }
      // A run whose end cannot be learned has not ended normally.
      if (state != platform::PROCESS_ENDED) code = -1;
      platform::ProcessRelease(bus.process);
      bus.process = nullptr;
      BusEnded(bus, code);
      Show(nullptr);
    }
  }
  EndRunReport();
  const bool stopped = stopEvent.load() >= 0;
  // What needs a person first: the counts, then each device not whole with
  // what finishes it, the buses not opened or not ended, the devices skipped.
  std::printf("upgraded %d, already current %d, not upgraded %d", whole, current, notWhole);
  if (skippedCount > 0) std::printf(", skipped %d", skippedCount);
  if (notOpenedCount > 0) std::printf(", ports not opened %d", notOpenedCount);
  std::printf("\n");
  for (int i = 0; i < notUpgradedCount; ++i)
    std::printf("  %s\n      %s\n", notUpgraded[i].line, notUpgraded[i].next);
  for (int i = 0; i < notOpenedCount; ++i)
    std::printf("  %s: could not open: %s\n", notOpened[i].port, notOpened[i].why);
  for (int b = 0; b < busCount; ++b) {
    const BusFollow& bus = buses[b];
    if (NormalEnd(bus) || bus.exitCode == BUS_RUN_NOT_OPENED) continue;
    if (stopped)
      std::printf("  %s: its run was stopped before its end; run the same command again to "
                  "finish its devices; its screens are in %s\n",
                  bus.given, bus.logFile);
    else
      std::printf("  %s: the run on this bus ended abnormally (exit %d); its screens are in %s\n",
                  bus.given, bus.exitCode, bus.logFile);
  }
  for (int i = 0; i < skippedCount; ++i) std::printf("  %s\n", skipped[i]);
  std::fflush(stdout);
  if (stopped) {
    // The control handler's thread ends the process as the signal would.
    platform::SemaphoreRelease(summarySaid);
    for (;;) platform::SleepMs(1000);
  }
  if (abnormal || notWhole > 0 || notOpenedCount > 0) return BUS_RUN_NOT_WHOLE;
  return whole + current > 0 ? BUS_RUN_WHOLE : BUS_RUN_NOTHING;
}
