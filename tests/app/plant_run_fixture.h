// The plant run's end-to-end fixture: the real flashloader against several
// bussim buses, each with its state file in the working folder, and the
// helpers that read what the run printed and reported.
#pragma once
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"
#include "support/sim_control.h"

namespace apptest {

using testsupport::ExitCode;


// Far above three buses of upgrades run at once on a busy machine under
// AddressSanitizer, far below a run that never ends.
inline constexpr int kRunLimitMs = 900000;
inline constexpr int kMomentLimitMs = 300000;  // the transfer to interrupt comes well before

inline const char kCurrent[] = "2.00.13";

// A device whose upgrade resets its settings, so that the restore matters.
inline std::string Device(int address, int serial, const std::string& version, const std::string& keys) {
  return "device address=" + std::to_string(address) + " product=20 version=" + version +
         " serial=" + std::to_string(serial) + " model=QRF-TC-2000 name=\"Zone " +
         std::to_string(serial) + "\" " + keys +
         "\n"
         "member 3.1.1 u16 " + std::to_string(200 + serial % 100) + " reset=200\n"
         "member 4.1.1 text \"Loop " + std::to_string(serial) + "\" reset=\"\"\n"
         "fault settings-reset\n";
}

// Whether `text` is one JSON value and nothing else.
inline bool JsonValue(const std::string& s, size_t& i);
inline void Blank(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
}
inline bool JsonString(const std::string& s, size_t& i) {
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
inline bool JsonList(const std::string& s, size_t& i, char close, bool keyed) {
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
inline bool JsonValue(const std::string& s, size_t& i) {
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
inline bool IsJson(const std::string& text) {
  size_t i = 0;
  return JsonValue(text, i) && i == text.size();
}

// The line of `text` that holds `part`, or empty.
inline std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// What follows `prefix` up to the end of its line, for each time it appears.
inline std::vector<std::string> Rests(const std::string& text, const std::string& prefix) {
  std::vector<std::string> rests;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    rests.push_back(text.substr(from, text.find_first_of("\r\n\x1b", from) - from));
  }
  return rests;
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A bussim bus of the test's, fast, with the carried image and its state
// file in the working folder.
struct Bus {
  servicetest::BusSim sim;
  std::string statePath;
  std::string shown;  // the device the link leads to: the terminal
  std::string given;  // the link, as the test names the port
  std::string control;  // bussim's control pipe: "move", "fault ...", "mend ..."

  bool Start(const std::string& dir, const std::string& name, const std::string& scenario) {
    const std::string file = dir + "/" + name + ".scn";
    std::ofstream(file) << scenario;
    statePath = dir + "/" + name + ".json";
    control = dir + "/" + name + ".control";
    if (!sim.Start({"--fast", "--scenario", file, "--image",
                    servicetest::SourceDir() + "/package/firmware/sample.hex", "--state",
                    statePath, "--control", control}))
      return false;
    char device[PATH_MAX];
    if (realpath(sim.link().c_str(), device) == nullptr) return false;
    shown = device;
    given = sim.link();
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
  // How a line names the port: as given, with its terminal beside it.
  std::string Label() const { return given + " (" + shown + ")"; }
  // How a line of the run names device `serial` at `zone` (named "Zone
  // <serial>" by Device()).
  std::string Names(int zone, int serial) const {
    return Label() + " zone " + std::to_string(zone) + " \"Zone " + std::to_string(serial) +
           "\" QRF-TC-2000 SN " + std::to_string(serial) + ": ";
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
  // flashloader --upgrade-all over every bus of the test's.
  std::vector<std::string> PlantCommand() const {
    std::vector<std::string> args = {"--upgrade-all"};
    for (const auto& bus : buses_) args.push_back("--port=" + bus->sim.link());
    return args;
  }
  // The states of devices at these addresses on each bus, before anything.
  std::vector<std::vector<std::string>> StatesOf(const std::vector<int>& addresses) {
    std::vector<std::vector<std::string>> states;
    for (auto& bus : buses_) {
      std::vector<std::string> one;
      const std::string state = bus->StateNow();
      for (int a : addresses) one.push_back(DeviceState(state, a));
      states.push_back(one);
    }
    return states;
  }
  // Every device at these addresses whole on every bus, with the settings
  // StatesOf found before.
  void ExpectAllWhole(const std::vector<std::vector<std::string>>& before,
                      const std::vector<int>& addresses);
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
inline void ExpectWhole(const std::string& before, const std::string& after, int home) {
  EXPECT_EQ(Field(after, "flash_matches_image"), "true") << after;
  EXPECT_EQ(Field(after, "version"), kCurrent) << after;
  EXPECT_EQ(Field(after, "mode"), "application") << after;
  EXPECT_EQ(Field(after, "address"), std::to_string(home)) << after;
  EXPECT_EQ(Field(after, "model"), "QRF-TC-2000") << after;
  EXPECT_EQ(Field(after, "settings_digest"), Field(before, "settings_digest"))
      << "before: " << before << "\nafter: " << after;
}

inline void UpgradeAll::ExpectAllWhole(const std::vector<std::vector<std::string>>& before,
                                       const std::vector<int>& addresses) {
  for (size_t b = 0; b < buses_.size(); ++b) {
    const std::string state = buses_[b]->StateNow();
    for (size_t k = 0; k < addresses.size(); ++k) {
      SCOPED_TRACE("bus " + std::to_string(b + 1) + " address " + std::to_string(addresses[k]));
      ExpectWhole(before[b][k], DeviceState(state, addresses[k]), addresses[k]);
    }
  }
}

}  // namespace apptest
