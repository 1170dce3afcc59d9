// flashloader --upgrade-all, the real program against several bussim buses at
// once: every device that needs the upgrade comes out whole, one left in its
// loader by an interrupted run among them; a device that stays in its loader
// ends its own bus's run only; the lines, the summary, the exit code and the
// JSON report say so, in the terminal and as plain lines in a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

struct Expected {
  int bus;  // index in buses_
  int zone;
  int serial;
  bool upgraded;  // false: already current
};

// Three buses at once: one device current, one back in Modbus after its
// upgrade, one left in its loader by an interrupted run, the others plain.
TEST_F(UpgradeAll, EveryBusUpgradedAtOnceWithItsReport) {
  // Beside them a device this program has no package for: named, reported
  // as skipped, not counted.
  Bus& first = AddBus(Device(17, 117, kCurrent, "") + Device(18, 118, "2.00.10", "") +
                      "device address=20 product=77 version=1.00.00 serial=120 model=OTHER-1 "
                      "name=Pump\n");
  AddBus(Device(17, 217, "2.00.10", "modbus-after-upgrade") + Device(18, 218, "2.00.11", ""));
  Bus& interrupted = AddBus(Device(17, 317, "2.00.10", "") + Device(18, 318, "2.00.12", ""));
  const std::vector<Expected> devices = {
      {0, 2, 117, false}, {0, 3, 118, true}, {1, 2, 217, true},
      {1, 3, 218, true},  {2, 2, 317, true}, {2, 3, 318, true}};
  std::vector<std::string> before;
  for (const Expected& e : devices)
    before.push_back(DeviceState(buses_[e.bus]->StateNow(), e.zone + 15));
  ASSERT_TRUE(InterruptTransfer(interrupted)) << term_.Output();
  ASSERT_EQ(Field(DeviceState(interrupted.StateNow(), 17), "mode"), "loader");

  const std::string report = dir_ + "/report.json";
  ASSERT_TRUE(StartProgram({"--upgrade-all", "--port=" + buses_[0]->sim.link(),
                            "--port=" + buses_[1]->sim.link(), "--port=" + buses_[2]->sim.link(),
                            "--report=" + report, "--capture=run.pcap"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const std::string out = term_.Output();
  EXPECT_NE(out.find("upgraded 5, already current 1, not upgraded 0"), std::string::npos) << out;

  const std::string json = ReadText(report);
  EXPECT_TRUE(IsJson(json)) << json;
  EXPECT_NE(json.find("\"program\": \""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"ended\": \"\",\n \"devices\""), std::string::npos) << "not marked ended:\n" << json;
  EXPECT_EQ(CountOf(json, "\"outcome\": "), devices.size() + 1) << json;
  EXPECT_NE(json.find("\"unopened_ports\": []"), std::string::npos) << json;
  const std::string skipped = LineWith(json, "\"serial\": 120,");
  EXPECT_EQ(Field(skipped, "outcome"), "skipped") << skipped;
  EXPECT_EQ(Field(skipped, "target_version"), "") << skipped;
  // Its line as it is found, and again among the devices skipped under the summary.
  EXPECT_EQ(Rests(out, first.Label() + " zone 5 \"Pump\" OTHER-1 SN 120: "),
            std::vector<std::string>(2, "skipped: not eligible: no firmware package for its product"))
      << out;
  for (size_t i = 0; i < devices.size(); ++i) {
    const Expected& e = devices[i];
    Bus& bus = *buses_[e.bus];
    SCOPED_TRACE("SN " + std::to_string(e.serial));
    // One line on the terminal, said once.
    std::vector<std::string> said;
    for (const std::string& rest : Rests(out, bus.Names(e.zone, e.serial)))
      if (rest.rfind("upgraded ", 0) == 0 || rest.rfind("already current", 0) == 0 ||
          rest.rfind("not upgraded", 0) == 0)
        said.push_back(rest);
    ASSERT_EQ(said.size(), 1u) << out;
    if (e.upgraded) {
      EXPECT_EQ(said[0].rfind("upgraded ", 0), 0u) << said[0];
      EXPECT_TRUE(EndsWith(said[0], std::string(" -> ") + kCurrent)) << said[0];
    } else {
      EXPECT_EQ(said[0], std::string("already current (") + kCurrent + ")");
    }
    // Its object in the report, on a line of its own, keys in their order.
    const std::string line = LineWith(json, "\"serial\": " + std::to_string(e.serial) + ",");
    ASSERT_FALSE(line.empty()) << json;
    size_t last = 0;
    for (const char* key :
         {"\"port\": ", "\"terminal\": ", "\"home_address\": ", "\"zone\": ", "\"model\": ",
          "\"serial\": ", "\"name\": ", "\"version_before\": ", "\"version_after\": ",
          "\"target_version\": ", "\"backup_file\": ", "\"outcome\": ", "\"failed_phase\": ",
          "\"started\": ", "\"ended\": ", "\"phase_ms\": ", "\"chunk_requests_per_chunk\": ",
          "\"error\": "}) {
      const size_t at = line.find(key);
      EXPECT_TRUE(at != std::string::npos && at >= last) << key << " in " << line;
      if (at != std::string::npos) last = at;
    }
    EXPECT_EQ(Field(line, "port"), bus.given) << line;
    EXPECT_EQ(Field(line, "terminal"), bus.shown) << line;
    EXPECT_EQ(Field(line, "name"), "Zone " + std::to_string(e.serial)) << line;
    EXPECT_EQ(Field(line, "target_version"), kCurrent) << line;
    EXPECT_EQ(Field(line, "home_address"), std::to_string(e.zone + 15)) << line;
    EXPECT_EQ(Field(line, "zone"), std::to_string(e.zone)) << line;
    EXPECT_EQ(Field(line, "version_after"), kCurrent) << line;
    EXPECT_EQ(Field(line, "outcome"), e.upgraded ? "whole" : "current") << line;
    if (e.upgraded) {
      const std::string transfer = Field(line, "transfer");
      EXPECT_GT(transfer.empty() ? 0 : std::stol(transfer), 0) << line;
      EXPECT_GE(std::strtod(Field(line, "chunk_requests_per_chunk").c_str(), nullptr), 1.0) << line;
      EXPECT_EQ(Field(line, "error"), "") << line;
      // Begun and ended, in that order ("2024-05-01T12:00:00Z" sorts as it runs).
      const std::string began = Field(line, "started"), ended = Field(line, "ended");
      EXPECT_EQ(began.size(), 20u) << line;
      EXPECT_LE(began, ended) << line;
    }
  }
  // Really upgraded on the buses, settings back; the current one untouched.
  for (size_t i = 0; i < devices.size(); ++i) {
    const Expected& e = devices[i];
    SCOPED_TRACE("SN " + std::to_string(e.serial));
    const std::string after = DeviceState(buses_[e.bus]->StateNow(), e.zone + 15);
    if (e.upgraded) {
      ExpectWhole(before[i], after, e.zone + 15);
    } else {
      EXPECT_EQ(Field(after, "reboots"), "0") << after;
      EXPECT_EQ(Field(after, "settings_digest"), Field(before[i], "settings_digest")) << after;
    }
  }
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
  // Each bus's own screen output is kept, one log a port, named by the port
  // as given: the links are all "bus0", so each name has its bus's number in
  // the order given. Each log holds its own bus's zones and no other's; each
  // capture has records.
  std::vector<std::string> logs = Files(".log"), captures = Files(".pcap");
  std::sort(logs.begin(), logs.end());
  std::sort(captures.begin(), captures.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"flashloader-bus0-1.log", "flashloader-bus0-2.log",
                                            "flashloader-bus0-3.log"}));
  EXPECT_EQ(captures, (std::vector<std::string>{"run-bus0-2.pcap", "run-bus0-3.pcap", "run.pcap"}));
  for (size_t b = 0; b < buses_.size(); ++b) {
    const std::string log = ReadText(dir_ + "/flashloader-bus0-" + std::to_string(b + 1) + ".log");
    const std::string capture = ReadText(dir_ + (b == 0 ? std::string("/run.pcap")
                                                        : "/run-bus0-" + std::to_string(b + 1) + ".pcap"));
    EXPECT_GT(capture.size(), 24u) << "records after the header, bus " << b + 1;
    // The zones it upgraded, each under its heading, and no other bus's: the
    // interrupted device is taken up where it waits, at the boot address
    // (zone 1).
    const std::vector<std::vector<std::string>> zones = {{"3"}, {"2", "3"}, {"1", "3"}};
    EXPECT_EQ(Rests(log, "ZONE: "), zones[b]) << "the log of bus " << b + 1 << ":\n" << log;
  }
}

// A device that stays in its loader ends its own bus's run and nothing else:
// exit 4, the device named with its reason, the other bus upgraded whole.
// Standard output is a file here: plain lines only, no escape sequence. With
// no --port, every candidate port is taken.
TEST_F(UpgradeAll, DeviceStuckInItsLoaderEndsOnlyItsBus) {
  Bus& stuck = AddBus(Device(17, 417, "2.00.10", "loader-stay-ms=600000") +
                      Device(18, 418, "2.00.10", ""));
  Bus& other = AddBus(Device(17, 517, "2.00.10", ""));
  const std::string before = DeviceState(other.StateNow(), 17);
  // The program in the terminal, its standard output a file.
  ASSERT_TRUE(term_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >out.txt",
                           testsupport::ShortPausesFlashloaderPath(), "--upgrade-all"},
                          options_));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
  const std::string out = ReadText(dir_ + "/out.txt");

  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_NE(out[i], '\x1b') << "an escape sequence at " << i << ":\n" << out;
    ASSERT_NE(out[i], '\b') << "a backspace at " << i << ":\n" << out;
    ASSERT_TRUE(out[i] != '\r' || (i + 1 < out.size() && out[i + 1] == '\n'))
        << "a line rewritten at " << i << ":\n" << out;
  }
  // Device lines, progress lines, the summary and its lines: nothing else.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool known = line.empty() || line.rfind("progress ", 0) == 0 ||
                       line.rfind("upgraded ", 0) == 0 || line.rfind(stuck.Label() + " zone ", 0) == 0 ||
                       line.rfind(other.Label() + " zone ", 0) == 0 || line.rfind("  ", 0) == 0;
    EXPECT_TRUE(known) << "[" << line << "]";
  }
  // Progress a person can plan by: a time-stamped line at each phase and
  // tenth of the transfer, naming the port, the device and n of m; its
  // bus's log has time-stamped phase lines too.
  const std::regex stamped("^progress \\d\\d:\\d\\d:\\d\\d .*");
  const std::string otherDevice =
      other.Label() + ": zone 2 \"Zone 517\", device 1 of 1: ";
  std::vector<int> percents;
  std::vector<std::string> phases;
  std::istringstream again(out);
  for (std::string line; std::getline(again, line);) {
    if (line.rfind("progress ", 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    const size_t at = line.find(otherDevice);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + otherDevice.size());
    phases.push_back(rest.substr(0, rest.find(',')));
    if (rest.rfind("transfer ", 0) == 0) percents.push_back(std::stoi(rest.substr(9)));
  }
  for (const char* phase : {"backup", "loader search", "restore", "settle"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase << "\n" << out;
  EXPECT_GE(percents.size(), 2u) << out;
  EXPECT_LE(percents.size(), 11u) << out;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << out;
  // The second port found of two whose names as given both end in "bus0".
  const std::string log = ReadText(dir_ + "/flashloader-bus0-2.log");
  // Its zones overlap: each line says whose it is.
  EXPECT_TRUE(
      std::regex_search(log, std::regex("T\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d zone \\d+: transfer \\d+%\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("T\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d zone \\d+: restore\n")))
      << log;

  // The stuck device: its line, then its line under the summary, with why.
  const std::vector<std::string> said = Rests(out, stuck.Names(2, 417));
  ASSERT_EQ(said.size(), 2u) << out;
  EXPECT_EQ(said[0].rfind("not upgraded: ", 0), 0u) << said[0];
  EXPECT_NE(said[1].find("boot loader"), std::string::npos) << said[1];
  EXPECT_NE(out.find("\n  " + stuck.Names(2, 417)), std::string::npos) << out;
  // Under it, what finishes it: its name, where its settings are, what to do.
  const std::string summaryLine = "\n  " + stuck.Names(2, 417);
  const size_t next = out.find('\n', out.find(summaryLine) + summaryLine.size());
  const std::string finish = out.substr(next + 1, out.find('\n', next + 1) - next - 1);
  EXPECT_EQ(finish.rfind("      \"Zone 417\": its settings are in /", 0), 0u) << finish;
  EXPECT_TRUE(EndsWith(finish, "; run the same command again")) << finish;
  // Its neighbour on the same bus: upgraded before it, or not tried after it.
  // Backed up while the stuck device took its firmware, it is given back as
  // it was: no copy of its settings is left to stand for them later.
  const std::vector<std::string> neighbour = Rests(out, stuck.Names(3, 418));
  ASSERT_FALSE(neighbour.empty()) << out;
  const bool neighbourFirst = neighbour[0] == std::string("upgraded 2.00.10 -> ") + kCurrent;
  if (!neighbourFirst) {
    EXPECT_EQ(neighbour[0].rfind("not upgraded: not tried: the bus's run ended at an earlier device", 0),
              0u)
        << out;
    for (const std::string& file : Files(".tbi"))
      EXPECT_EQ(file.find("418-"), std::string::npos) << file;
    EXPECT_EQ(Field(DeviceState(stuck.FinalState(), 18), "version"), "2.00.10");
  }
  EXPECT_NE(out.find(neighbourFirst ? "upgraded 2, already current 0, not upgraded 1"
                                    : "upgraded 1, already current 0, not upgraded 2"),
            std::string::npos)
      << out;
  EXPECT_EQ(Rests(out, other.Names(2, 517)).at(0), std::string("upgraded 2.00.10 -> ") + kCurrent)
      << out;
  ExpectWhole(before, DeviceState(other.FinalState(), 17), 17);
  const std::string stuckState = DeviceState(stuck.FinalState(), 17);
  EXPECT_EQ(Field(stuckState, "mode"), "loader") << stuckState;
}

// A port given that is not there is not "nothing to do": it is named in the
// summary, and the run ends with 4.
TEST_F(UpgradeAll, NoPortThatOpensIsExit4) {
  ASSERT_TRUE(StartProgram({"--upgrade-all", "--port=" + dir_ + "/nothing-here"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(60000)), 4) << term_.Output();
  EXPECT_NE(term_.Output().find("\n  " + dir_ + "/nothing-here: could not open: no such port"),
            std::string::npos)
      << term_.Output();
}

}  // namespace
