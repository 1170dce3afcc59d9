// Runs the programming worker on a thread of the test's own, and bussim with
// a state file, for the upgrade engine's tests against simulated devices.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "sim/bussim_client.h"
#include "service/bussim_child.h"
#include "upgrade/programming_worker.h"
#include "upgrade/upgrade_ops.h"

namespace upgradetest {

// The worker's own step, polled every millisecond instead of every 10 so
// that a test does not wait on the poll.
class WorkerThread {
 public:
  void Start() {
    InitProgrammingWorker();
    stop_.store(false);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ProgrammingStep();
        platform::SleepMs(1);
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~WorkerThread() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits for the job's end as the screens do, polling in slices; the result,
// or PROGRAMMING_RUNNING when it did not end within limitMs.
inline int WaitJob(uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const int result = WaitProgrammingWorker(500);
    if (result != PROGRAMMING_RUNNING) return result;
    if (std::chrono::steady_clock::now() > deadline) return PROGRAMMING_RUNNING;
  }
}

// The fixed pauses of the conversation, a hundredth as long.
inline void ShortPause(uint32_t ms) { platform::SleepMs(ms / 100); }

inline UpgradeOps ShortPauseOps() {
  UpgradeOps ops = Upgrade();
  ops.pause = ShortPause;
  return ops;
}

// bussim with a state file written when it stops.
class SimBus {
 public:
  bool Start(std::vector<std::string> options) {
    char dir[] = "/tmp/fuXXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    options.push_back("--state");
    options.push_back(dir_ + "/state.json");
    return sim_.Start(options);
  }
  // Stops bussim and gives the JSON of its index-th device.
  std::string StopAndDevice(size_t index) {
    sim_.Stop();
    std::ifstream in(dir_ + "/state.json");
    std::stringstream text;
    text << in.rdbuf();
    return simtest::DeviceObject(text.str(), index);
  }
  const char* port() const { return sim_.port(); }
  const std::string& dir() const { return dir_; }
  ~SimBus() {
    sim_.Stop();
    if (!dir_.empty()) {
      unlink((dir_ + "/state.json").c_str());
      rmdir(dir_.c_str());
    }
  }

 private:
  servicetest::BusSim sim_;
  std::string dir_;
};

inline std::string SampleImage() {
  return servicetest::SourceDir() + "/package/firmware/sample.hex";
}

}  // namespace upgradetest
