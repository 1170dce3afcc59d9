// The upgrade journal in a real store file: what is written comes back, a
// finished upgrade leaves nothing, and a scan's records are taken for the
// journal's device only when they are it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/upgrade_journal.h"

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
    entry_.device = Record("/dev/pts/9", 17, 0, 2017, "QRF-TC-2000");
    std::snprintf(entry_.device.deviceName, sizeof entry_.device.deviceName, "Dryer");
    entry_.device.release = 2;
    entry_.device.build = 10;
    std::snprintf(entry_.backupFile, sizeof entry_.backupFile, "QRF-TC-20002017-31.tbi");
    entry_.neighbourHome = 16;
    entry_.neighbourAt = 18;
    entry_.neighbourSerial = 2016;
    entry_.phase = JOURNAL_PROGRAMMING;
  }
  void TearDown() override {
    unsetenv("FLASHLOADER_STORE");
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  UpgradeJournalEntry entry_ = {};
};

TEST_F(UpgradeJournal, WhatIsWrittenComesBackUntilTheUpgradeEnds) {
  UpgradeJournalEntry read;
  EXPECT_EQ(ReadUpgradeJournal("/dev/pts/9", &read), 0) << "an empty store has no entry";
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  ASSERT_EQ(ReadUpgradeJournal("/dev/pts/9", &read), 1);
  EXPECT_EQ(read.device.address, 17);
  EXPECT_STREQ(read.device.modelNumber, "QRF-TC-2000");
  EXPECT_STREQ(read.device.deviceName, "Dryer");
  EXPECT_EQ(read.device.serialNumber, 2017u);
  EXPECT_EQ(read.device.build, 10u);
  EXPECT_STREQ(read.backupFile, "QRF-TC-20002017-31.tbi");
  EXPECT_EQ(read.neighbourHome, 16);
  EXPECT_EQ(read.neighbourAt, 18);
  EXPECT_EQ(read.neighbourSerial, 2016u);
  EXPECT_EQ(read.phase, JOURNAL_PROGRAMMING);
  EXPECT_EQ(ReadUpgradeJournal("/dev/pts/8", &read), 0) << "another port's bus";
  ASSERT_EQ(ClearUpgradeJournal("/dev/pts/9"), 1);
  EXPECT_EQ(ReadUpgradeJournal("/dev/pts/9", &read), 0);
}

struct AdoptCase {
  const char* name;
  DeviceRecord found;
  bool adopted;
};

class Adopt : public UpgradeJournal, public testing::WithParamInterface<AdoptCase> {};

TEST_P(Adopt, OnlyTheJournalsDeviceTakesItsIdentity) {
  const AdoptCase& c = GetParam();
  ASSERT_EQ(WriteUpgradeJournal(entry_), 1);
  DeviceRecord found = c.found;
  UpgradeJournalEntry entry;
  ASSERT_EQ(AdoptInterruptedDevice(found, &entry), c.adopted ? 1 : 0);
  UpgradeJournalEntry named;
  EXPECT_EQ(InterruptedUpgradeOf(found, &named), c.adopted ? 1 : 0);
  if (c.adopted) {
    EXPECT_STREQ(found.modelNumber, "QRF-TC-2000");
    EXPECT_STREQ(found.deviceName, "Dryer");
    EXPECT_EQ(found.serialNumber, 2017u);
    EXPECT_EQ(found.bootMode, 0);
    EXPECT_EQ(found.address, c.found.address) << "it is worked on where it answers";
    EXPECT_EQ(named.device.address, 17);
  } else {
    EXPECT_EQ(std::memcmp(&found, &c.found, sizeof found), 0) << "a record not taken is unchanged";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Adopt,
    testing::Values(AdoptCase{"InItsLoader", Record("/dev/pts/9", 16, 1, 0, "QRF-BOOT"), true},
                    AdoptCase{"RunningAwayFromHome", Record("/dev/pts/9", 16, 0, 2017, "QRF-TC-2000"),
                              true},
                    AdoptCase{"RunningWithItsModelNumberLost",
                              Record("/dev/pts/9", 17, 0, 2017, "XXXXXXXXXXX"), true},
                    AdoptCase{"AnotherDevice", Record("/dev/pts/9", 18, 0, 2018, "QRF-TC-2000"),
                              false},
                    AdoptCase{"OnAnotherBus", Record("/dev/pts/8", 16, 1, 0, "QRF-BOOT"), false},
                    AdoptCase{"AnotherProductsLoader",
                              [] {
                                DeviceRecord r = Record("/dev/pts/9", 16, 1, 0, "QRF-BOOT");
                                r.hardwareId = 25;
                                return r;
                              }(),
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
