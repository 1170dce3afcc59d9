// What the plant benchmarks share: a bussim bus paced at 38400 baud with a
// scenario of the bench's, the devices on it that came out whole, and
// flashloader --upgrade-all over buses in a folder and device store of its
// own. Results: counts, and a run's exit code (-1 when it did not start or
// end). One thread calls these.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/bussim_child.h"
#include "support/sim_state.h"
#include "support/terminal.h"

namespace benchsupport {

constexpr int kPlantRunLimitMs = 60 * 60 * 1000;

// The build and source folders the bench was built from, unless the
// environment names others.
inline void UseBuildFolders() {
  if (std::getenv("FLASHLOADER_BUILD_DIR") == nullptr)
    setenv("FLASHLOADER_BUILD_DIR", FLASHLOADER_BUILD_DIR, 1);
  if (std::getenv("FLASHLOADER_SOURCE_DIR") == nullptr)
    setenv("FLASHLOADER_SOURCE_DIR", FLASHLOADER_SOURCE_DIR, 1);
}

// A scenario line of a device on the firmware before the carried one.
inline std::string OlderDevice(int address, int serial, const std::string& name) {
  return "device address=" + std::to_string(address) + " product=20 version=2.00.10 serial=" +
         std::to_string(serial) + " model=QRF-TC-2000 name=\"" + name + "\"\n";
}

// One paced bus, its scenario and state file in a folder of the bench's,
// and the state of each of its devices before the run.
struct PacedBus {
  servicetest::BusSim sim;
  std::string statePath;
  std::vector<int> addresses;
  std::vector<std::string> before;

  bool Start(const std::string& dir, const std::string& name, const std::string& scenario,
             const std::vector<int>& homes) {
    const std::string file = dir + "/" + name + ".scn";
    std::ofstream(file) << scenario;
    statePath = dir + "/" + name + ".json";
    addresses = homes;
    if (!sim.Start({"--baud", "38400", "--turnaround", "1", "--scenario", file, "--image",
                    servicetest::SourceDir() + "/package/firmware/sample.hex", "--state",
                    statePath}))
      return false;
    const std::string state = StateNow();
    for (int home : addresses) before.push_back(testsupport::DeviceState(state, home));
    return true;
  }
  // The simulator's state now (it writes it on SIGUSR1), or empty.
  std::string StateNow() {
    unlink(statePath.c_str());
    kill(sim.pid(), SIGUSR1);
    for (int i = 0; i < 500; ++i) {
      const std::string state = testsupport::ReadText(statePath);
      if (state.find("\n}\n") != std::string::npos) return state;
      usleep(10000);
    }
    return {};
  }
  // Devices that are whole: the image in their flash, the new firmware
  // running, at their home address with the settings they had before.
  int WholeDevices() {
    using testsupport::Field;
    const std::string state = StateNow();
    int whole = 0;
    for (size_t k = 0; k < addresses.size(); ++k) {
      const std::string d = testsupport::DeviceState(state, addresses[k]);
      whole += Field(d, "flash_matches_image") == "true" && Field(d, "version") == "2.00.13" &&
                       Field(d, "mode") == "application" &&
                       Field(d, "address") == std::to_string(addresses[k]) &&
                       !before[k].empty() &&
                       Field(d, "settings_digest") == Field(before[k], "settings_digest")
                   ? 1
                   : 0;
    }
    return whole;
  }
};

struct PlantRun {
  double seconds = 0;
  int exitCode = -1;
  std::string summary;  // the run's summary line
};

// `program` --upgrade-all over `buses` in a terminal, with `extra` options,
// in `dir` with its own device store.
inline PlantRun UpgradeAll(const std::string& program, const std::string& dir,
                           const std::vector<PacedBus*>& buses,
                           const std::vector<std::string>& extra = {}) {
  PlantRun run;
  testsupport::TerminalOptions options;
  options.cwd = dir;
  options.setEnv.push_back({"FLASHLOADER_STORE", dir + "/devices.sqlite"});
  std::string ports;
  std::vector<std::string> argv = {program, "--upgrade-all"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (PacedBus* bus : buses) {
    ports += (ports.empty() ? "" : ":") + bus->sim.link();
    argv.push_back("--port=" + bus->sim.link());
  }
  options.setEnv.push_back({"FLASHLOADER_PORTS", ports});
  testsupport::Terminal term;
  const auto start = std::chrono::steady_clock::now();
  if (!term.Start(argv, options)) return run;
  run.exitCode = testsupport::ExitCode(term.WaitExit(kPlantRunLimitMs));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string& out = term.Output();
  const size_t counts = out.rfind(", already current ");
  const size_t at = counts == std::string::npos ? counts : out.rfind("upgraded ", counts);
  if (at != std::string::npos) run.summary = out.substr(at, out.find_first_of("\r\n", at) - at);
  return run;
}

}  // namespace benchsupport
