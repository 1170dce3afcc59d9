/*
 * Keeps the JSON report of an unattended run on disk, rewriting it whole after every change.
 * BeginRunReport sets the path and the start time, AddToRunReport and AddPortNotOpenedToRunReport
 * each keep one more object, and EndRunReport stamps the end. Each of them then calls Write, which
 * writes a ".part" file beside the report, syncs it and renames it over the report, so the report
 * is never edited in place. With no path, every call does nothing and returns 1.
 */
#include "app/run_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/plant_options.h"
#include "app/zone_record.h"
#include "package/package.h"
#include "platform/file.h"

namespace {

// Every device of the most ports a plant run takes.
constexpr int kReportDevices = kPlantPortsMax * 32;

// Empty means no report: every entry point returns 1 without touching a file.
char reportPath[kPlantPathSize];
char started[32], ended[32];
int deviceCount = 0;
// Each device's object: written once, read at every write of the report.
char* devices[kReportDevices];
// Set after the first failed write, so standard error gets one message however many writes fail.
bool complained = false;
// The ports that did not open, each as its JSON object.
constexpr int kReportPorts = kPlantPortsMax * 2;
char notOpened[kReportPorts][512];
int notOpenedCount = 0;

// Gives a UTC "YYYY-MM-DDTHH:MM:SSZ" text, or "" when gmtime or strftime fails, so the report then
// shows an empty time.
void Now(char (&out)[32]) {
  const std::time_t t = std::time(nullptr);
  const std::tm* utc = std::gmtime(&t);
  if (utc == nullptr || std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", utc) == 0)
    out[0] = '\0';
}

// Returns 1 on success or with no path, and 0 on any failure, after removing the ".part" file.
int Write() {
  if (reportPath[0] == '\0') return 1;
  char part[kPlantPathSize + 8];
  std::snprintf(part, sizeof part, "%s.part", reportPath);
  std::FILE* f = std::fopen(part, "wb");
  bool ok = f != nullptr;
  if (ok) {
    std::fprintf(f, "{\"program\": \"%d.%02d.%02d\",\n \"packages\": [", kProgramRelease,
                 kProgramPrototype, kProgramBuild);
    for (int i = 0; i < packageTable.packageCount; ++i) {
      const FirmwarePackage& p = packageTable.packages[i];
      std::fprintf(f, "%s{\"product\": %d, \"version\": \"%d.%02d.%02d\"}", i == 0 ? "" : ", ",
                   p.productId, p.release, p.prototype, p.build);
    }
    std::fprintf(f, "],\n \"started\": \"%s\", \"ended\": \"%s\",\n \"devices\": [", started,
                 ended);
    for (int i = 0; i < deviceCount; ++i)
      std::fprintf(f, "%s\n  %s", i == 0 ? "" : ",", devices[i]);
    // With no devices this gives "[]"; otherwise the closing bracket goes on its own line,
    // indented one space.
    std::fprintf(f, "%s]", deviceCount == 0 ? "" : "\n ");
    if (notOpenedCount > 0) {
      std::fprintf(f, ",\n \"ports_not_opened\": [");
      for (int i = 0; i < notOpenedCount; ++i)
        std::fprintf(f, "%s\n  %s", i == 0 ? "" : ",", notOpened[i]);
      std::fprintf(f, "\n ]");
    }
    std::fprintf(f, "}\n");
    // fclose runs even when the stream or the sync failed, so the handle is closed either way, and
    // a failed close also fails the write.
    ok = std::ferror(f) == 0 && platform::FileSync(f);
    ok = std::fclose(f) == 0 && ok;
  }
  // The rename happens only after the file is whole and synced; the folder is synced after it.
  ok = ok && platform::FileRename(part, reportPath);
  if (ok) platform::SyncFolderOf(reportPath);
  if (!ok) {
    std::remove(part);
    if (!complained)
      std::fprintf(stderr, "flashloader: cannot write the report %s\n", reportPath);
    complained = true;
    return 0;
  }
  return 1;
}

}  // namespace

int BeginRunReport(const char* path) {
  std::snprintf(reportPath, sizeof reportPath, "%s", path != nullptr ? path : "");
  Now(started);
  ended[0] = '\0';
  return Write();
}

int AddToRunReport(const char* json) {
  if (reportPath[0] == '\0') return 1;
  // Past kReportDevices, or when malloc fails, the device is left out, but the report is still
  // rewritten. The copies are kept for the life of the process.
  if (deviceCount < kReportDevices) {
    const size_t size = std::strlen(json) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
      std::memcpy(copy, json, size);
      devices[deviceCount++] = copy;
    }
  }
  return Write();
}

int AddPortNotOpenedToRunReport(const char* port, const char* why) {
  if (reportPath[0] == '\0') return 1;
  if (notOpenedCount < kReportPorts) {
    // Each object fills one fixed 512-byte slot, and `used` is measured again after each snprintf
    // so that the next append starts at the current end.
    char* out = notOpened[notOpenedCount++];
    std::snprintf(out, sizeof notOpened[0], "{\"port\": ");
    size_t used = std::strlen(out);
    AppendJsonText(out, sizeof notOpened[0], &used, port, 256);
    std::snprintf(out + used, sizeof notOpened[0] - used, ", \"error\": ");
    used = std::strlen(out);
    AppendJsonText(out, sizeof notOpened[0], &used, why, 96);
    std::snprintf(out + used, sizeof notOpened[0] - used, "}");
  }
  return Write();
}

int EndRunReport() {
  if (reportPath[0] == '\0') return 1;
  // `ended` stays "" until this call, so a report left by a run that stopped early shows an empty
  // end time.
  Now(ended);
  return Write();
}
