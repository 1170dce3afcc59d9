#include "app/plant_upgrade.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/bus_run.h"
#include "app/console_helpers.h"
#include "app/options.h"
#include "app/plant_list.h"
#include "app/plant_options.h"
#include "app/ports.h"
#include "app/run_report.h"
#include "app/zone_record.h"
#include "link/link_capture.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/port_names.h"
#include "platform/process.h"
#include "platform/store.h"
#include "platform/sync.h"

namespace {

constexpr uint32_t kFollowMs = 250;     // how often the bus runs' status is read
constexpr size_t kStatusLineSize = kZoneLineSize + kZoneJsonSize + 32;
constexpr int kProgressWidth = 79;      // a progress line never wraps

struct BusFollow {
  const char* port;
  char statusFile[kPlantPathSize + 32];
  char logFile[kPlantPathSize + 32];
  platform::Process* process;
  bool ended;
  int exitCode;
  long offset;                    // status read up to here (whole lines)
  char progress[kProgressWidth + 1];
  char phase[24];                 // the phase the plain progress line named last
  int tenth;                      // and the tenth of the transfer
  int device;                     // n of "device n of m", 0 before the first
  uint32_t deviceBegan;           // clock when the device's zone was first heard of
  uint32_t transferBegan;         // clock when its transfer was first heard of, 0 before
  int transferFrom;               // the percent the transfer was at then
};
BusFollow buses[kPortSlots];
int busCount = 0;

int whole = 0, current = 0, notWhole = 0;
bool abnormal = false;
// Devices not upgraded, for the summary: their lines, one after another.
char notUpgraded[kPortSlots * 32][kZoneLineSize];
int notUpgradedCount = 0;

bool terminalOutput = false;
bool blockShown = false;
platform::ConsolePosition blockAt = {0, 0};

// Rewrites the port lines in place below what was printed, after `line`
// (a device's, or null) when there is one.
void Show(const char* line) {
  if (!terminalOutput) {
    if (line != nullptr) std::printf("%s\n", line);
    return;
  }
  if (blockShown) {
    platform::ConsoleSetCursor(blockAt);
    for (int b = 0; b < busCount; ++b)
      platform::ConsoleBlankRow(static_cast<int16_t>(blockAt.row + b), kProgressWidth + 1);
  }
  if (line != nullptr || !blockShown) {
    if (line != nullptr) std::printf("%s\r\n", line);
    blockAt = platform::ConsoleGetCursor();
    blockAt.column = 0;
  }
  for (int b = 0; b < busCount; ++b) std::printf("%.*s\r\n", kProgressWidth, buses[b].progress);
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
  char label[kPortLabelSize], rest[kProgressWidth + 1];
  PortLabel(bus.port, label, sizeof label);
  if (zone > 0)
    Put(rest, sizeof rest, "zone %d: %s", zone, what);
  else
    Put(rest, sizeof rest, "%s", what);
  const size_t length = std::strlen(label), used = std::strlen(rest) + 2;
  const size_t room = used + 12 < kProgressWidth ? kProgressWidth - used : 12;
  if (length > room)
    Put(bus.progress, sizeof bus.progress, "...%s: %s", label + length - (room - 3),
                  rest);
  else
    Put(bus.progress, sizeof bus.progress, "%s: %s", label, rest);
}

// "1:05" for 65000 ms.
void Minutes(uint32_t ms, char* out, size_t size) {
  const uint32_t s = ms / 1000;
  std::snprintf(out, size, "%u:%02u", s / 60, s % 60);
}

void OnStatusLine(BusFollow& bus, char* text) {
  if (std::strncmp(text, "device ", 7) == 0) {
    char* tab = std::strchr(text, '\t');
    if (tab == nullptr) return;
    *tab = '\0';
    MakePrintable(text + 7);  // the device's texts, as they reach the terminal and the summary
    const int verdict = std::atoi(text + 7);
    const char* line = std::strchr(text + 7, ' ');
    line = line != nullptr ? line + 1 : "";
    AddToRunReport(tab + 1);
    if (verdict == VERDICT_SKIPPED) {  // named and reported, not counted
      Show(line);
      return;
    }
    if (verdict == VERDICT_WHOLE) ++whole;
    else if (verdict == VERDICT_CURRENT) ++current;
    else {
      ++notWhole;
      if (notUpgradedCount < static_cast<int>(sizeof notUpgraded / sizeof notUpgraded[0])) {
        // "...: not upgraded: why" is said as "...: why" under the summary.
        char* out = notUpgraded[notUpgradedCount++];
        std::snprintf(out, kZoneLineSize, "%s", line);
        char* said = std::strstr(out, ": not upgraded: ");
        if (said != nullptr) std::memmove(said + 2, said + 16, std::strlen(said + 16) + 1);
      }
    }
    Show(line);
  } else if (std::strncmp(text, "progress ", 9) == 0) {
    // "progress <zone> <n>/<m> <phase, maybe of several words> <percent>\t<name>"
    char* tab = std::strchr(text, '\t');
    char name[48] = "";
    if (tab != nullptr) {
      *tab = '\0';
      std::snprintf(name, sizeof name, "%s", tab + 1);
      MakePrintable(name);
    }
    char* last = std::strrchr(text, ' ');
    if (last == nullptr) return;
    const int percent = std::atoi(last + 1);
    *last = '\0';
    const int zone = std::atoi(text + 9);
    int n = 0, m = 0;
    const char* words = std::strchr(text + 9, ' ');
    if (words != nullptr && std::sscanf(words + 1, "%d/%d", &n, &m) == 2)
      words = std::strchr(words + 1, ' ');
    char phase[24];
    std::snprintf(phase, sizeof phase, "%s", words != nullptr ? words + 1 : "");
    const bool transfer = std::strcmp(phase, "transfer") == 0;
    const uint32_t now = platform::MonotonicMs();
    if (n != bus.device) {
      bus.device = n;
      bus.deviceBegan = now;
      bus.transferBegan = 0;
    }
    if (transfer && bus.transferBegan == 0) {
      bus.transferBegan = now;
      bus.transferFrom = percent;
    }
    char elapsed[16], left[40] = "", what[200];
    Minutes(now - bus.deviceBegan, elapsed, sizeof elapsed);
    if (transfer && percent > bus.transferFrom && now != bus.transferBegan) {
      // The rest of the transfer at the pace it has gone so far.
      const uint64_t spent = now - bus.transferBegan;
      char estimate[16];
      Minutes(static_cast<uint32_t>(spent * static_cast<uint64_t>(100 - percent) /
                                    static_cast<uint64_t>(percent - bus.transferFrom)),
              estimate, sizeof estimate);
      std::snprintf(left, sizeof left, ", about %s left", estimate);
    }
    char step[40];
    if (transfer)
      std::snprintf(step, sizeof step, "transfer %d%%", percent);
    else
      std::snprintf(step, sizeof step, "%s", phase);
    char who[96] = "";
    if (name[0] != '\0') std::snprintf(who, sizeof who, " \"%s\"", name);
    if (m > 0)
      Put(what, sizeof what, "zone %d%s, device %d of %d: %s, %s%s", zone, who, n, m, step,
          elapsed, left);
    else
      Put(what, sizeof what, "zone %d%s: %s, %s%s", zone, who, step, elapsed, left);
    SetProgress(bus, 0, what);
    const int tenth = transfer ? percent / 10 : -1;
    if (terminalOutput) {
      Show(nullptr);
    } else if (std::strcmp(phase, bus.phase) != 0 || tenth != bus.tenth) {
      // A file gets a line when the phase changes and at each tenth of the
      // transfer, each with the time it was said.
      std::snprintf(bus.phase, sizeof bus.phase, "%s", phase);
      bus.tenth = tenth;
      char clock[16], label[kPortLabelSize];
      LocalClockNow(clock, sizeof clock);
      PortLabel(bus.port, label, sizeof label);  // whole: a file's line has no width
      std::printf("progress %s %s: %s\n", clock, label, what);
    }
  } else if (std::strncmp(text, "error ", 6) == 0) {
    std::fprintf(stderr, "flashloader: %s\n", text + 6);
  }
}

// Reads what the bus run has said since the last look, whole lines only.
void Follow(BusFollow& bus) {
  std::FILE* f = std::fopen(bus.statusFile, "rb");
  if (f == nullptr) return;
  static char text[kStatusLineSize];
  for (;;) {
    if (std::fseek(f, bus.offset, SEEK_SET) != 0) break;
    if (std::fgets(text, sizeof text, f) == nullptr) break;
    const size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') {
      // Not whole yet, or longer than any line a bus run writes: skipped.
      if (n + 1 >= sizeof text) bus.offset += static_cast<long>(n);
      else break;
      continue;
    }
    bus.offset += static_cast<long>(n);
    text[n - 1] = '\0';
    OnStatusLine(bus, text);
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
  if (plantOptions.captureFile[0] != '\0') {
    // The first port's wire goes to the file named, the others' beside it.
    char path[kPlantPathSize + 32];
    if (index == 0) std::snprintf(path, sizeof path, "%s", plantOptions.captureFile);
    else if (!tarbus::CapturePathFor(plantOptions.captureFile, bus.port, path, sizeof path))
      path[0] = '\0';
    if (path[0] != '\0') {
      std::snprintf(captureOption, sizeof captureOption, "--capture=%s", path);
      args[n++] = captureOption;
    }
  }
  args[n] = nullptr;
  std::remove(bus.statusFile);
  std::FILE* f = std::fopen(bus.statusFile, "wb");
  if (f != nullptr) std::fclose(f);
  bus.process = platform::ProcessStart(args, bus.logFile);
  return bus.process != nullptr;
}

}  // namespace

int RunUpgradeAll(bool terminal) {
  terminalOutput = terminal;
  busCount = CollectPlantPorts();
  if (busCount <= 0) {
    std::fprintf(stderr, "flashloader: no port to upgrade on\n");
    return BUS_RUN_NOTHING;
  }
  char self[kPlantPathSize * 2];
  if (!platform::SelfExecutablePath(self, sizeof self)) {
    std::fprintf(stderr, "flashloader: cannot find the program's own file to run each bus\n");
    return BUS_RUN_NOT_WHOLE;
  }
  BeginRunReport(plantOptions.reportFile);
  for (int b = 0; b < busCount; ++b) {
    BusFollow& bus = buses[b];
    bus = {};
    bus.port = ComPortList[b];
    SetProgress(bus, 0, "discovering the devices");
    // Named as the capture names a further port's file: "flashloader-<port part>.log".
    const bool named = tarbus::CapturePathFor("flashloader.status", bus.port, bus.statusFile,
                                              sizeof bus.statusFile) &&
                       tarbus::CapturePathFor("flashloader.log", bus.port, bus.logFile,
                                              sizeof bus.logFile);
    if (!named || !StartBus(bus, b, self)) {
      std::fprintf(stderr, "flashloader: cannot start the run on %s\n", bus.port);
      bus.ended = true;
      bus.exitCode = -1;
      abnormal = true;
      SetProgress(bus, 0, "not started");
    }
  }
  Show(nullptr);
  for (int running = busCount; running > 0;) {
    platform::SleepMs(kFollowMs);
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
      bus.ended = true;
      bus.exitCode = code;
      platform::ProcessRelease(bus.process);
      bus.process = nullptr;
      std::remove(bus.statusFile);
      if (code != BUS_RUN_WHOLE && code != BUS_RUN_NOTHING && code != BUS_RUN_NOT_WHOLE) {
        abnormal = true;
        SetProgress(bus, 0, "the run ended abnormally");
      } else {
        SetProgress(bus, 0, "done");
      }
      Show(nullptr);
    }
  }
  EndRunReport();
  std::printf("upgraded %d, already current %d, not upgraded %d\n", whole, current, notWhole);
  for (int i = 0; i < notUpgradedCount; ++i) std::printf("  %s\n", notUpgraded[i]);
  for (int b = 0; b < busCount; ++b) {
    const BusFollow& bus = buses[b];
    if (bus.exitCode == BUS_RUN_WHOLE || bus.exitCode == BUS_RUN_NOTHING ||
        bus.exitCode == BUS_RUN_NOT_WHOLE)
      continue;
    std::printf("  %s: the run on this bus ended abnormally (exit %d); its screens are in %s\n",
                platform::ShownPortName(bus.port), bus.exitCode, bus.logFile);
  }
  std::fflush(stdout);
  if (abnormal || notWhole > 0) return BUS_RUN_NOT_WHOLE;
  return whole + current > 0 ? BUS_RUN_WHOLE : BUS_RUN_NOTHING;
}
