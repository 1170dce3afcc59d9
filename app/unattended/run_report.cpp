#include "app/unattended/run_report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/unattended/plant_options.h"
#include "app/unattended/run_json.h"
#include "app/unattended/zone_record.h"
#include "package/image_digest.h"
#include "package/package.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// The main thread writes the report; the control handler's thread adds the
// devices a stop interrupted and writes it a last time.
std::mutex reportLock;
char reportPath[kPlantPathSize];
runjson::ReportHead head;
// Objects written once, read at every write of the report: the devices',
// and the ports' that did not open, each a line of run_json.h's.
std::vector<std::string> devices, unopened;
bool complained = false;

std::string Now() {
  char now[32];
  UtcTimeNow(now, sizeof now);
  return now;
}

// "20240501T120000Z-4711-9f3a2c1b": when, which process, and 32 random
// bits, so that two runs started in one second on one PC still differ.
std::string NewRunId() {
  char when[24] = "";
  const std::time_t t = std::time(nullptr);
  if (const std::tm* utc = std::gmtime(&t)) std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", utc);
  uint32_t random = 0;
  std::random_device device;
  random = device();
  char id[64];
  std::snprintf(id, sizeof id, "%s-%d-%08x", when, platform::ProcessCurrentId(),
                static_cast<unsigned>(random));
  return id;
}

runjson::ReportHead NewHead() {
  runjson::ReportHead h;
  char text[256];
  std::snprintf(text, sizeof text, "%d.%02d.%02d", kProgramRelease, kProgramPrototype,
                kProgramBuild);
  h.program = text;
  if (platform::HostName(text, sizeof text)) h.host = text;
  h.runId = NewRunId();
  for (int i = 0; i < packageTable.packageCount; ++i) {
    const FirmwarePackage& p = packageTable.packages[i];
    char version[16], digest[kImageDigestSize];
    std::snprintf(version, sizeof version, "%d.%02d.%02d", p.release, p.prototype, p.build);
    ImageDigest(p, digest);
    h.packages.push_back({p.productId, version, digest});
  }
  h.started = Now();
  return h;
}

// The file the report is written into before it takes the report's name:
// what a killed run left under that name goes first, a link planted there
// with it, and the file is made anew, never opened through a link.
std::FILE* CreatePart(const char* part) {
  std::remove(part);
  return platform::FileCreateNew(part);
}

// With reportLock held.
int Write() {
  if (reportPath[0] == '\0') return 1;
  char part[kPlantPathSize + 8];
  std::snprintf(part, sizeof part, "%s.part", reportPath);
  const std::string text = runjson::ReportText(head, devices, unopened);
  std::FILE* f = CreatePart(part);
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::ferror(f) == 0 && platform::FileSync(f) && ok;
    ok = std::fclose(f) == 0 && ok;
  }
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
  const std::lock_guard<std::mutex> hold(reportLock);
  std::snprintf(reportPath, sizeof reportPath, "%s", path != nullptr ? path : "");
  devices.clear();
  unopened.clear();
  complained = false;
  head = NewHead();
  return Write();
}

int AddToRunReport(const char* json) {
  const std::lock_guard<std::mutex> hold(reportLock);
  if (reportPath[0] == '\0') return 1;
  std::string line;
  if (json == nullptr || !runjson::ObjectLine(json, &line)) {
    std::fprintf(stderr, "flashloader: a device's entry of the report %s is no JSON object\n",
                 reportPath);
    return 0;
  }
  devices.push_back(std::move(line));
  return Write();
}

int AddUnopenedPortToRunReport(const char* port, const char* reason) {
  const std::lock_guard<std::mutex> hold(reportLock);
  if (reportPath[0] == '\0') return 1;
  unopened.push_back(runjson::UnopenedPortText(
      {port != nullptr ? port : "", reason != nullptr ? reason : ""}));
  return Write();
}

int EndRunReport() {
  const std::lock_guard<std::mutex> hold(reportLock);
  if (reportPath[0] == '\0') return 1;
  head.ended = Now();
  return Write();
}
