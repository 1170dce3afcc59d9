// The device list of the real program against bussim: the table and its
// marker, what is listed and what is only stored, and every branch of the
// choice that does not upgrade.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/upgrade_run_fixture.h"
#include "service/device_store.h"
#include "service/port_identity.h"

using apptest::CountOf;
using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

// Resolves every symbolic link, which is how the program names a port in its output; if realpath
// fails, the path comes back as given, so the searches below still have text to look for.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Against the current 2.00.13, the table is expected to mark only 2.00.10: not 2.00.13 and not
// 1.05.20. The product 44 device is kept out of the table but still stored.
const char kThreeVersions[] =
    "device address=4 product=20 version=2.00.10 serial=1004 model=QRF-TC-2000 name=Hall\n"
    "device address=5 product=20 version=2.00.13 serial=1005 model=QRF-TC-2000 name=Yard\n"
    "device address=6 product=20 version=1.05.20 serial=1006 model=QRF-TC-2000 name=Shed\n"
    "device address=7 product=44 version=3.00.01 serial=1007 model=OTHER-1 name=Stranger\n";

class DeviceList : public UpgradeRun {
 protected:
  // The upgrade mark is checked as the UTF-8 bytes E2 86 91 (an up arrow), so the run gets a UTF-8
  // locale.
  void SetUp() override {
    UpgradeRun::SetUp();
    options_.setEnv.push_back({"LANG", "C.UTF-8"});
  }
  // Picks the simulator's port and waits for the device menu.
  void ToDeviceMenu() {
    ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
    // With one simulator there is one port, so "1" picks it; "\r" is the Enter a terminal sends.
    term_.Type("1\r");
  }
};

TEST_F(DeviceList, TableMarksOnlyOlderBuildsAndListsOnlyEligibleDevices) {
  ASSERT_TRUE(StartBus(kThreeVersions));
  ASSERT_TRUE(StartProgram());
  ToDeviceMenu();
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  const std::string& out = term_.Output();
  // Ports go by the device their name leads to.
  const std::string port = Canonical(bus_.link());
  EXPECT_NE(out.find("Discovering Devices @ " + port + " .."), std::string::npos) << out;
  EXPECT_NE(out.find("     ZONE              Name      Model Number          SN    Version Port\r\n"
                     "     ------------------------------------------------------------------"
                     "--\r\n"),
            std::string::npos)
      << out;
  // The version is printed zero-padded (2.00.10 as 02.00.10). On the older build the arrow takes
  // the first of the two spaces before the port; the other rows keep both spaces.
  EXPECT_NE(out.find("[ 1]    1              Hall       QRF-TC-2000        1004  02.00.10\xE2\x86\x91 " + port + "\r\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[ 2]    2              Yard       QRF-TC-2000        1005  02.00.13  " + port + "\r\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[ 3]    3              Shed       QRF-TC-2000        1006  01.05.20  " + port + "\r\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("Stranger"), std::string::npos) << "a device without package is listed";
  // ... but it is remembered with the others, under the port's name as given.
  setenv("FLASHLOADER_STORE", (dir_ + "/devices.sqlite").c_str(), 1);
  // Ties the canonical path to the link as given, so a lookup by the canonical name reaches the
  // record kept under the given one.
  service::NotePortIdentity(port.c_str(), bus_.link().c_str());
  service::DeviceRecord stored{};
  std::snprintf(stored.portName, sizeof stored.portName, "%s", port.c_str());
  stored.address = 7;
  // The record is found by port name and address; 1 means a stored device was filled in, here with
  // the serial and name of address 7.
  EXPECT_EQ(service::LoadDeviceFromRegistry(&stored), 1);
  EXPECT_EQ(stored.serialNumber, 1007u);
  EXPECT_STREQ(stored.deviceName, "Stranger");
  // Three rows take 1 to 3, so the fixed entries follow as 4 to 7.
  EXPECT_NE(out.find("[ 4] All\r\n[ 5] Upgrade Only\r\n[ 6] Rescan\r\n[ 7] Scan Next Port\r\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(62, ' ') + "(\xE2\x86\x91) Upgrade.\r\n"), std::string::npos) << out;

  // 0 is neither a row nor an entry: the program answers "Invalid Choice" and still ends with code
  // 0.
  term_.Type("0\r");
  ASSERT_TRUE(term_.WaitFor("Invalid Choice\r\n")) << term_.Output();
  EXPECT_EQ(ExitCode(term_.WaitExit(5000)), 0);
}

TEST_F(DeviceList, UpgradeOnlyWithNothingOlderEndsAtOnce) {
  ASSERT_TRUE(StartBus(
      "device address=9 product=20 version=2.00.13 serial=9 model=QRF-TC-2000 name=Current\n"));
  ASSERT_TRUE(StartProgram());
  ToDeviceMenu();
  ASSERT_TRUE(term_.WaitFor("Select: ", 30000)) << term_.Output();
  // With one row the entries shift to All 2, Upgrade Only 3. Nothing is older, so the run ends
  // without any "ZONE:" progress.
  term_.Type("3\r");  // Upgrade Only
  EXPECT_EQ(ExitCode(term_.WaitExit(5000)), 0) << term_.Output();
  EXPECT_EQ(term_.Output().find("ZONE:"), std::string::npos);
}

TEST_F(DeviceList, NoDevicesMenuRescansAndQuits) {
  ASSERT_TRUE(StartBus(
      "device address=9 product=44 version=2.00.13 serial=9 model=OTHER name=Other\n"));
  ASSERT_TRUE(StartProgram());
  ToDeviceMenu();
  // Only a product 44 device answers, so no row is eligible and this smaller menu appears instead
  // of the table.
  ASSERT_TRUE(term_.WaitFor("No Devices Found!\r\n[ 1] Rescan\r\n[ 2] Next Port\r\n[ 3] Quit\r\n"
                            "Select an option: ",
                            30000))
      << term_.Output();
  term_.Type("1\r");
  ASSERT_TRUE(term_.WaitFor("Discovering Devices", 5000));
  // Waits for a second prompt, the one printed after the rescan, so the count of "No Devices
  // Found!" covers both scans.
  ASSERT_TRUE(apptest::WaitForCount(term_, "Select an option: ", 2, 30000)) << term_.Output();
  EXPECT_EQ(CountOf(term_.Output(), "No Devices Found!"), 2u);
  term_.Type("3\r");
  EXPECT_EQ(ExitCode(term_.WaitExit(5000)), 0) << term_.Output();
}

}  // namespace

namespace {

// Two lines, one device on each; the rows say which line they came from.
TEST_F(DeviceList, RescanAndNextPortRotateThroughThePorts) {
  servicetest::BusSim second;
  ASSERT_TRUE(StartBus(
      "device address=4 product=20 version=2.00.10 serial=41 model=QRF-TC-2000 name=OnA\n"));
  const std::string fileB = dir_ + "/b.scn";
  std::ofstream(fileB)
      << "device address=5 product=20 version=2.00.10 serial=52 model=QRF-TC-2000 name=OnB\n";
  ASSERT_TRUE(second.Start({"--fast", "--scenario", fileB}));
  const std::string a = Canonical(bus_.link()), b = Canonical(second.link());
  // This must follow StartBus. It overwrites whichever entry is last in setEnv, and before
  // StartBus that is the LANG pushed in SetUp. The value names both links, separated by a colon.
  options_.setEnv.back().second = bus_.link() + ":" + second.link();
  ASSERT_TRUE(StartProgram());
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  const std::string scanA = "Discovering Devices @ " + a + " ..";
  const std::string scanB = "Discovering Devices @ " + b + " ..";

  term_.Type("4\r");  // Scan All: a, then b
  ASSERT_TRUE(apptest::WaitForCount(term_, "Select: ", 1, 40000)) << term_.Output();
  // Cut at the port prompt so that the positions compared belong to this pass only.
  std::string pass = term_.Output().substr(term_.Output().find("Select a port: "));
  ASSERT_LT(pass.find(scanA), pass.find(scanB)) << pass;
  EXPECT_LT(pass.find("OnA"), pass.find("OnB")) << pass;

  // Two rows put All at 3, Upgrade Only at 4 and Rescan at 5.
  term_.Type("5\r");  // Rescan: from the port scanned last, so b first
  ASSERT_TRUE(apptest::WaitForCount(term_, "Select: ", 2, 40000)) << term_.Output();
  // The echoed "5" begins the rescan's output, so the order is measured from there.
  pass = term_.Output().substr(term_.Output().find("Select: 5"));
  ASSERT_NE(pass.find(scanA), std::string::npos) << pass;
  EXPECT_LT(pass.find(scanB), pass.find(scanA)) << pass;
  EXPECT_LT(pass.find("OnB"), pass.find("OnA")) << pass;

  term_.Type("0\r");
  EXPECT_EQ(ExitCode(term_.WaitExit(5000)), 0);
  second.Stop();
}

TEST_F(DeviceList, ScanNextPortWrapsToTheFirst) {
  servicetest::BusSim second;
  ASSERT_TRUE(StartBus(
      "device address=4 product=20 version=2.00.10 serial=41 model=QRF-TC-2000 name=OnA\n"));
  const std::string fileB = dir_ + "/b.scn";
  std::ofstream(fileB)
      << "device address=5 product=20 version=2.00.10 serial=52 model=QRF-TC-2000 name=OnB\n";
  ASSERT_TRUE(second.Start({"--fast", "--scenario", fileB}));
  options_.setEnv.back().second = bus_.link() + ":" + second.link();
  ASSERT_TRUE(StartProgram());
  ASSERT_TRUE(term_.WaitFor("Select a port: ", 10000)) << term_.Output();
  // "2" picks the second of the two ports offered.
  term_.Type("2\r");  // the last port
  ASSERT_TRUE(apptest::WaitForCount(term_, "Select: ", 1, 30000)) << term_.Output();
  // Only port b's single row is listed, so All is 2, Upgrade Only 3, Rescan 4 and Scan Next Port
  // 5.
  term_.Type("5\r");  // Scan Next Port: past the last, the first
  ASSERT_TRUE(apptest::WaitForCount(term_, "Select: ", 2, 30000)) << term_.Output();
  const std::string pass = term_.Output().substr(term_.Output().find("Select: 5"));
  EXPECT_NE(pass.find("Discovering Devices @ " + Canonical(bus_.link()) + " .."),
            std::string::npos)
      << pass;
  EXPECT_NE(pass.find("OnA"), std::string::npos) << pass;
  // The pass scans only the first port, so OnB must not appear in it.
  EXPECT_EQ(pass.find("OnB"), std::string::npos) << pass;
  term_.Type("0\r");
  EXPECT_EQ(ExitCode(term_.WaitExit(5000)), 0);
  second.Stop();
}

}  // namespace
