// flashloader --upgrade-all, the real program against several bussim buses at
// once: every device that needs the upgrade comes out whole, one left in its
// loader by an interrupted run among them; a device that stays in its loader
// ends its own bus's run only; the lines, the summary, the exit code and the
// JSON report say so, in the terminal and as plain lines in a file.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"

using apptest::CountOf;
using apptest::DeviceState;
using apptest::Field;
using apptest::ReadText;
using apptest::UpgradeRun;
using testsupport::ExitCode;

namespace {

// Far above three buses of upgrades run at once on a busy machine under
// AddressSanitizer, far below a run that never ends.
constexpr int kRunLimitMs = 900000;
constexpr int kMomentLimitMs = 300000;  // the transfer to interrupt comes well before

const char kCurrent[] = "2.00.13";

// A device whose upgrade resets its settings, so that the restore matters.
std::string Device(int address, int serial, const std::string& version, const std::string& keys) {
  return "device address=" + std::to_string(address) + " product=20 version=" + version +
         " serial=" + std::to_string(serial) + " model=QRF-TC-2000 name=\"Zone " +
         std::to_string(serial) + "\" " + keys +
         "\n"
         "member 3.1.1 u16 " + std::to_string(200 + serial % 100) + " reset=200\n"
         "member 4.1.1 text \"Loop " + std::to_string(serial) + "\" reset=\"\"\n"
         "fault settings-reset\n";
}

// Whether `text` is one JSON value and nothing else.
bool JsonValue(const std::string& s, size_t& i);
void Blank(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
}
bool JsonString(const std::string& s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x20) return false;
    if (s[i] == '"') return ++i, true;
    if (s[i] == '\\') {
      if (++i >= s.size() || std::string("\"\\/bfnrtu").find(s[i]) == std::string::npos) return false;
    }
  }
  return false;
}
bool JsonList(const std::string& s, size_t& i, char close, bool keyed) {
  ++i;
  Blank(s, i);
  if (i < s.size() && s[i] == close) return ++i, true;
  for (;;) {
    if (keyed) {
      if (!JsonString(s, i)) return false;
      Blank(s, i);
      if (i >= s.size() || s[i++] != ':') return false;
    }
    if (!JsonValue(s, i)) return false;
    Blank(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      Blank(s, i);
      continue;
    }
    return i < s.size() && s[i++] == close;
  }
}
bool JsonValue(const std::string& s, size_t& i) {
  Blank(s, i);
  if (i >= s.size()) return false;
  bool ok = false;
  if (s[i] == '{') ok = JsonList(s, i, '}', true);
  else if (s[i] == '[') ok = JsonList(s, i, ']', false);
  else if (s[i] == '"') ok = JsonString(s, i);
  else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) ok = (i += 4, true);
  else if (s.compare(i, 5, "false") == 0) ok = (i += 5, true);
  else {
    const char* begin = s.c_str() + i;
    char* end = nullptr;
    std::strtod(begin, &end);
    ok = end != begin && (*begin == '-' || (*begin >= '0' && *begin <= '9'));
    i += static_cast<size_t>(end - begin);
  }
  Blank(s, i);
  return ok;
}
bool IsJson(const std::string& text) {
  size_t i = 0;
  return JsonValue(text, i) && i == text.size();
}

// The line of `text` that holds `part`, or empty.
std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// What follows `prefix` up to the end of its line, for each time it appears.
std::vector<std::string> Rests(const std::string& text, const std::string& prefix) {
  std::vector<std::string> rests;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    rests.push_back(text.substr(from, text.find_first_of("\r\n\x1b", from) - from));
  }
  return rests;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A bussim bus of the test's, fast, with the carried image and its state
// file in the working folder.
struct Bus {
  servicetest::BusSim sim;
  std::string statePath;
  std::string shown;  // the device the link leads to, as the program names the port

  bool Start(const std::string& dir, const std::string& name, const std::string& scenario) {
    const std::string file = dir + "/" + name + ".scn";
    std::ofstream(file) << scenario;
    statePath = dir + "/" + name + ".json";
    if (!sim.Start({"--fast", "--scenario", file, "--image",
                    servicetest::SourceDir() + "/package/firmware/sample.hex", "--state",
                    statePath}))
      return false;
    char device[PATH_MAX];
    if (realpath(sim.link().c_str(), device) == nullptr) return false;
    shown = device;
    return true;
  }
  // The simulator's state now (it writes it on SIGUSR1).
  std::string StateNow() {
    unlink(statePath.c_str());
    kill(sim.pid(), SIGUSR1);
    for (int i = 0; i < 200; ++i) {
      const std::string s = ReadText(statePath);
      if (s.find("\n}\n") != std::string::npos) return s;
      usleep(10000);
    }
    return {};
  }
  std::string FinalState() {
    sim.Stop();
    return ReadText(statePath);
  }
  // How a line of the run names device `serial` at `zone`.
  std::string Names(int zone, int serial) const {
    return shown + " zone " + std::to_string(zone) + " QRF-TC-2000 SN " + std::to_string(serial) +
           ": ";
  }
};

class UpgradeAll : public UpgradeRun {
 protected:
  void TearDown() override {
    buses_.clear();  // each bus stops before the working folder goes
    UpgradeRun::TearDown();
  }
  Bus& AddBus(const std::string& scenario) {
    buses_.push_back(std::make_unique<Bus>());
    Bus& bus = *buses_.back();
    EXPECT_TRUE(bus.Start(dir_, "bus" + std::to_string(buses_.size()), scenario));
    // The program's candidate ports are the test's buses, never the machine's.
    std::string ports;
    for (const auto& b : buses_) ports += (ports.empty() ? "" : ":") + b->sim.link();
    for (auto& entry : options_.setEnv)
      if (entry.first == "FLASHLOADER_PORTS") entry.second = ports;
    if (buses_.size() == 1) options_.setEnv.push_back({"FLASHLOADER_PORTS", ports});
    return bus;
  }
  // Kills a direct-mode upgrade of the device at 17 on `bus` in the middle of
  // its transfer, which leaves the device in its loader and the journal
  // naming it; false when the transfer never came.
  bool InterruptTransfer(Bus& bus) {
    if (!StartProgram({"-a17", "-c" + bus.sim.link()})) return false;
    for (int waited = 0; waited < kMomentLimitMs; waited += 20) {
      const std::string d = DeviceState(bus.StateNow(), 17);
      const std::string chunks = Field(d, "chunks");
      if (Field(d, "mode") == "loader" && !chunks.empty() && std::stoi(chunks) >= 100) {
        kill(term_.pid(), SIGKILL);
        term_.WaitExit(60000);
        return true;
      }
      if (term_.WaitExit(20) != -1) return false;
    }
    return false;
  }

  std::vector<std::unique_ptr<Bus>> buses_;
};

// What the bussim state says of a device at its home that should be whole.
void ExpectWhole(const std::string& before, const std::string& after, int home) {
  EXPECT_EQ(Field(after, "flash_matches_image"), "true") << after;
  EXPECT_EQ(Field(after, "version"), kCurrent) << after;
  EXPECT_EQ(Field(after, "mode"), "application") << after;
  EXPECT_EQ(Field(after, "address"), std::to_string(home)) << after;
  EXPECT_EQ(Field(after, "model"), "QRF-TC-2000") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
}

struct Expected {
  int bus;  // index in buses_
  int zone;
  int serial;
  bool upgraded;  // false: already current
};

// Three buses at once: one device current, one back in Modbus after its
// upgrade, one left in its loader by an interrupted run, the others plain.
TEST_F(UpgradeAll, EveryBusUpgradedAtOnceWithItsReport) {
  AddBus(Device(17, 117, kCurrent, "") + Device(18, 118, "2.00.10", ""));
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
                            "--report=" + report}));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  const std::string out = term_.Output();
  EXPECT_NE(out.find("upgraded 5, already current 1, not upgraded 0"), std::string::npos) << out;

  const std::string json = ReadText(report);
  EXPECT_TRUE(IsJson(json)) << json;
  EXPECT_NE(json.find("\"program\": \""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"ended\": \"\""), std::string::npos) << "not marked ended:\n" << json;
  EXPECT_EQ(CountOf(json, "\"outcome\": "), devices.size()) << json;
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
         {"\"port\": ", "\"home_address\": ", "\"zone\": ", "\"model\": ", "\"serial\": ",
          "\"name\": ", "\"version_before\": ", "\"version_after\": ", "\"backup_file\": ",
          "\"outcome\": ", "\"failed_phase\": ", "\"phase_ms\": ", "\"chunk_requests_per_chunk\": ",
          "\"error\": "}) {
      const size_t at = line.find(key);
      EXPECT_TRUE(at != std::string::npos && at >= last) << key << " in " << line;
      if (at != std::string::npos) last = at;
    }
    EXPECT_EQ(Field(line, "port"), bus.shown) << line;
    EXPECT_EQ(Field(line, "home_address"), std::to_string(e.zone + 15)) << line;
    EXPECT_EQ(Field(line, "zone"), std::to_string(e.zone)) << line;
    EXPECT_EQ(Field(line, "version_after"), kCurrent) << line;
    EXPECT_EQ(Field(line, "outcome"), e.upgraded ? "whole" : "current") << line;
    if (e.upgraded) {
      const std::string transfer = Field(line, "transfer");
      EXPECT_GT(transfer.empty() ? 0 : std::stol(transfer), 0) << line;
      EXPECT_GE(std::strtod(Field(line, "chunk_requests_per_chunk").c_str(), nullptr), 1.0) << line;
      EXPECT_EQ(Field(line, "error"), "") << line;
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
  // Each bus's own screen output is kept, one log a port.
  size_t logs = 0;
  for (const std::string& name : Files(".log")) logs += name.rfind("flashloader-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(logs, buses_.size());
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
                       line.rfind("upgraded ", 0) == 0 || line.rfind(stuck.shown + " zone ", 0) == 0 ||
                       line.rfind(other.shown + " zone ", 0) == 0 || line.rfind("  ", 0) == 0;
    EXPECT_TRUE(known) << "[" << line << "]";
  }

  // The stuck device: its line, then its line under the summary, with why.
  const std::vector<std::string> said = Rests(out, stuck.Names(2, 417));
  ASSERT_EQ(said.size(), 2u) << out;
  EXPECT_EQ(said[0].rfind("not upgraded: ", 0), 0u) << said[0];
  EXPECT_NE(said[1].find("boot loader"), std::string::npos) << said[1];
  EXPECT_NE(out.find("\n  " + stuck.Names(2, 417)), std::string::npos) << out;
  // Its neighbour on the same bus: upgraded before it, or not tried after it.
  const std::vector<std::string> neighbour = Rests(out, stuck.Names(3, 418));
  ASSERT_FALSE(neighbour.empty()) << out;
  const bool neighbourFirst = neighbour[0] == std::string("upgraded 2.00.10 -> ") + kCurrent;
  if (!neighbourFirst) {
    EXPECT_EQ(neighbour[0].rfind("not upgraded: not tried: the bus's run ended at an earlier device", 0),
              0u)
        << out;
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

TEST_F(UpgradeAll, NoPortThatOpensIsExit3) {
  ASSERT_TRUE(StartProgram({"--upgrade-all", "--port=" + dir_ + "/nothing-here"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(60000)), 3) << term_.Output();
}

}  // namespace
