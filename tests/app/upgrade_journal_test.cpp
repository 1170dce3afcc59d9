// The upgrade journal in a real store file: an entry per device comes back
// whole until its device is whole, and a scan's records are taken for an
// entry's device only when the device is it: by its serial number when it
// runs, and, in its boot loader, only when one entry alone can be it and the
// bus agrees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/upgrade_journal.h"
#include "platform/store.h"
#include "service/device_store.h"
#include "service/port_identity.h"

namespace {

using service::DeviceRecord;

DeviceRecord Record(const char* port, uint8_t address, int bootMode, uint32_t serial,
                    const char* model) {
  DeviceRecord r = {};
  std::snprintf(r.portName, sizeof r.portName, "%s", port);
  r.address = address;
  r.bootMode = bootMode;
  r.hardwareId = 20;
  r.serialNumber = serial;
  std::snprintf(r.modelNumber, sizeof r.modelNumber, "%s", model);
  return r;
}

class UpgradeJournal : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flashloader_journal.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("FLASHLOADER_STORE", (dir_ + "/devices.sqlite").c_str(), 1);
    // The bus the user calls "/dev/serial/by-id/usb-bus-a" was /dev/pts/9.
    service::NotePortIdentity("/dev/pts/9", "/dev/serial/by-id/usb-bus-a");
    entry_.device = Record("/dev/pts/9", 17, 0, 2017, "QRF-TC-2000");
    std::snprintf(entry_.device.deviceName, sizeof entry_.device.deviceName, "Dryer");
    entry_.device.release = 2;
    entry_.device.build = 10;
    std::snprintf(entry_.backupFile, sizeof entry_.backupFile,
                  "/srv/plant/settings/QRF-TC-20002017-31.tbi");
    entry_.neighbourHome = 16;
    entry_.neighbourAt = 18;
    entry_.neighbourSerial = 2016;
    entry_.phase = JOURNAL_PROGRAMMING;
    entry_.busSerials[0] = 2016;
    entry_.busSerials[1] = 2018;
    entry_.busCount = 2;
  }
  void TearDown() override {
    unsetenv("FLASHLOADER_STORE");
    std::system(("rm -rf " + dir_).c_str());
  }
  std::vector<UpgradeJournalEntry> Open() {
    std::vector<UpgradeJournalEntry> entries(kJournalEntries);
    entries.resize(static_cast<size_t>(ListUpgradeJournal(entries.data(), kJournalEntries)));
    return entries;
  }
  std::string dir_;
  UpgradeJournalEntry entry_ = {};
};

TEST_F(UpgradeJournal, AnEntryPerDeviceComesBackUntilItsDeviceIsWhole) {
  EXPECT_TRUE(Open().empty()) << "an empty store has no entry";
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  // The same model and serial number on another bus is another device.
  service::NotePortIdentity("/dev/pts/4", "/dev/serial/by-id/usb-bus-b");
  UpgradeJournalEntry twin = entry_;
  std::snprintf(twin.device.portName, sizeof twin.device.portName, "/dev/pts/4");
  twin.port[0] = '\0';
  std::snprintf(twin.backupFile, sizeof twin.backupFile, "/srv/plant/QRF-TC-20002017-usb-bus-b-31.tbi");
  twin.phase = JOURNAL_BACKED_UP;
  ASSERT_EQ(WriteUpgradeJournal(twin), 1);
  // A second device of the first bus does not replace the first's entry.
  UpgradeJournalEntry next = entry_;
  next.device.serialNumber = 2018;
  std::snprintf(next.backupFile, sizeof next.backupFile, "/srv/plant/settings/QRF-TC-20002018-31.tbi");
  next.phase = JOURNAL_BACKED_UP;
  ASSERT_EQ(WriteUpgradeJournal(next), 1);

  std::vector<UpgradeJournalEntry> open = Open();
  ASSERT_EQ(open.size(), 3u);
  const UpgradeJournalEntry* read = nullptr;
  for (const UpgradeJournalEntry& e : open)
    if (e.device.serialNumber == 2017 && e.phase == JOURNAL_PROGRAMMING) read = &e;
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read->port, "/dev/serial/by-id/usb-bus-a") << "the port as the user named it";
  EXPECT_STREQ(read->device.portName, "/dev/pts/9");
  EXPECT_EQ(read->device.address, 17);
  EXPECT_STREQ(read->device.modelNumber, "QRF-TC-2000");
  EXPECT_STREQ(read->device.deviceName, "Dryer");
  EXPECT_EQ(read->device.build, 10u);
  EXPECT_STREQ(read->backupFile, "/srv/plant/settings/QRF-TC-20002017-31.tbi");
  EXPECT_EQ(read->neighbourHome, 16);
  EXPECT_EQ(read->neighbourAt, 18);
  EXPECT_EQ(read->neighbourSerial, 2016u);
  ASSERT_EQ(read->busCount, 2);
  EXPECT_EQ(read->busSerials[1], 2018u);

  EXPECT_EQ(JournalClaimsFile(twin.backupFile, &entry_.device), 1) << "the twin's file";
  EXPECT_EQ(JournalClaimsFile(entry_.backupFile, &entry_.device), 0) << "its own";
  EXPECT_EQ(OpenEntryOnPort("/dev/pts/4"), 1);
  ASSERT_EQ(ClearUpgradeJournal(twin), 1);
  EXPECT_EQ(OpenEntryOnPort("/dev/pts/4"), 0);
  EXPECT_EQ(Open().size(), 2u) << "the others stay";
}

struct AdoptCase {
  const char* name;
  DeviceRecord device;      // as the scan found it, among the bus's others
  uint32_t others[3];       // the serial numbers of the bus's other running devices
  bool secondCandidate;     // another open entry of the bus in its loader, same product
  bool adopted;
};

class Adopt : public UpgradeJournal, public testing::WithParamInterface<AdoptCase> {};

TEST_P(Adopt, OnlyTheEntrysDeviceTakesItsIdentity) {
  const AdoptCase& c = GetParam();
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  if (c.secondCandidate) {
    UpgradeJournalEntry other = entry_;
    other.device.serialNumber = 2019;
    ASSERT_EQ(WriteUpgradeJournal(other), 1);
  }
  std::vector<DeviceRecord> bus = {c.device};
  for (uint32_t serial : c.others)
    if (serial != 0) bus.push_back(Record(c.device.portName, static_cast<uint8_t>(serial % 100), 0, serial, "QRF-TC-2000"));
  AdoptInterruptedDevices(bus.data(), static_cast<int>(bus.size()));
  const DeviceRecord& found = bus[0];
  UpgradeJournalEntry named;
  EXPECT_EQ(InterruptedUpgradeOf(found, &named), c.adopted ? 1 : 0);
  if (c.adopted) {
    EXPECT_STREQ(found.modelNumber, "QRF-TC-2000");
    EXPECT_STREQ(found.deviceName, "Dryer");
    EXPECT_EQ(found.serialNumber, 2017u);
    EXPECT_EQ(found.bootMode, 0);
    EXPECT_EQ(found.address, c.device.address) << "it is worked on where it answers";
    EXPECT_EQ(named.device.address, 17);
  } else {
    EXPECT_EQ(std::memcmp(&found, &c.device, sizeof found), 0) << "a record not taken is unchanged";
  }
}

// The bus's neighbours as the entry saw them: 2016 and 2018.
INSTANTIATE_TEST_SUITE_P(
    Cases, Adopt,
    testing::Values(
        AdoptCase{"InItsLoader", Record("/dev/pts/9", 16, 1, 0, "QRF-BOOT"), {2016, 2018}, false, true},
        // The adapter came back as another terminal; its name leads to it.
        AdoptCase{"InItsLoaderAfterARenumbering",
                  [] {
                    service::NotePortIdentity("/dev/pts/12", "/dev/serial/by-id/usb-bus-a");
                    return Record("/dev/pts/12", 16, 1, 0, "QRF-BOOT");
                  }(),
                  {2016, 2018}, false, true},
        AdoptCase{"InALoaderOfAnotherBus",
                  [] {
                    service::NotePortIdentity("/dev/pts/13", "/dev/serial/by-id/usb-bus-c");
                    return Record("/dev/pts/13", 16, 1, 0, "QRF-BOOT");
                  }(),
                  {3001, 3002, 3003}, false, false},
        AdoptCase{"InALoaderTwoEntriesCouldBe", Record("/dev/pts/9", 16, 1, 0, "QRF-BOOT"),
                  {2016, 2018}, true, false},
        AdoptCase{"RunningAwayFromHome", Record("/dev/pts/9", 16, 0, 2017, "QRF-TC-2000"),
                  {2016, 2018}, false, true},
        // The same model and serial number on another bus is another device.
        AdoptCase{"RunningOnAnotherBus",
                  [] {
                    service::NotePortIdentity("/dev/pts/14", "/dev/serial/by-id/usb-bus-d");
                    return Record("/dev/pts/14", 17, 0, 2017, "QRF-TC-2000");
                  }(),
                  {3001, 3002, 0}, false, false},
        // Its own bus under a name of another kind: the entry follows it.
        AdoptCase{"RunningOnItsBusUnderAnotherName",
                  [] {
                    service::NotePortIdentity("/dev/pts/15", "/dev/ttyUSB3");
                    return Record("/dev/pts/15", 17, 0, 2017, "QRF-TC-2000");
                  }(),
                  {2016, 2018, 0}, false, true},
        AdoptCase{"RunningWithItsModelNumberLost", Record("/dev/pts/9", 17, 0, 2017, "XXXXXXXXXXX"),
                  {2016, 2018}, false, true},
        AdoptCase{"AnotherDevice", Record("/dev/pts/9", 18, 0, 2020, "QRF-TC-2000"), {2016, 2018},
                  false, false},
        AdoptCase{"AnotherProductsLoader",
                  [] {
                    DeviceRecord r = Record("/dev/pts/9", 16, 1, 0, "QRF-BOOT");
                    r.hardwareId = 25;
                    return r;
                  }(),
                  {2016, 2018}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys below the journal's root, as the store holds them.
std::vector<std::string> JournalKeys() {
  std::vector<std::string> names;
  platform::StoreKey* root = nullptr;
  if (platform::StoreOpenKey(nullptr, kUpgradeJournalRoot, &root) != platform::kStoreOk) return names;
  char name[platform::kStoreMaxKeyName + 1];
  for (uint32_t i = 0; platform::StoreEnumKey(root, i, name, sizeof name) == platform::kStoreOk; ++i)
    names.emplace_back(name);
  platform::StoreCloseKey(root);
  return names;
}

// An entry as an earlier version left it, under `name` below `root` (the
// journal's root, open for writing): open (its phase), or finished
// (JOURNAL_NONE), which that version kept for ever.
void WriteEarlierEntry(platform::StoreKey* root, const std::string& name,
                       const UpgradeJournalEntry& e, uint32_t phase) {
  platform::StoreKey* key = nullptr;
  ASSERT_EQ(platform::StoreCreateKey(root, name.c_str(), &key), platform::kStoreOk);
  platform::StoreSetString(key, "Port", e.port);
  platform::StoreSetDword(key, "Home Address", e.device.address);
  service::StoreIdentity(key, e.device);
  platform::StoreSetString(key, "Backup File", e.backupFile);
  platform::StoreSetDword(key, "Phase", phase);
  platform::StoreCloseKey(key);
}

TEST_F(UpgradeJournal, AWholeDevicesEntryIsDeletedAndADeviceIsFoundByItsKey) {
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  UpgradeJournalEntry other = entry_;
  other.device.serialNumber = 2018;
  other.device.address = 18;
  ASSERT_EQ(WriteUpgradeJournal(other), 1);

  DeviceRecord running = Record("/dev/pts/9", 17, 0, 2017, "QRF-TC-2000");
  UpgradeJournalEntry found;
  ASSERT_EQ(InterruptedUpgradeOf(running, &found), 1);
  EXPECT_EQ(found.device.serialNumber, 2017u);
  EXPECT_STREQ(found.backupFile, entry_.backupFile);
  running.serialNumber = 2018;
  ASSERT_EQ(InterruptedUpgradeOf(running, &found), 1);
  EXPECT_EQ(found.device.address, 18);
  running.serialNumber = 2099;
  EXPECT_EQ(InterruptedUpgradeOf(running, &found), 0) << "no entry under its key";

  ASSERT_EQ(ClearUpgradeJournal(entry_), 1);
  EXPECT_EQ(JournalKeys(), (std::vector<std::string>{"/dev/serial/by-id/usb-bus-a#2018"}))
      << "the whole device's key is gone, not kept as finished";
  ASSERT_EQ(ClearUpgradeJournal(other), 1);
  EXPECT_TRUE(JournalKeys().empty());
  EXPECT_EQ(ClearUpgradeJournal(other), 1) << "clearing what is gone is done";
}

// An installation's journal as earlier versions left it: thousands of
// finished entries and an open one under the key of its port's last part.
TEST_F(UpgradeJournal, EarlierVersionsEntriesAreReadThenTidiedByTheNextWrite) {
  UpgradeJournalEntry old = entry_;
  std::snprintf(old.port, sizeof old.port, "/dev/serial/by-id/usb-bus-a");
  platform::StoreKey* root = nullptr;
  ASSERT_EQ(platform::StoreCreateKey(nullptr, kUpgradeJournalRoot, &root), platform::kStoreOk);
  for (uint32_t serial = 5000; serial < 8000; ++serial) {
    UpgradeJournalEntry done = old;
    done.device.serialNumber = serial;
    WriteEarlierEntry(root, "usb-bus-a#" + std::to_string(serial), done, JOURNAL_NONE);
  }
  WriteEarlierEntry(root, "usb-bus-a#2017", old, JOURNAL_PROGRAMMED);
  ASSERT_EQ(platform::StoreCloseKey(root), platform::kStoreOk);

  std::vector<UpgradeJournalEntry> open = Open();
  ASSERT_EQ(open.size(), 1u) << "finished entries are not open ones";
  EXPECT_EQ(open[0].phase, static_cast<uint32_t>(JOURNAL_PROGRAMMED));
  const DeviceRecord running = Record("/dev/pts/9", 17, 0, 2017, "QRF-TC-2000");
  UpgradeJournalEntry found;
  ASSERT_EQ(InterruptedUpgradeOf(running, &found), 1) << "found under the earlier key";
  EXPECT_STREQ(found.backupFile, entry_.backupFile);

  // Any write tidies the journal: the finished entries go, the open one
  // moves under its own key.
  UpgradeJournalEntry next = entry_;
  next.device.serialNumber = 2018;
  ASSERT_EQ(WriteUpgradeJournal(next), 1);
  std::vector<std::string> keys = JournalKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/dev/serial/by-id/usb-bus-a#2017",
                                            "/dev/serial/by-id/usb-bus-a#2018"}));
  ASSERT_EQ(InterruptedUpgradeOf(running, &found), 1);
  EXPECT_EQ(found.phase, static_cast<uint32_t>(JOURNAL_PROGRAMMED));
  EXPECT_STREQ(found.backupFile, entry_.backupFile);
  EXPECT_EQ(found.device.address, 17);
}

// A bus run that writes entries while another lists them: every list holds
// each entry once, however the keys added meanwhile sort.
TEST_F(UpgradeJournal, AListIsOneReadWhateverIsWrittenMeanwhile) {
  for (uint32_t serial = 5000; serial < 5040; ++serial) {
    UpgradeJournalEntry e = entry_;
    e.device.serialNumber = serial;
    ASSERT_EQ(WriteUpgradeJournal(e), 1);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> failedWrites{0};
  std::thread writer([&] {
    // Keys that sort before every listed one ("#1..." before "#5...").
    for (uint32_t serial = 1000; serial < 1060; ++serial) {
      UpgradeJournalEntry e = entry_;
      e.device.serialNumber = serial;
      if (WriteUpgradeJournal(e) != 1) ++failedWrites;
    }
    writing = false;
  });
  int lists = 0;
  while (writing || lists < 3) {
    std::vector<UpgradeJournalEntry> open = Open();
    std::set<uint32_t> serials;
    for (const UpgradeJournalEntry& e : open)
      EXPECT_TRUE(serials.insert(e.device.serialNumber).second)
          << "entry " << e.device.serialNumber << " read twice in one list";
    EXPECT_GE(open.size(), 40u);
    ++lists;
  }
  writer.join();
  EXPECT_EQ(failedWrites, 0) << "a list holds no writer off for long";
  EXPECT_EQ(Open().size(), 100u);
}

// A listing shows the device whose entry another port's name holds as that
// device, and leaves the entry where it is; a run that works on the device
// moves the entry to its port.
TEST_F(UpgradeJournal, AListingChangesNothing) {
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  service::NotePortIdentity("/dev/pts/15", "/dev/ttyUSB3");
  std::vector<DeviceRecord> bus = {Record("/dev/pts/15", 17, 0, 2017, "QRF-TC-2000"),
                                   Record("/dev/pts/15", 16, 0, 2016, "QRF-TC-2000"),
                                   Record("/dev/pts/15", 18, 0, 2018, "QRF-TC-2000")};
  const std::vector<std::string> before = JournalKeys();
  std::vector<UpgradeJournalEntry> entryOf(bus.size());
  EXPECT_EQ(AdoptForListing(bus.data(), static_cast<int>(bus.size()), entryOf.data()), 1);
  EXPECT_EQ(entryOf[0].phase, static_cast<uint32_t>(JOURNAL_PROGRAMMING));
  EXPECT_EQ(entryOf[0].device.address, 17);
  EXPECT_EQ(entryOf[1].phase, static_cast<uint32_t>(JOURNAL_NONE));
  EXPECT_EQ(JournalKeys(), before);
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_STREQ(Open()[0].port, "/dev/serial/by-id/usb-bus-a");

  bus[0] = Record("/dev/pts/15", 17, 0, 2017, "QRF-TC-2000");
  EXPECT_EQ(AdoptInterruptedDevices(bus.data(), static_cast<int>(bus.size())), 1);
  EXPECT_EQ(JournalKeys(), (std::vector<std::string>{"/dev/ttyUSB3#2017"}))
      << "moved, under one key only";
  EXPECT_EQ(InterruptedUpgradeOf(bus[0], nullptr), 1);
}

}  // namespace
