// N upgrades of one device in direct mode, the real flashloader in a
// terminal against bussim on a lossy line: 5% of requests unanswered, 1% of
// replies damaged, the device's own timing drawn per run from the ranges a
// device may take (EA to its loader 0.1 to 5 s, its loader's stay after EF
// 0 to 3 s, its restart 0 to 15 s, its reply turnaround 0 to 200 ms), the
// settings reset by the upgrade, and in one run of the N the device back in
// Modbus mode.
// Each run says whether the device came out whole: exit code 0, flash equal
// to the image, the new version running, settings equal to those before,
// back at its address, no backup file left. From bussim's capture: chunk
// requests per chunk, and (paced) the transfer's time, from the first chunk
// request to the last chunk acknowledgement, over its loss-free bound (per
// chunk the request and reply octets at 10 bits each, the 3 ms send gap and
// the 1 ms turnaround).
// Usage: bench_stress [N] [--paced] [--short-pauses] [--rng-base B]
//   --short-pauses: the tests' build of the program, its fixed pauses short.
//   N: 5; unpaced unless --paced (38400 baud); run i draws its faults from
//   bussim's --rng-start B+i (B: 101).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "package/package.h"
#include "service/bussim_child.h"
#include "support/sim_state.h"
#include "support/terminal.h"
#include "plant_bench.h"
#include "transfer_bound.h"

using testsupport::DeviceState;
using testsupport::Field;
using testsupport::ReadText;
using benchsupport::FrameMs;
using benchsupport::kAckLength;

namespace {

constexpr int kProduct = 20;
constexpr int kAddress = 17;
constexpr int kRunLimitMs = 20 * 60 * 1000;

// The simulator's state now (written on SIGUSR1).
std::string StateNow(int pid, const std::string& path) {
  unlink(path.c_str());
  kill(pid, SIGUSR1);
  for (int i = 0; i < 500; ++i) {
    const std::string s = ReadText(path);
    if (s.find("\n}\n") != std::string::npos) return s;
    usleep(10000);
  }
  return {};
}

bool AnyFileEndingIn(const std::string& dir, const std::string& suffix) {
  bool found = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        found = true;
    }
    closedir(d);
  }
  return found;
}

struct Capture {
  unsigned chunkRequests = 0;
  double firstRequestMs = -1;  // start of the first chunk request
  double lastAckEndMs = -1;    // end of the last chunk acknowledgement
};

// Chunk requests and acknowledgements in an MS/TP capture (link type 165):
// each frame 55 FF, type, destination, source, length (2), header CRC, data.
Capture ReadCapture(const std::string& path) {
  Capture c;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return c;
  uint8_t header[24];
  if (std::fread(header, 1, sizeof header, f) != sizeof header) {
    std::fclose(f);
    return c;
  }
  uint32_t record[4];
  std::vector<uint8_t> frame;
  while (std::fread(record, 4, 4, f) == 4) {
    frame.resize(record[2]);
    if (std::fread(frame.data(), 1, frame.size(), f) != frame.size()) break;
    const double ms = record[0] * 1000.0 + record[1] / 1000.0;
    if (frame.size() < 10 || frame[0] != 0x55 || frame[1] != 0xFF) continue;
    const unsigned length = (unsigned(frame[5]) << 8) | frame[6];
    if (length < 2 || frame.size() < 8u + length) continue;
    const uint8_t* data = frame.data() + 8;
    if (data[0] != 0x01 || data[1] != 0xED) continue;
    if (length > kAckLength) {
      ++c.chunkRequests;
      if (c.firstRequestMs < 0) c.firstRequestMs = ms;
    } else if (length == kAckLength) {
      c.lastAckEndMs = ms + FrameMs(kAckLength);
    }
  }
  std::fclose(f);
  return c;
}

struct RunResult {
  bool whole = false;
  double requestsPerChunk = 0;
  double transferRatio = 0;
};

// A device's own timing for run `run`, drawn from the ranges a device may
// take: EA to its loader, its loader's stay after EF, its restart, its reply
// turnaround. The same run always draws the same.
std::string DrawnTiming(int run, int rngBase) {
  uint32_t x = 2654435761u * static_cast<uint32_t>(rngBase + run + 1);
  auto draw = [&x](uint32_t low, uint32_t high) {
    x = x * 1664525u + 1013904223u;
    return low + (x >> 8) % (high - low + 1);
  };
  char keys[160];
  std::snprintf(keys, sizeof keys,
                " loader-start-ms=%u loader-stay-ms=%u reboot-ms=%u turnaround-ms=%u",
                draw(100, 5000), draw(0, 3000), draw(0, 15000), draw(0, 200));
  return keys;
}

RunResult RunOnce(int run, int rngBase, bool modbusAfter, bool paced, bool shortPauses,
                  double boundMs) {
  RunResult result;
  char pattern[] = "/tmp/flashloader_stress.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return result;
  const std::string dir = pattern;
  const std::string scenario = dir + "/bus.scn";
  std::ofstream(scenario) << "device address=" << kAddress << " product=" << kProduct
                          << " version=2.00.10 serial=" << 5000 + run
                          << " model=QRF-TC-2000 name=Stress settings-reset"
                          << " drop-rate=0.05 corrupt-rate=0.01" << DrawnTiming(run, rngBase)
                          << (modbusAfter ? " modbus-after-upgrade" : "") << "\n";
  const std::string statePath = dir + "/state.json";
  const std::string capturePath = dir + "/bus.pcap";
  std::vector<std::string> args = {"--scenario", scenario, "--image",
                                   servicetest::SourceDir() + "/package/firmware/sample.hex",
                                   "--state", statePath, "--pcap", capturePath,
                                   "--rng-start", std::to_string(rngBase + run)};
  if (paced) {
    args.insert(args.end(), {"--baud", "38400", "--turnaround", "1"});
  } else {
    args.push_back("--fast");
  }
  servicetest::BusSim bus;
  if (!bus.Start(args)) {
    std::printf("run %d: bussim did not start\n", run + 1);
    return result;
  }
  const std::string before = DeviceState(StateNow(bus.pid(), statePath), kAddress);

  testsupport::TerminalOptions options;
  options.cwd = dir;
  options.setEnv.push_back({"FLASHLOADER_STORE", dir + "/devices.sqlite"});
  options.setEnv.push_back({"FLASHLOADER_PORTS", bus.link()});
  testsupport::Terminal term;
  term.Start({shortPauses ? testsupport::ShortPausesFlashloaderPath()
                          : testsupport::FlashloaderPath(), "-a" + std::to_string(kAddress), "-c" + bus.link()},
             options);
  const int exitCode = testsupport::ExitCode(term.WaitExit(kRunLimitMs));
  bus.Stop();
  const std::string after = DeviceState(ReadText(statePath), kAddress);
  const Capture capture = ReadCapture(capturePath);

  std::string faults;
  auto check = [&faults](bool ok, const char* what) {
    if (!ok) faults += std::string(faults.empty() ? "" : ", ") + what;
  };
  check(exitCode == 0, "exit code");
  check(Field(after, "flash_matches_image") == "true", "flash");
  check(Field(after, "version") == "2.00.13", "version");
  check(Field(after, "mode") == "application", "mode");
  check(!before.empty() && Field(after, "settings_digest") == Field(before, "settings_digest"),
        "settings");
  check(Field(after, "address") == std::to_string(kAddress), "address");
  check(!AnyFileEndingIn(dir, ".tbi"), "backup file left");
  result.whole = faults.empty();
  result.requestsPerChunk = capture.chunkRequests / static_cast<double>(PackageChunkCount(kProduct));
  if (capture.firstRequestMs >= 0 && capture.lastAckEndMs > capture.firstRequestMs)
    result.transferRatio = (capture.lastAckEndMs - capture.firstRequestMs) / boundMs;
  std::printf("run %d%s: %s, exit %d, chunk requests per chunk %.3f", run + 1,
              modbusAfter ? " (back in Modbus)" : "", result.whole ? "whole" : "NOT whole",
              exitCode, result.requestsPerChunk);
  if (paced) std::printf(", transfer ratio %.3f", result.transferRatio);
  if (!faults.empty()) std::printf(" [%s]", faults.c_str());
  std::printf("\n");
  std::fflush(stdout);
  if (result.whole) std::system(("rm -rf " + dir).c_str());
  else std::printf("  kept %s\n", dir.c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::UseBuildFolders();
  int runs = 5;
  bool paced = false;
  bool shortPauses = false;
  int rngBase = 101;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--paced") == 0) {
      paced = true;
    } else if (std::strcmp(argv[i], "--short-pauses") == 0) {
      shortPauses = true;
    } else if (std::strcmp(argv[i], "--rng-base") == 0 && i + 1 < argc) {
      rngBase = std::atoi(argv[++i]);
    } else {
      char* end = nullptr;
      const long n = std::strtol(argv[i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 1000) {
        std::fprintf(stderr, "usage: bench_stress [N] [--paced] [--short-pauses] [--rng-base B]\n");
        return 2;
      }
      runs = static_cast<int>(n);
    }
  }
  const double boundMs = benchsupport::TransferBoundMs(kProduct);
  int whole = 0;
  double worstRequests = 0;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    const RunResult r = RunOnce(run, rngBase, run == runs / 2, paced, shortPauses, boundMs);
    whole += r.whole ? 1 : 0;
    worstRequests = std::max(worstRequests, r.requestsPerChunk);
    if (r.transferRatio > 0) ratios.push_back(r.transferRatio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("stress: %d/%d whole, chunk requests per chunk %.3f (max), transfer ratio ", whole,
              runs, worstRequests);
  if (paced && !ratios.empty())
    std::printf("%.3f (median)\n", ratios[ratios.size() / 2]);
  else
    std::printf("n/a (median; unpaced)\n");
  return whole == runs ? 0 : 1;
}
