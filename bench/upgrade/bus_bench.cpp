// One bus: flashloader --upgrade-all over four devices on one bussim bus
// paced at 38400 baud, first with --one-at-a-time, then, on a fresh bus, with
// the zones of the bus overlapping (the default). Each device's upgrade
// resets its settings, so that its restore matters. Reports each run's wall
// time, exit code and whole devices (the image in the flash, the new version
// running, its settings and home address back), the overlapped run over the
// one at a time, and the overlapped run over four of the chunk transfer's
// protocol bounds (the wire's least for the four transfers).
// Exits 0 only when both runs end 0 with every device whole.
// Usage: bench_bus [--short-pauses]
//   --short-pauses: the tests' build of the program, its fixed pauses short.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "plant_bench.h"
#include "transfer_bound.h"

namespace {

constexpr int kProduct = 20;
const int kAddresses[] = {17, 18, 19, 20};

// A device whose upgrade puts its factory settings back, its address among
// them: whole again only once its own settings are restored.
std::string ResetDevice(int address) {
  const int serial = 8000 + address;
  return benchsupport::OlderDevice(address, serial, "Bus " + std::to_string(address)) +
         "member 3.1.1 u16 " + std::to_string(200 + address) + " reset=200\n" +
         "member 4.1.1 text \"Loop " + std::to_string(serial) + "\" reset=\"\"\n" +
         "fault settings-reset\n";
}

struct Order {
  const char* name;  // the run's folder and how its line names it
  std::vector<std::string> options;
};

}  // namespace

int main(int argc, char** argv) {
  benchsupport::UseBuildFolders();
  bool shortPauses = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short-pauses") == 0) {
      shortPauses = true;
    } else {
      std::fprintf(stderr, "usage: bench_bus [--short-pauses]\n");
      return 2;
    }
  }
  const std::string program =
      shortPauses ? testsupport::ShortPausesFlashloaderPath() : testsupport::FlashloaderPath();
  char pattern[] = "/tmp/flashloader_bus.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::string scenario;
  for (int address : kAddresses) scenario += ResetDevice(address);
  const std::vector<int> homes(std::begin(kAddresses), std::end(kAddresses));
  const int devices = static_cast<int>(homes.size());

  const Order orders[] = {{"one at a time", {"--one-at-a-time"}}, {"overlapped", {}}};
  double seconds[2] = {0, 0};
  bool allWhole = true;
  for (int i = 0; i < 2; ++i) {
    const std::string runDir = dir + "/run" + std::to_string(i + 1);
    mkdir(runDir.c_str(), 0700);
    benchsupport::PacedBus bus;
    if (!bus.Start(runDir, "bus", scenario, homes)) {
      std::fprintf(stderr, "bench_bus: bussim did not start\n");
      return 1;
    }
    const benchsupport::PlantRun run =
        benchsupport::UpgradeAll(program, runDir, {&bus}, orders[i].options);
    const int whole = bus.WholeDevices();
    allWhole = allWhole && run.exitCode == 0 && whole == devices;
    seconds[i] = run.seconds;
    std::printf("%s: %.1f s, exit %d, %d/%d whole [%s]\n", orders[i].name, run.seconds,
                run.exitCode, whole, devices, run.summary.c_str());
    std::fflush(stdout);
  }

  const double boundsMs = devices * benchsupport::TransferBoundMs(kProduct);
  if (allWhole) std::system(("rm -rf " + dir).c_str());
  else std::printf("not all whole: kept %s\n", dir.c_str());
  std::printf(
      "bus: one at a time %.1fs, overlapped %.1fs, ratio %.3f (bar 0.70); overlapped over four "
      "transfer bounds %.3f; every device whole: %s\n",
      seconds[0], seconds[1], seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0,
      seconds[1] * 1000.0 / boundsMs, allWhole ? "yes" : "no");
  return allWhole ? 0 : 1;
}
