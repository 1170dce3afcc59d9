#include "app/device_list.h"

#include <cstdio>
#include <cstring>

#include "app/console_helpers.h"
#include "app/ports.h"
#include "app/screen_state.h"
#include "app/upgrade_journal.h"
#include "service/device_store.h"
#include "package/eligibility.h"
#include "platform/console_glyphs.h"
#include "platform/port_names.h"
#include "upgrade/programming_worker.h"

using service::DeviceRecord;

DeviceRecord discoveredDevices[kDiscoveredSlots];
int discoveredCount = 0;
DeviceRecord eligibleDevices[kEligibleSlots];
int eligibleCount = 0;
uint8_t selectedIndex = 0;

namespace {

constexpr int kScanSlots = 32;  // what one scan can report

// The upgrade marker, and the filler of the same width where there is none.
void PrintVersion(const DeviceRecord& d) {
  std::printf("%02d.%02d.%02d%s ", static_cast<int>(d.release), static_cast<int>(d.prototype),
              static_cast<int>(d.build), NeedsUpgrade(d) ? platform::ConsoleUpArrow() : " ");
}

// One scan of the port at currentPortIndex; its records are appended to
// discoveredDevices from `count` on, as many as fit. Returns the new count.
int DiscoverPort(int count) {
  const char* port = ComPortList[currentPortIndex];
  RequestBusScan(port, kDiscoveryFirst, kDiscoveryLast);
  std::printf("Discovering Devices @ %s ..", port);
  while (WaitProgrammingWorker(250) == 1) std::printf(".");
  std::printf("\r\n");
  DeviceRecord found[kScanSlots];
  int n = CopyScanResults(found);
  int room = kDiscoveredSlots - count;
  if (n > room) {
    // Many ports full of devices: keep what fits and say so, rather than
    // write past the list.
    std::printf("Device list full: %d device(s) of %s not listed.\r\n", n - room, port);
    n = room;
  }
  std::memcpy(&discoveredDevices[count], found, sizeof(DeviceRecord) * static_cast<size_t>(n));
  return count + n;
}

void NextPort() {
  ++currentPortIndex;
  if (currentPortIndex >= portCount) currentPortIndex = 0;
}

}  // namespace

namespace {

BusRecord busRecords[kBusRecords];
int busCount = 0;

bool OnPort(const DeviceRecord& d, const char* port) {
  return std::strncmp(d.portName, port, sizeof d.portName) == 0;
}

// The same device: by its serial number, or, without one (a loader that
// could not say), by where it answered.
bool SameDevice(const DeviceRecord& a, const DeviceRecord& b) {
  if (!OnPort(a, b.portName) || a.hardwareId != b.hardwareId) return false;
  if (a.serialNumber != 0 || b.serialNumber != 0) return a.serialNumber == b.serialNumber;
  return a.address == b.address;
}

BusRecord* FindBus(const char* port) {
  for (int b = 0; b < busCount; ++b)
    if (busRecords[b].count > 0 && OnPort(*busRecords[b].rows[0], port)) return &busRecords[b];
  return nullptr;
}

BusRecord* NewBus() {
  BusRecord& bus = busRecords[busCount < kBusRecords ? busCount++ : kBusRecords - 1];
  ResetBusRecord(bus);
  return &bus;
}

// What a rebuild keeps of a row: its serial number and address.
struct Kept {
  uint32_t serial;
  char port[sizeof DeviceRecord::portName];
  uint8_t address;
  uint8_t home;
  bool valid;
};
Kept KeepRow(const BusRecord& bus, int row, uint8_t home) {
  Kept k = {};
  if (row < 0 || row >= bus.count) return k;
  const DeviceRecord& d = *bus.rows[row];
  k.serial = d.serialNumber;
  std::memcpy(k.port, d.portName, sizeof k.port);
  k.address = d.address;
  k.home = home;
  k.valid = true;
  return k;
}
int RowOfKept(const BusRecord& bus, const Kept& k) {
  if (!k.valid) return -1;
  for (int i = 0; i < bus.count; ++i)
    if (OnPort(*bus.rows[i], k.port) && bus.rows[i]->serialNumber == k.serial &&
        (k.serial != 0 || bus.rows[i]->address == k.address))
      return i;
  return -1;
}

}  // namespace

void LinkBusRecords() {
  Kept moved[kBusRecords], loader[kBusRecords], stuck[kBusRecords];
  DeviceRecord strays[kBusRecords][4];
  int strayCount[kBusRecords];
  const int before = busCount;
  for (int b = 0; b < before; ++b) {
    const BusRecord& bus = busRecords[b];
    moved[b] = KeepRow(bus, bus.movedRow, bus.movedHome);
    loader[b] = KeepRow(bus, bus.loaderRow, 0);
    stuck[b] = KeepRow(bus, bus.stuckRow, 0);
    strayCount[b] = bus.strayCount;
    for (int i = 0; i < bus.strayCount; ++i) strays[b][i] = bus.strays[i];
  }
  busCount = 0;
  for (int i = 0; i < discoveredCount; ++i) {
    DeviceRecord* row = &discoveredDevices[i];
    // A device of the line-up is followed by its zone's record.
    for (int k = 0; k < eligibleCount; ++k)
      if (SameDevice(eligibleDevices[k], *row)) row = &eligibleDevices[k];
    BusRecord* bus = FindBus(row->portName);
    if (bus == nullptr) bus = NewBus();
    AddBusRow(*bus, row, row->address);
  }
  for (int k = 0; k < eligibleCount; ++k) {
    BusRecord* bus = FindBus(eligibleDevices[k].portName);
    if (bus == nullptr) bus = NewBus();
    AddBusRow(*bus, &eligibleDevices[k], eligibleDevices[k].address);
    // A device an earlier run left unfinished has its home in its entry.
    UpgradeJournalEntry journal;
    const int row = BusRowOf(*bus, &eligibleDevices[k]);
    if (row >= 0 && InterruptedUpgradeOf(eligibleDevices[k], &journal) == 1 &&
        journal.device.address != 0)
      bus->home[row] = journal.device.address;
  }
  for (int b = 0; b < before; ++b) {
    const char* port = moved[b].valid ? moved[b].port : loader[b].valid ? loader[b].port
                       : stuck[b].valid ? stuck[b].port : nullptr;
    BusRecord* bus = port != nullptr ? FindBus(port) : nullptr;
    if (bus == nullptr) continue;
    for (int i = 0; i < strayCount[b] && bus->strayCount < 4; ++i) {
      bus->strays[bus->strayCount] = strays[b][i];
      AddBusRow(*bus, &bus->strays[bus->strayCount], strays[b][i].address);
      ++bus->strayCount;
    }
    const int m = RowOfKept(*bus, moved[b]);
    if (m >= 0) {
      // The row follows the device where the rebuild took an older record.
      bus->rows[m]->address = moved[b].address;
      RememberMovedNeighbour(*bus, bus->rows[m], moved[b].home);
    }
    bus->loaderRow = RowOfKept(*bus, loader[b]);
    bus->stuckRow = RowOfKept(*bus, stuck[b]);
  }
}

BusRecord& BusOf(DeviceRecord& device) {
  if (BusRecord* bus = FindBus(device.portName)) return *bus;
  BusRecord* bus = NewBus();
  AddBusRow(*bus, &device, device.address);
  return *bus;
}

int CollectEligible(const DeviceRecord* source, int count) {
  static DeviceRecord all[kDiscoveredSlots];
  if (count > kDiscoveredSlots) count = kDiscoveredSlots;
  int n = FilterEligible(source, count, all);
  if (n > kEligibleSlots) {
    std::printf("Only the first %d eligible devices are listed.\r\n", kEligibleSlots);
    n = kEligibleSlots;
  }
  std::memcpy(eligibleDevices, all, sizeof(DeviceRecord) * static_cast<size_t>(n));
  return n;
}

int DeviceListScreen() {
  int count = 0;
  if (portCount <= 0) return ABORT;  // nothing to scan: the port screen saw to that
  for (int scanned = 0;;) {
    currentPortIndex = static_cast<uint8_t>(currentPortIndex % portCount);
    count = DiscoverPort(count);
    if (++scanned >= portsToScan) break;
    ++currentPortIndex;
  }
  discoveredCount = count;
  service::SaveDevicesToRegistry(discoveredDevices, discoveredCount);
  // A device whose upgrade an earlier run left unfinished is shown, and
  // upgraded, as the device it was.
  AdoptInterruptedDevices(discoveredDevices, discoveredCount);
  eligibleCount = CollectEligible(discoveredDevices, discoveredCount);

  std::printf("\r\n");
  std::printf("%4s %s  %16s  %16s  %10s  %9s %s\r\n", "", "ZONE", "Name", "Model Number", "SN",
              "Version", "Port");
  std::printf("     --------------------------------------------------------------------\r\n");
  for (int k = 0; k < eligibleCount; ++k) {
    const DeviceRecord& d = eligibleDevices[k];
    std::printf("[%2d]   %2d  ", k + 1, UserAddress(d.address));
    char name[sizeof d.deviceName + 1], model[sizeof d.modelNumber + 1];
    PrintableText(d.deviceName, sizeof d.deviceName, name, sizeof name);
    PrintableText(d.modelNumber, sizeof d.modelNumber, model, sizeof model);
    std::printf("%16s  ", name);
    std::printf("%16s  ", model);
    std::printf("%10d  ", static_cast<int>(d.serialNumber));
    PrintVersion(d);
    std::printf("%s%s\r\n", platform::ShownPortName(d.portName),
                InterruptedUpgradeOf(d, nullptr) ? "  (upgrade interrupted)" : "");
  }

  if (eligibleCount == 0) {
    std::printf("No Devices Found!\r\n");
    std::printf("[ 1] Rescan\r\n");
    std::printf("[ 2] Next Port\r\n");
    std::printf("[ 3] Quit\r\n");
    std::printf("Select an option: ");
    int c = ReadMenuNumber();
    if (c == 0) return DEVICE_LIST;
    if (c == 1) {
      NextPort();
      return DEVICE_LIST;
    }
    return ABORT;
  }

  const int n = eligibleCount;
  const char* items[] = {"All", "Upgrade Only", "Rescan", "Scan Next Port"};
  for (int i = 0; i < 4; ++i) std::printf("[%2d] %s\r\n", n + 1 + i, items[i]);
  // "(marker) Upgrade." right-aligned to end in column 74; the marker may
  // take several bytes for its one column.
  const char legend[] = " Upgrade.";
  const int legendWidth = 3 + static_cast<int>(sizeof legend) - 1;
  std::printf("%*s(%s)%s\r\n", 74 - legendWidth, "", platform::ConsoleUpArrow(), legend);
  std::printf("Select: ");
  // Compared as unsigned: 0 and negative numbers are out of range.
  unsigned c = static_cast<unsigned>(ReadMenuNumber());
  const unsigned un = static_cast<unsigned>(n);
  if (c < un) {
    if (c != 0) eligibleDevices[0] = eligibleDevices[c];
    selectedIndex = 0;
    eligibleCount = 1;
    return ZONE_START;
  }
  if (c == un) {
    selectedIndex = 0;
    return ZONE_START;
  }
  if (c == un + 1) {
    static DeviceRecord scratch[kEligibleSlots];
    eligibleCount = FilterNeedingUpgrade(eligibleDevices, n, scratch);
    std::memcpy(eligibleDevices, scratch, sizeof(DeviceRecord) * static_cast<size_t>(eligibleCount));
    selectedIndex = 0;
    return ZONE_START;
  }
  if (c == un + 2) return DEVICE_LIST;
  if (c == un + 3) {
    NextPort();
    return DEVICE_LIST;
  }
  std::printf("Invalid Choice\r\n");
  return ABORT;
}
