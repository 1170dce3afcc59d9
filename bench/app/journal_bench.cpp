// Times the upgrade journal's reads as a listing and a zone make them, in a
// store that holds N finished entries as earlier versions kept them (they
// never deleted an entry), against the same reads in a store without them,
// before and after the first write tidies the journal.
// Usage: bench_journal [N]   (default 3000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/upgrade_journal.h"
#include "platform/store.h"
#include "service/device_store.h"

namespace {

service::DeviceRecord Device(uint32_t serial, uint8_t address) {
  service::DeviceRecord d = {};
  std::snprintf(d.portName, sizeof d.portName, "/dev/ttyUSB0");
  std::snprintf(d.modelNumber, sizeof d.modelNumber, "QRF-TC-2000");
  d.address = address;
  d.hardwareId = 20;
  d.serialNumber = serial;
  return d;
}

// N finished entries under the keys an earlier version gave them.
void FillFinished(int n) {
  platform::StoreKey* root = nullptr;
  if (platform::StoreCreateKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk) return;
  for (int i = 0; i < n; ++i) {
    const uint32_t serial = 100000u + static_cast<uint32_t>(i);
    const std::string name = "ttyUSB" + std::to_string(i % 8) + "#" + std::to_string(serial);
    platform::StoreKey* key = nullptr;
    if (platform::StoreCreateKey(root, name.c_str(), &key) != platform::kStoreOk) continue;
    platform::StoreSetString(key, "Port", ("/dev/ttyUSB" + std::to_string(i % 8)).c_str());
    platform::StoreSetDword(key, "Home Address", 17);
    service::StoreIdentity(key, Device(serial, 17));
    platform::StoreSetString(key, "Backup File", "/srv/plant/old.tbi");
    platform::StoreSetDword(key, "Phase", JOURNAL_NONE);
    platform::StoreCloseKey(key);
  }
  platform::StoreCloseKey(root);
}

// What a listing of a two-device bus reads of the journal.
double ListingMs() {
  const auto start = std::chrono::steady_clock::now();
  service::DeviceRecord bus[2] = {Device(117, 17), Device(118, 18)};
  UpgradeJournalEntry entryOf[2];
  AdoptForListing(bus, 2, entryOf);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What a zone reads: its device's entry, about fifteen times.
double ZoneMs() {
  const auto start = std::chrono::steady_clock::now();
  const service::DeviceRecord device = Device(117, 17);
  for (int k = 0; k < 15; ++k) InterruptedUpgradeOf(device, nullptr);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Figures {
  double listing = 1e12, zone = 1e12;
};

Figures Best(int runs) {
  Figures f;
  for (int r = 0; r < runs; ++r) {
    f.listing = std::min(f.listing, ListingMs());
    f.zone = std::min(f.zone, ZoneMs());
  }
  return f;
}

void Print(const char* what, const Figures& f, const Figures& base) {
  std::printf("%-52s listing %7.1f ms (%5.1fx)  zone %7.1f ms (%5.1fx)\n", what, f.listing,
              f.listing / base.listing, f.zone, f.zone / base.zone);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  char dir[] = "/tmp/bench_journal.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string store = std::string(dir) + "/devices.sqlite";
  setenv("FLASHLOADER_STORE", store.c_str(), 1);
  UpgradeJournalEntry open = {};
  open.device = Device(117, 17);
  open.phase = JOURNAL_PROGRAMMED;

  WriteUpgradeJournal(open);
  const Figures empty = Best(5);
  std::remove(store.c_str());
  FillFinished(n);
  WriteUpgradeJournal(open);  // its write tidies the journal
  const Figures tidied = Best(5);
  std::remove(store.c_str());
  FillFinished(n);
  const Figures kept = Best(5);
  Print("no finished entries", empty, empty);
  std::printf("%d finished entries of an earlier version:\n", n);
  Print("  before any write of this version (read-only)", kept, empty);
  Print("  after the first write tidied them", tidied, empty);
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
