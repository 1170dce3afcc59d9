// The real program's JSON and its stops, against bussim: a port named by a
// long path with umlauts and quotes gives --list --json lines and a report
// that a JSON parser reads whole; a plant run stopped by SIGTERM while two
// buses are in their transfers counts and reports both devices as
// interrupted, and the same command then finishes them from the journal;
// direct mode stopped in its transfer reports its device as interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;
using Json = nlohmann::json;

namespace {

// Each reply a little late, so that a transfer lasts long enough to be
// stopped in, on every bus at once.
const char kSlow[] = "turnaround-ms=20";

class StoppedRun : public UpgradeAll {
 protected:
  // A JSON document as a strict parser reads it; null when it does not.
  static Json Parse(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  // Waits until the device at 17 of every bus is in its transfer.
  bool AllInTransfer() {
    for (int waited = 0; waited < kMomentLimitMs; waited += 50) {
      bool all = true;
      for (auto& bus : buses_) {
        const std::string d = DeviceState(bus->StateNow(), 17);
        const std::string chunks = Field(d, "chunks");
        all = all && Field(d, "mode") == "loader" && !chunks.empty() && std::stoi(chunks) >= 50;
      }
      if (all) return true;
      if (term_.WaitExit(50) != -1) return false;
    }
    return false;
  }
  // What a stopped device's object in the report says.
  void ExpectInterrupted(const Json& d) {
    EXPECT_EQ(d.value("outcome", ""), "interrupted") << d;
    EXPECT_EQ(d.value("failed_phase", ""), "transfer") << d;
    EXPECT_TRUE(d["version_after"].is_null()) << d;
    EXPECT_EQ(d.value("version_before", ""), "2.00.10") << d;
    EXPECT_EQ(d.value("finish", ""), "run the same command again") << d;
    EXPECT_EQ(d.value("error", ""),
              "the run was stopped in its transfer; it waits in its boot loader; its settings are "
              "in their backup file")
        << d;
    const std::string file = d.value("backup_file", "");
    struct stat st;
    EXPECT_TRUE(!file.empty() && stat(file.c_str(), &st) == 0) << d;
    EXPECT_FALSE(d.value("ended", "").empty()) << d;
    EXPECT_GT(d["phase_ms"].value("transfer", 0u), 0u) << d;
  }
};

TEST_F(StoppedRun, ALongUtf8PortPathInTheListingAndTheReport) {
  Bus& bus = AddBus(Device(17, 117, "2.00.10", "") +
                    "device address=18 product=20 version=2.00.13 serial=118 model=QRF-TC-2000 "
                    "name=\"Kessel Süd\"\n");
  // A folder of a site's naming, its link to the bus under it: well past
  // any 256-byte buffer once escaped byte by byte, within a path's limit.
  const std::string folder = dir_ + "/Gebäude Süd – Halle \"3\" \\ Kesselhaus Ölbrenner Übergabestation Nordflügel Süd";
  const std::string port =
      folder + "/Wärmepumpe Stränge Ä-Ö-Ü «Nord-Ost» Fußbodenheizung Lüftung RS-485 Strang Süd";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(bus.sim.link().c_str(), port.c_str()), 0);
  ASSERT_GT(port.size(), 190u);
  ASSERT_LT(port.size(), 255u);

  ASSERT_TRUE(StartProgram({"--list", "--json", "--port=" + port}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  std::vector<Json> listed;
  std::istringstream in(term_.Output());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const Json j = Parse(line);
    ASSERT_TRUE(j.is_object()) << line;
    listed.push_back(j);
  }
  ASSERT_EQ(listed.size(), 2u) << term_.Output();
  for (const Json& j : listed) {
    EXPECT_EQ(j.value("port", ""), port) << j;
    EXPECT_EQ(j.value("terminal", ""), bus.shown) << j;
  }
  EXPECT_EQ(listed[1].value("name", ""), "Kessel Süd") << listed[1];
  // UTF-8 as it is, never its bytes escaped one by one.
  EXPECT_NE(term_.Output().find("\"name\": \"Kessel Süd\""), std::string::npos) << term_.Output();

  const std::string report = dir_ + "/report.json";
  ASSERT_TRUE(StartProgram({"--upgrade-all", "--port=" + port, "--report=" + report}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const Json r = Parse(ReadText(report));
  ASSERT_TRUE(r.is_object()) << ReadText(report);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_EQ(r.value("host", ""), host);
  EXPECT_FALSE(r.value("run_id", "").empty());
  ASSERT_EQ(r["packages"].size(), 1u) << r;
  EXPECT_EQ(r["packages"][0].value("sha256", "").size(), 64u) << r;
  ASSERT_EQ(r["devices"].size(), 2u) << r;
  for (const Json& d : r["devices"]) EXPECT_EQ(d.value("port", ""), port) << d;
  EXPECT_EQ(r["devices"][0].value("outcome", ""), "current");
  EXPECT_EQ(r["devices"][0].value("name", ""), "Kessel Süd");
  EXPECT_EQ(r["devices"][1].value("outcome", ""), "whole");
  EXPECT_EQ(r["devices"][1].value("version_after", ""), kCurrent);
  EXPECT_FALSE(r["devices"][1].value("from_journal", true));
}

// SIGTERM to a plant run while both buses are in their transfers: each bus
// run reports its device before it ends, the summary counts both, the
// report has both, and the same command then finishes both from the journal.
TEST_F(StoppedRun, SigtermToAPlantRunInTwoTransfersCountsBothDevices) {
  AddBus(Device(17, 117, "2.00.10", kSlow));
  AddBus(Device(17, 217, "2.00.10", kSlow));
  const std::vector<std::vector<std::string>> before = StatesOf({17});
  const std::string report = dir_ + "/report.json";
  std::vector<std::string> command = PlantCommand();
  command.push_back("--report=" + report);
  ASSERT_TRUE(StartProgram(command));
  ASSERT_TRUE(AllInTransfer()) << term_.Output();
  kill(term_.pid(), SIGTERM);
  term_.WaitExit(kRunLimitMs);
  const std::string out = term_.Output();
  EXPECT_NE(out.find("upgraded 0, already current 0, not upgraded 2"), std::string::npos) << out;
  // Each said as it ended, and again under the summary with what finishes it.
  for (size_t b = 0; b < buses_.size(); ++b) {
    const std::string names = buses_[b]->Names(2, b == 0 ? 117 : 217);
    EXPECT_EQ(CountOf(out, names + "not upgraded: the run was stopped in its transfer"), 1u) << out;
    EXPECT_EQ(CountOf(out, names + "the run was stopped in its transfer"), 1u) << out;
  }
  for (int serial : {117, 217})
    EXPECT_EQ(CountOf(out, "\"Zone " + std::to_string(serial) + "\": its settings are in " + dir_ +
                               "/QRF-TC-2000" + std::to_string(serial) + "-31.tbi; run the same "
                               "command again"),
              1u)
        << out;
  const Json r = Parse(ReadText(report));
  ASSERT_TRUE(r.is_object()) << ReadText(report);
  EXPECT_FALSE(r.value("ended", "").empty()) << r;
  ASSERT_EQ(r["devices"].size(), 2u) << r;
  std::vector<uint32_t> serials;
  for (const Json& d : r["devices"]) {
    ExpectInterrupted(d);
    serials.push_back(d.value("serial", 0u));
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<uint32_t>{117, 217}));

  ASSERT_TRUE(StartProgram(command));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const Json again = Parse(ReadText(report));
  ASSERT_TRUE(again.is_object()) << ReadText(report);
  EXPECT_NE(again.value("run_id", ""), r.value("run_id", ""));
  ASSERT_EQ(again["devices"].size(), 2u) << again;
  for (const Json& d : again["devices"]) {
    EXPECT_EQ(d.value("outcome", ""), "whole") << d;
    EXPECT_TRUE(d.value("from_journal", false)) << d;
    EXPECT_EQ(d.value("version_after", ""), kCurrent) << d;
    EXPECT_EQ(d.value("backup_file", "x"), "") << d;
  }
  ExpectAllWhole(before, {17});
}

// Direct mode stopped in its transfer: the report names its device as
// interrupted, and the run's last line says so.
TEST_F(StoppedRun, SigtermToDirectModeInItsTransferReportsTheDevice) {
  Bus& bus = AddBus(Device(17, 117, "2.00.10", kSlow));
  const std::string report = dir_ + "/report.json";
  ASSERT_TRUE(StartProgram({"-a17", "-c" + bus.sim.link(), "--report=" + report}));
  ASSERT_TRUE(AllInTransfer()) << term_.Output();
  kill(term_.pid(), SIGTERM);
  term_.WaitExit(kRunLimitMs);
  const Json r = Parse(ReadText(report));
  ASSERT_TRUE(r.is_object()) << ReadText(report);
  ASSERT_EQ(r["devices"].size(), 1u) << r;
  EXPECT_EQ(r["devices"][0].value("serial", 0u), 117u);
  ExpectInterrupted(r["devices"][0]);
  EXPECT_FALSE(r.value("ended", "").empty()) << r;
  EXPECT_NE(term_.Output().find("SN 117: not upgraded: the run was stopped in its transfer"),
            std::string::npos)
      << term_.Output();
}

}  // namespace
