// A plant: flashloader --upgrade-all over four bussim buses paced at 38400
// baud, two devices on each that need the upgrade. Each port is first run
// alone, then all of them at once; as each port is its own bus, the run of
// all should take little longer than the slowest port alone.
// Reports the wall time of each run, the run of all over the slowest single
// one, the CPU share of the run of all (its processes' user and system time
// over its wall time) and the peak memory of one process (the largest
// program started, a bus's run among them).
// Usage: bench_fleet [--ports=N] [--short-pauses]
//   --ports=N: N buses (1..8, default 4)
//   --short-pauses: the tests' build of the program, its fixed pauses short.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/bussim_child.h"
#include "support/sim_state.h"
#include "support/terminal.h"

using testsupport::DeviceState;
using testsupport::Field;
using testsupport::ReadText;

namespace {

constexpr int kRunLimitMs = 60 * 60 * 1000;
constexpr int kPortsMax = 8;
const int kAddresses[] = {17, 18};

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }

// One paced bus with its devices, its state file in the run's folder.
struct Bus {
  servicetest::BusSim sim;
  std::string statePath;

  bool Start(const std::string& dir, int index) {
    const std::string scenario = dir + "/bus" + std::to_string(index) + ".scn";
    std::ofstream file(scenario);
    for (int address : kAddresses)
      file << "device address=" << address << " product=20 version=2.00.10 serial="
           << 1000 * (index + 1) + address << " model=QRF-TC-2000 name=\"Fleet " << index << "\"\n";
    file.close();
    statePath = dir + "/bus" + std::to_string(index) + ".json";
    return sim.Start({"--baud", "38400", "--turnaround", "1", "--scenario", scenario, "--image",
                      servicetest::SourceDir() + "/package/firmware/sample.hex", "--state",
                      statePath});
  }
  // Devices whose flash is the image and that run the new firmware.
  int WholeDevices() {
    unlink(statePath.c_str());
    kill(sim.pid(), SIGUSR1);
    std::string state;
    for (int i = 0; i < 500 && state.find("\n}\n") == std::string::npos; ++i) {
      usleep(10000);
      state = ReadText(statePath);
    }
    int whole = 0;
    for (int address : kAddresses) {
      const std::string d = DeviceState(state, address);
      whole += Field(d, "flash_matches_image") == "true" && Field(d, "version") == "2.00.13" &&
                       Field(d, "mode") == "application"
                   ? 1
                   : 0;
    }
    return whole;
  }
};

struct Run {
  double seconds = 0;
  int exitCode = -1;
  std::string summary;  // the run's summary line
};

// flashloader --upgrade-all over `buses`, in its own folder and device store.
Run UpgradeAll(const std::string& program, const std::string& dir,
               const std::vector<Bus*>& buses) {
  Run run;
  testsupport::TerminalOptions options;
  options.cwd = dir;
  options.setEnv.push_back({"FLASHLOADER_STORE", dir + "/devices.sqlite"});
  std::string ports;
  std::vector<std::string> argv = {program, "--upgrade-all"};
  for (Bus* bus : buses) {
    ports += (ports.empty() ? "" : ":") + bus->sim.link();
    argv.push_back("--port=" + bus->sim.link());
  }
  options.setEnv.push_back({"FLASHLOADER_PORTS", ports});
  testsupport::Terminal term;
  const auto start = std::chrono::steady_clock::now();
  if (!term.Start(argv, options)) return run;
  run.exitCode = testsupport::ExitCode(term.WaitExit(kRunLimitMs));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string& out = term.Output();
  const size_t counts = out.rfind(", already current ");
  const size_t at = counts == std::string::npos ? counts : out.rfind("upgraded ", counts);
  if (at != std::string::npos) run.summary = out.substr(at, out.find_first_of("\r\n", at) - at);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FLASHLOADER_BUILD_DIR") == nullptr)
    setenv("FLASHLOADER_BUILD_DIR", FLASHLOADER_BUILD_DIR, 1);
  if (std::getenv("FLASHLOADER_SOURCE_DIR") == nullptr)
    setenv("FLASHLOADER_SOURCE_DIR", FLASHLOADER_SOURCE_DIR, 1);
  int portCount = 4;
  bool shortPauses = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short-pauses") == 0) {
      shortPauses = true;
    } else if (std::strncmp(argv[i], "--ports=", 8) == 0 && std::atoi(argv[i] + 8) >= 1 &&
               std::atoi(argv[i] + 8) <= kPortsMax) {
      portCount = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "usage: bench_fleet [--ports=N] [--short-pauses]\n");
      return 2;
    }
  }
  const std::string program =
      shortPauses ? testsupport::ShortPausesFlashloaderPath() : testsupport::FlashloaderPath();
  char pattern[] = "/tmp/flashloader_fleet.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  // Every bus stays up until the figures are taken: a simulator that ends is
  // counted among this process's children, and only the program should be.
  std::vector<std::unique_ptr<Bus>> alone, together;
  for (int i = 0; i < 2 * portCount; ++i) {
    auto& set = i < portCount ? alone : together;
    set.push_back(std::make_unique<Bus>());
    if (!set.back()->Start(dir, i)) {
      std::fprintf(stderr, "bench_fleet: bussim %d did not start\n", i);
      return 1;
    }
  }
  const int devices = static_cast<int>(std::size(kAddresses));
  bool allWhole = true;
  double slowest = 0;
  for (int i = 0; i < portCount; ++i) {
    const std::string runDir = dir + "/alone" + std::to_string(i);
    mkdir(runDir.c_str(), 0700);
    const Run r = UpgradeAll(program, runDir, {alone[i].get()});
    const int whole = alone[i]->WholeDevices();
    allWhole = allWhole && r.exitCode == 0 && whole == devices;
    slowest = std::max(slowest, r.seconds);
    std::printf("port %d alone: %.1f s, exit %d, %d/%d whole [%s]\n", i + 1, r.seconds, r.exitCode,
                whole, devices, r.summary.c_str());
    std::fflush(stdout);
  }

  const std::string runDir = dir + "/together";
  mkdir(runDir.c_str(), 0700);
  std::vector<Bus*> buses;
  for (auto& bus : together) buses.push_back(bus.get());
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const Run all = UpgradeAll(program, runDir, buses);
  getrusage(RUSAGE_CHILDREN, &after);
  int whole = 0;
  for (auto& bus : together) whole += bus->WholeDevices();
  allWhole = allWhole && all.exitCode == 0 && whole == devices * portCount;
  const double cpu = CpuSeconds(after) - CpuSeconds(before);
  std::printf("%d ports at once: %.1f s, exit %d, %d/%d whole [%s], CPU %.2f s\n", portCount,
              all.seconds, all.exitCode, whole, devices * portCount, all.summary.c_str(), cpu);

  alone.clear();
  together.clear();
  if (allWhole) std::system(("rm -rf " + dir).c_str());
  else std::printf("not all whole: kept %s\n", dir.c_str());
  std::printf(
      "fleet: wall %.1fs over slowest single port %.1fs = ratio %.3f (bar 1.10); CPU %.2f%% of a "
      "core (bar 10%%); peak memory %.1f MiB per process (bar 8 MiB)\n",
      all.seconds, slowest, slowest > 0 ? all.seconds / slowest : 0.0,
      all.seconds > 0 ? 100.0 * cpu / all.seconds : 0.0, after.ru_maxrss / 1024.0);
  return allWhole ? 0 : 1;
}
