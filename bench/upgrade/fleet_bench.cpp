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
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "plant_bench.h"

using benchsupport::PacedBus;

namespace {

constexpr int kPortsMax = 8;
const int kAddresses[] = {17, 18};

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }

// Bus `index`: its devices, each needing the upgrade.
bool StartBus(PacedBus& bus, const std::string& dir, int index) {
  std::string scenario;
  for (int address : kAddresses)
    scenario += benchsupport::OlderDevice(address, 1000 * (index + 1) + address,
                                          "Fleet " + std::to_string(index));
  return bus.Start(dir, "bus" + std::to_string(index), scenario,
                   std::vector<int>(std::begin(kAddresses), std::end(kAddresses)));
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::UseBuildFolders();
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
  std::vector<std::unique_ptr<PacedBus>> alone, together;
  for (int i = 0; i < 2 * portCount; ++i) {
    auto& set = i < portCount ? alone : together;
    set.push_back(std::make_unique<PacedBus>());
    if (!StartBus(*set.back(), dir, i)) {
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
    const benchsupport::PlantRun r = benchsupport::UpgradeAll(program, runDir, {alone[i].get()});
    const int whole = alone[i]->WholeDevices();
    allWhole = allWhole && r.exitCode == 0 && whole == devices;
    slowest = std::max(slowest, r.seconds);
    std::printf("port %d alone: %.1f s, exit %d, %d/%d whole [%s]\n", i + 1, r.seconds, r.exitCode,
                whole, devices, r.summary.c_str());
    std::fflush(stdout);
  }

  const std::string runDir = dir + "/together";
  mkdir(runDir.c_str(), 0700);
  std::vector<PacedBus*> buses;
  for (auto& bus : together) buses.push_back(bus.get());
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const benchsupport::PlantRun all = benchsupport::UpgradeAll(program, runDir, buses);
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
