#include "app/unattended/bus_run.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/ports.h"
#include "app/screen_state.h"
#include "app/upgrade_journal.h"
#include "app/unattended/missing_devices.h"
#include "app/unattended/run_json.h"
#include "app/unattended/zone_record.h"
#include "package/eligibility.h"
#include "package/package.h"
#include "platform/file.h"
#include "platform/port_names.h"
#include "platform/serial.h"
#include "service/bus_scan.h"
#include "service/device_store.h"
#include "service/transport.h"

using service::DeviceRecord;

namespace {

std::FILE* status = nullptr;
// The status file and the progress said of each device: written by the main
// thread, and by the thread that says the progress of a device in its loader
// while the main thread works on another zone (app/unattended/bus_schedule.h).
std::mutex statusLock;
bool active = false;
bool notOpened = false;
bool statusUnwritable = false;  // the run told nothing, and did nothing
int wholeOrCurrent = 0, notWhole = 0;
// What the progress said last of each device, by its place in the line-up.
int lastPhase[kDiscoveredSlots], lastPercent[kDiscoveredSlots];
char busPort[sizeof DeviceRecord::portName];

// One status line, whole, with statusLock held.
void Write(const runjson::StatusLine& line) {
  if (status == nullptr) return;
  const std::string text = runjson::StatusLineText(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), status);
  std::fflush(status);
}

void SayUnopened(const char* why) {
  runjson::StatusLine line;
  line.kind = runjson::StatusLine::UNOPENED;
  line.text = why;
  const std::lock_guard<std::mutex> hold(statusLock);
  Write(line);
}

// The zone record's sink: on the main thread, or on the control handler's
// for the zones a stop interrupted.
void ToStatus(int verdict, const char* line, const char* json) {
  runjson::StatusLine said;
  said.kind = runjson::StatusLine::DEVICE;
  said.verdict = verdict;
  // The line goes to a terminal: a control byte of a device's text as '?'.
  char clean[kZoneLineSize];
  std::snprintf(clean, sizeof clean, "%s", line);
  MakePrintable(clean);
  said.line = clean;
  said.device = json;
  // The bus's log ends each device with its line as the summary says it.
  std::printf("%s\n", clean);
  const std::lock_guard<std::mutex> hold(statusLock);
  if (verdict == VERDICT_NOT_WHOLE) ++notWhole;
  else if (verdict != VERDICT_SKIPPED) ++wholeOrCurrent;
  Write(said);
}

// The home of a device: where an interrupted upgrade began, or where it is.
uint8_t HomeOf(const DeviceRecord& d) {
  UpgradeJournalEntry journal;
  return InterruptedUpgradeOf(d, &journal) ? journal.device.address : d.address;
}

// A device of this bus whose upgrade an earlier run left, and that this run
// did not find: the run must not end as if the bus were whole.
void ReportUnfinishedElsewhere() {
  static UpgradeJournalEntry entries[kJournalEntries];
  const int open = ListUpgradeJournal(entries, kJournalEntries);
  char port[service::kPortIdentitySize];
  JournalPortOf(busPort, port);
  for (int k = 0; k < open; ++k) {
    const UpgradeJournalEntry& e = entries[k];
    if (std::strcmp(e.port, port) != 0) continue;
    bool found = false;
    for (int i = 0; i < discoveredCount && !found; ++i)
      found = e.device.serialNumber != 0 && discoveredDevices[i].bootMode == 0 &&
              discoveredDevices[i].serialNumber == e.device.serialNumber;
    if (found) continue;
    DeviceRecord d = e.device;
    std::snprintf(d.portName, sizeof d.portName, "%s", busPort);
    RecordDeviceNotFound(d, e.device.address,
                         e.device.serialNumber == 0
                             ? "a device programmed from its boot loader was not found again"
                             : "its upgrade is not finished and it was not found running on this "
                               "bus; its settings are still in their backup file");
  }
}

// Says why the port did not open, as every mode says it; `error` is the
// failed open's LastError value.
void SayNotOpened(const char* port, int error) {
  notOpened = true;
  char why[96];
  platform::SerialNotOpenedText(port, error, why, sizeof why);
  SayUnopened(why);
}

}  // namespace

bool BusRunActive() { return active; }

int RunBusRun(const char* port, const char* statusFile, const char* why) {
  active = true;
  std::snprintf(busPort, sizeof busPort, "%s", port != nullptr ? port : "");
  status = platform::FileAppendExisting(statusFile);
  if (status == nullptr) {
    // Nothing the run did could be told: nothing is done.
    std::fprintf(stderr, "flashloader: cannot write the status file %s: %s\n", statusFile,
                 platform::FileErrorText(platform::LastError()));
    statusUnwritable = true;
    return 0;
  }
  SetZoneRecordSink(ToStatus);
  currentPortIndex = 0;
  selectedIndex = 0;
  portsToScan = 1;
  if (port == nullptr) {
    notOpened = true;
    SayUnopened(why != nullptr ? why : "no such port");
    return 0;
  }
  // A first open of its own tells why a port does not open; the bus's own
  // open follows at once, and says only that it failed.
  platform::SerialPort* probe = platform::SerialOpen(port, platform::SERIAL_READ_WRITE);
  if (probe == nullptr) {
    SayNotOpened(port, platform::LastError());
    return 0;
  }
  platform::SerialClose(probe);
  if (service::OpenBusPort(port) != service::TRANSPORT_OK) {
    notOpened = true;
    SayUnopened("its link did not start");
    return 0;
  }
  discoveredCount = DiscoverBusDevices(port, discoveredDevices, kDiscoveredSlots);
  service::SaveDevicesToRegistry(discoveredDevices, discoveredCount);
  AdoptInterruptedDevices(discoveredDevices, discoveredCount);
  // A device seen here before that did not answer: named at the run's end.
  HoldMissingDevices(port, discoveredDevices, discoveredCount);
  // A device this program carries nothing for is named, not passed over.
  for (int i = 0; i < discoveredCount; ++i) {
    const DeviceRecord& d = discoveredDevices[i];
    if (HasPackage(static_cast<int>(d.hardwareId)) != 1 && AliasProductId(d.modelNumber) == kNoAlias)
      RecordDeviceSkipped(d, "not eligible: no firmware package for its product");
  }
  const int eligible = CollectEligible(discoveredDevices, discoveredCount);
  int chosen = 0;
  for (int k = 0; k < eligible; ++k) {
    const DeviceRecord& d = eligibleDevices[k];
    if (NeedsUpgrade(d) || InterruptedUpgradeOf(d, nullptr))
      eligibleDevices[chosen++] = d;
    else
      RecordCurrentDevice(d);
  }
  eligibleCount = chosen;
  for (int k = 0; k < kDiscoveredSlots; ++k) lastPhase[k] = lastPercent[k] = -1;
  screenState = eligibleCount > 0 ? ZONE_START : DONE;
  return 1;
}

void BusRunProgress(int index, uint8_t home, int phase, int percent) {
  if (!active || index < 0 || index >= eligibleCount) return;
  const std::lock_guard<std::mutex> hold(statusLock);
  if (phase == lastPhase[index] && percent == lastPercent[index]) return;
  lastPhase[index] = phase;
  lastPercent[index] = percent;
  // The zone as its line and the report name it: the device's home, where
  // a device an earlier run left in its loader is not yet. Then the device
  // is n of m, the phase and its percent, and the device's name (its
  // control bytes as '?'). Zones that overlap each have their lines.
  const DeviceRecord& d = eligibleDevices[index];
  char name[sizeof DeviceRecord::deviceName + 1];
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof d.deviceName), d.deviceName);
  MakePrintable(name);
  runjson::StatusLine line;
  line.kind = runjson::StatusLine::PROGRESS;
  line.zone = UserAddress(home);
  line.n = index + 1;
  line.m = eligibleCount;
  line.phase = ZonePhaseName(phase);
  line.percent = percent;
  line.name = name;
  Write(line);
}

bool BusRunGoesOn() { return !active || !ZoneLeftDeviceInLoader(); }

int BusRunExitCode() {
  // Zones run in order: the loop came to every device before the current
  // one, and to the current one too when a zone is still open (a device that
  // reported a programming error ends the loop at once) or has ended (the
  // next zone was not begun).
  int next = selectedIndex;
  if (EndZoneRecord() != VERDICT_NONE) next = selectedIndex + 1;
  for (int k = next; k < eligibleCount; ++k)
    RecordDeviceNotTried(eligibleDevices[k], HomeOf(eligibleDevices[k]),
                         "not tried: the bus's run ended at an earlier device, which is still in "
                         "its boot loader");
  RecordMissingDevices(discoveredDevices, discoveredCount, eligibleDevices, eligibleCount);
  ReportUnfinishedElsewhere();
  const std::lock_guard<std::mutex> hold(statusLock);
  if (status != nullptr) std::fclose(status);
  status = nullptr;
  if (statusUnwritable) return 1;
  if (notOpened) return BUS_RUN_NOT_OPENED;
  if (notWhole > 0) return BUS_RUN_NOT_WHOLE;
  return wholeOrCurrent > 0 ? BUS_RUN_WHOLE : BUS_RUN_NOTHING;
}
