#include "app/unattended/run_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/unattended/plant_options.h"
#include "app/unattended/zone_record.h"
#include "package/package.h"
#include "platform/file.h"

namespace {

char reportPath[kPlantPathSize];
char started[32], ended[32];
// Objects written once, read at every write of the report: the devices',
// and the ports' that did not open. Each list grows as it fills.
struct TextList {
  char** items;
  int count, room;
};
TextList devices = {nullptr, 0, 0};
TextList unopened = {nullptr, 0, 0};
bool complained = false;

void Now(char (&out)[32]) { UtcTimeNow(out, sizeof out); }

// Appends a copy of `text`; false when there is no memory for it.
bool Keep(TextList& list, const char* text) {
  if (list.count == list.room) {
    const int room = list.room == 0 ? 64 : list.room * 2;
    char** grown = static_cast<char**>(std::realloc(list.items, sizeof(char*) * static_cast<size_t>(room)));
    if (grown == nullptr) return false;
    list.items = grown;
    list.room = room;
  }
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, size);
  list.items[list.count++] = copy;
  return true;
}

void Forget(TextList& list) {
  for (int i = 0; i < list.count; ++i) std::free(list.items[i]);
  list.count = 0;
}

// The file the report is written into before it takes the report's name:
// what a killed run left under that name goes first, a link planted there
// with it, and the file is made anew, never opened through a link.
std::FILE* CreatePart(const char* part) {
  std::remove(part);
  return platform::FileCreateNew(part);
}

int Write() {
  if (reportPath[0] == '\0') return 1;
  char part[kPlantPathSize + 8];
  std::snprintf(part, sizeof part, "%s.part", reportPath);
  std::FILE* f = CreatePart(part);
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
    for (int i = 0; i < devices.count; ++i)
      std::fprintf(f, "%s\n  %s", i == 0 ? "" : ",", devices.items[i]);
    std::fprintf(f, "%s],\n \"unopened_ports\": [", devices.count == 0 ? "" : "\n ");
    for (int i = 0; i < unopened.count; ++i)
      std::fprintf(f, "%s\n  %s", i == 0 ? "" : ",", unopened.items[i]);
    std::fprintf(f, "%s]}\n", unopened.count == 0 ? "" : "\n ");
    ok = std::ferror(f) == 0 && platform::FileSync(f);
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
  std::snprintf(reportPath, sizeof reportPath, "%s", path != nullptr ? path : "");
  Forget(devices);
  Forget(unopened);
  complained = false;
  Now(started);
  ended[0] = '\0';
  return Write();
}

int AddToRunReport(const char* json) {
  if (reportPath[0] == '\0') return 1;
  if (!Keep(devices, json)) {
    std::fprintf(stderr, "flashloader: no memory to keep a device in the report %s\n", reportPath);
    return 0;
  }
  return Write();
}

int AddUnopenedPortToRunReport(const char* port, const char* reason) {
  if (reportPath[0] == '\0') return 1;
  char object[kPortLabelSize + kZoneLineSize + 64];
  size_t used = 0;
  const size_t room = sizeof object;
  std::snprintf(object, room, "{\"port\": ");
  used = std::strlen(object);
  AppendJsonText(object, room, &used, port != nullptr ? port : "", kPortLabelSize);
  if (used < room) used += static_cast<size_t>(std::snprintf(object + used, room - used, ", \"reason\": "));
  if (used < room) AppendJsonText(object, room, &used, reason != nullptr ? reason : "", kZoneLineSize);
  if (used + 2 < room) std::snprintf(object + used, room - used, "}");
  if (!Keep(unopened, object)) {
    std::fprintf(stderr, "flashloader: no memory to keep a port in the report %s\n", reportPath);
    return 0;
  }
  return Write();
}

int EndRunReport() {
  if (reportPath[0] == '\0') return 1;
  Now(ended);
  return Write();
}
