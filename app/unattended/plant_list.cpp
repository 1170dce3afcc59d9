#include "app/unattended/plant_list.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "app/console_helpers.h"
#include "app/device_list.h"
#include "app/unattended/missing_devices.h"
#include "app/unattended/plant_options.h"
#include "app/unattended/run_json.h"
#include "app/ports.h"
#include "app/upgrade_journal.h"
#include "app/unattended/zone_record.h"
#include "package/eligibility.h"
#include "platform/console.h"
#include "platform/port_names.h"
#include "platform/thread.h"
#include "service/bus_scan.h"
#include "service/port_identity.h"
#include "service/device_store.h"
#include "service/transport.h"

using service::DeviceRecord;

namespace {

constexpr int kScanSlots = 32;

// One port's discovery: written by its own thread, read by the main thread
// once that thread has been joined.
struct PortScan {
  const char* port;
  bool opened;
  int error;  // the failed open's LastError value, 0 when the link failed after it
  int count;
  DeviceRecord found[kScanSlots];
};
PortScan scans[kPortSlots];

void ScanOnePort(void* arg) {
  PortScan& s = *static_cast<PortScan*>(arg);
  // An open of its own first tells why a port does not open; the link's
  // open says only that it failed.
  platform::SerialPort* probe = platform::SerialOpen(s.port, platform::SERIAL_READ_WRITE);
  if (probe == nullptr) {
    s.error = platform::LastError();
    return;
  }
  platform::SerialClose(probe);
  s.opened = service::OpenBusPort(s.port) == service::TRANSPORT_OK;
  if (!s.opened) return;
  s.count = DiscoverBusDevices(s.port, s.found, kScanSlots);
  service::CloseBusPort(s.port);
}

// Whether the carried firmware may go to the device, and whether it is newer
// than what the device runs.
bool Eligible(const DeviceRecord& d) {
  DeviceRecord as;
  return FilterEligible(&d, 1, &as) == 1;
}
bool WouldUpgrade(const DeviceRecord& d) {
  DeviceRecord as;
  return FilterEligible(&d, 1, &as) == 1 && NeedsUpgrade(as);
}

// Where the listing goes: standard output, and only the listing.
std::FILE* product = nullptr;

// The port as the user named it, and the terminal it leads to today, as
// the run report's device objects say them; one object a line.
void PrintJson(const DeviceRecord& d, const char* mode, bool interrupted, uint8_t home) {
  char given[service::kPortIdentitySize];
  service::PortIdentity(d.portName, given, sizeof given);
  runjson::ListedDevice l;
  l.port = given;
  l.terminal = runjson::FixedText(d.portName, sizeof d.portName);
  l.address = d.address;
  l.zone = UserAddress(d.address);
  l.homeAddress = home;
  l.product = static_cast<int>(d.hardwareId);
  l.model = runjson::FixedText(d.modelNumber, sizeof d.modelNumber);
  l.name = runjson::FixedText(d.deviceName, sizeof d.deviceName);
  l.serial = d.serialNumber;
  char version[16];
  FormatVersion(d, version, sizeof version);
  l.version = version;
  l.mode = mode;
  l.eligible = Eligible(d);
  l.needsUpgrade = WouldUpgrade(d);
  l.interrupted = interrupted;
  const std::string line = runjson::ListedDeviceText(l) + "\n";
  std::fwrite(line.data(), 1, line.size(), product);
}

// The table: each port as a heading (as the user named it, its terminal
// beside it), then its devices, short columns first: the zone, the bus
// address -a takes, the mode and the version as the JSON spells them, the
// upgrade mark; a legend of the mark ends the table.
constexpr char kUpgradeMark[] = "^";

void PrintPortHeading(const char* device) {
  char label[kPortLabelSize];
  PortLabel(device, label, sizeof label);
  MakePrintable(label);  // a name given on the command line may carry controls
  std::fprintf(product, "%s\n  %4s  %4s  %-11s  %-9s  %-16s  %-16s  %10s\n", label, "ZONE",
               "ADDR", "MODE", "VERSION", "NAME", "MODEL NUMBER", "SN");
}

void PrintRow(const DeviceRecord& d, const char* mode, bool interrupted) {
  char name[sizeof d.deviceName + 1], model[sizeof d.modelNumber + 1], version[24];
  PrintableText(d.deviceName, sizeof d.deviceName, name, sizeof name);
  PrintableText(d.modelNumber, sizeof d.modelNumber, model, sizeof model);
  std::snprintf(version, sizeof version, "%u.%02u.%02u %s", d.release, d.prototype, d.build,
                WouldUpgrade(d) ? kUpgradeMark : "");
  const char* note = interrupted ? "upgrade interrupted" : (Eligible(d) ? "" : "not eligible");
  std::fprintf(product, "  %4d  %4d  %-11s  %-9s  %-16.16s  %-16.16s  %10u%s%s\n",
               UserAddress(d.address), d.address, mode, version,
               name, model, d.serialNumber, note[0] != '\0' ? "  " : "", note);
}

}  // namespace

PortNotTaken portsNotTaken[kPortSlots];
int portsNotTakenCount = 0;

namespace {

void Remember(const char* port, const char* why) {
  if (portsNotTakenCount >= kPortSlots) return;
  PortNotTaken& n = portsNotTaken[portsNotTakenCount++];
  std::snprintf(n.port, sizeof n.port, "%s", port);
  std::snprintf(n.why, sizeof n.why, "%s", why);
}

void NotTaken(const char* port, const char* why) {
  char name[platform::kPortGivenNameSize];
  std::snprintf(name, sizeof name, "%s", port);
  MakePrintable(name);
  std::fprintf(stderr, "flashloader: %s: %s\n", name, why);
  Remember(port, why);
}

// "PORT (TERMINAL): why" for a port that did not open, from its open's error.
void NotOpened(const char* port, int error) {
  char line[platform::kPortGivenNameSize * 2 + 128], why[sizeof PortNotTaken::why];
  PortNotOpenedLine(port, error, line, sizeof line, why, sizeof why);
  std::fprintf(stderr, "flashloader: %s\n", line);
  Remember(port, why);
}

}  // namespace

int CollectPlantPorts() {
  portsNotTakenCount = 0;
  if (plantOptions.portCount == 0) {
    portCount = EnumerateComPorts(ComPortList, ComPortKnownName);
    // The ports the enumeration leaves out that a person should hear of:
    // held by another program, not permitted, or named and not there.
    static char unopened[kPortSlots][platform::kPortGivenNameSize];
    int errors[kPortSlots] = {};
    const int left = platform::ListUnopenedCandidatePorts(unopened, errors, kPortSlots);
    for (int i = 0; i < left; ++i) NotOpened(unopened[i], errors[i]);
    return portCount;
  }
  portCount = 0;
  for (int i = 0; i < plantOptions.portCount && portCount < kPortSlots; ++i) {
    char device[kPortNameSize];
    const int resolved = platform::ResolvePortName(plantOptions.ports[i], device, sizeof device);
    if (resolved != platform::PORT_NAME_OK) {
      if (resolved == platform::PORT_NAME_TOO_LONG)
        NotTaken(plantOptions.ports[i], "its device path is too long");
      else
        NotOpened(plantOptions.ports[i], 0);
      continue;
    }
    bool again = false;
    for (int k = 0; k < portCount; ++k) again |= std::strcmp(ComPortList[k], device) == 0;
    if (again) continue;
    service::NotePortIdentity(device, plantOptions.ports[i]);
    std::snprintf(ComPortGiven[portCount], sizeof ComPortGiven[portCount], "%s",
                  plantOptions.ports[i]);
    std::snprintf(ComPortList[portCount++], kPortNameSize, "%s", device);
  }
  NameCaptureFiles(portCount);
  return portCount;
}

namespace {

// "PORT (TERMINAL): why" for a port of the list that did not open when its
// scan began (`named` is its label, as the table names it).
void NotOpenedBeforeScan(int p, const char* named) {
  char why[sizeof PortNotTaken::why];
  platform::SerialNotOpenedText(ComPortList[p], scans[p].error, why, sizeof why);
  std::fprintf(stderr, "flashloader: %s: %s\n", named, why);
}

}  // namespace

int RunListMode() {
  // Standard output carries the table or the JSON lines and nothing else:
  // whatever the layers below say about a port goes to standard error.
  product = platform::TakeStandardOutputForProduct();
  if (product == nullptr) product = stdout;
  const int ports = CollectPlantPorts();
  // The transport keeps a few ports open at once: the ports are scanned at
  // once in batches of that many, each batch ended before the next begins.
  platform::Thread* threads[kPortSlots] = {};
  for (int first = 0; first < ports; first += service::kPortSlots) {
    const int end = first + service::kPortSlots < ports ? first + service::kPortSlots : ports;
    for (int p = first; p < end; ++p) {
      scans[p] = {};
      scans[p].port = ComPortList[p];
      threads[p] = platform::ThreadStart(ScanOnePort, &scans[p]);
      if (threads[p] == nullptr) ScanOnePort(&scans[p]);
    }
    for (int p = first; p < end; ++p)
      if (threads[p] != nullptr) platform::ThreadJoin(threads[p]);
  }
  int opened = 0, missingCount = 0;
  for (int p = 0; p < ports; ++p) {
    char named[kPortLabelSize];
    PortLabel(ComPortList[p], named, sizeof named);
    if (!scans[p].opened && scans[p].error != 0)
      NotOpenedBeforeScan(p, named);
    else if (!scans[p].opened)
      std::fprintf(stderr, "flashloader: %s: its link did not start\n", named);
    else if (scans[p].count == 0)
      std::fprintf(stderr, "flashloader: no device answered on %s\n", named);
    if (scans[p].opened) ++opened;
  }
  int rows = 0;
  for (int p = 0; p < ports; ++p) {
    PortScan& s = scans[p];
    if (!s.opened) continue;
    service::SaveDevicesToRegistry(s.found, s.count);
    bool inLoaderAt[kScanSlots] = {};
    for (int k = 0; k < s.count; ++k) inLoaderAt[k] = s.found[k].bootMode == 1;
    // A listing changes nothing: an entry of another port is shown, not moved.
    std::vector<UpgradeJournalEntry> entryOf(static_cast<size_t>(s.count));
    AdoptForListing(s.found, s.count, entryOf.data());
    // The devices seen on this port before that did not answer now.
    DeviceRecord missing[kScanSlots];
    const int gone = FindMissingDevices(s.port, s.found, s.count, missing, kScanSlots);
    if (!plantOptions.json && s.count + gone > 0) PrintPortHeading(ComPortList[p]);
    for (int k = 0; k < s.count; ++k) {
      DeviceRecord& d = s.found[k];
      const bool inLoader = inLoaderAt[k];
      const UpgradeJournalEntry& journal = entryOf[static_cast<size_t>(k)];
      const bool interrupted = journal.phase != JOURNAL_NONE;
      const uint8_t home = interrupted ? journal.device.address : d.address;
      if (plantOptions.json)
        PrintJson(d, inLoader ? "loader" : "application", interrupted, home);
      else
        PrintRow(d, inLoader ? "loader" : "application", interrupted);
      ++rows;
    }
    for (int k = 0; k < gone; ++k) {
      if (plantOptions.json) PrintJson(missing[k], "missing", false, missing[k].address);
      else PrintRow(missing[k], "missing", false);
      ++rows;
    }
    missingCount += gone;
  }
  if (!plantOptions.json && rows > 0)
    std::fprintf(product, "%s: the firmware carried is newer; --upgrade-all upgrades it\n",
                 kUpgradeMark);
  std::fflush(product);
  if (opened == 0) return kListNoPort;
  if (opened < ports + portsNotTakenCount) return kListPortNotOpened;
  return missingCount > 0 ? kListDeviceMissing : 0;
}
