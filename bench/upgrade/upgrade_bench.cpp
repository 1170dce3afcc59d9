// Upgrades one device through bussim's wire model at 38400 baud with a 1 ms
// turnaround and reports the chunk transfer (from the reply to EE to the
// last acknowledgement) against its protocol bound: per chunk the request
// and reply octets at 10 bits each, the 3 ms send gap and the turnaround.
// Also the process's CPU share during the transfer and its peak memory.
// The conversation's fixed pauses are left out: they are not the transfer.
// Usage: bench_upgrade [capture.pcap]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"
#include "service/bussim_child.h"
#include "service/transport.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"
#include "upgrade/upgrade_ops.h"
#include "transfer_bound.h"

namespace {

using Clock = std::chrono::steady_clock;
// Moments of the transfer's start and end on the steady clock, in microseconds. They are written
// by the reply callbacks and read by main, which treats a value left at 0 as a run that never
// reached or finished the chunk transfer.
std::atomic<int64_t> transferStartUs{0};
std::atomic<int64_t> transferEndUs{0};
// Resource usage taken at those same two moments, so the CPU time spent during the transfer can be
// divided by its length.
rusage usageAtStart{};
rusage usageAtEnd{};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// User plus system CPU time in seconds: 1 s 500000 µs of user time and 0 s 250000 µs of system
// time give 1.75.
double CpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// Takes the start when the reply to the ready request succeeds (code 0) and carries kServiceChunk
// as its second octet. It then hands the reply on to OnFlashReply, so the upgrade proceeds as it
// would untimed.
int OnReadyReply(const char* port, int portLength, const uint8_t* reply, uint8_t source,
                 uint16_t length, uint8_t code) {
  if (code == 0 && reply != nullptr && length >= 2 && reply[1] == kServiceChunk) {
    getrusage(RUSAGE_SELF, &usageAtStart);
    transferStartUs.store(NowUs());
  }
  return OnFlashReply(port, portLength, reply, source, length, code);
}

// OnChunkReply counts the acknowledgement first; only then can the count reach the total. The
// chunkTotal > 0 test keeps a total not yet set (0 == 0) from ending the transfer, and the
// transferEndUs test keeps the first end.
int OnTimedChunkReply(const char* port, int portLength, const uint8_t* reply, uint8_t source,
                      uint16_t length, uint8_t code) {
  const int result = OnChunkReply(port, portLength, reply, source, length, code);
  if (transferEndUs.load() == 0 && transfer.chunksAcked.load() == transfer.chunkTotal.load() &&
      transfer.chunkTotal.load() > 0) {
    getrusage(RUSAGE_SELF, &usageAtEnd);
    transferEndUs.store(NowUs());
  }
  return result;
}

// Swaps in the timing callbacks: OnReadyReply for a request whose second octet is kServiceReady,
// and OnTimedChunkReply for chunk requests. Every other request passes to PostRequest unchanged.
int TimedPost(const char* port, uint8_t destination, const uint8_t* data, uint16_t length,
              uint8_t expectReply, service::CompletionCallback callback) {
  if (length >= 2 && data[1] == kServiceReady) callback = OnReadyReply;
  if (callback == OnChunkReply) callback = OnTimedChunkReply;
  return service::PostRequest(port, destination, data, length, expectReply, callback);
}

// The conversation's fixed pauses are skipped so they do not lengthen the run.
void NoPause(uint32_t) {}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FLASHLOADER_BUILD_DIR") == nullptr)
    setenv("FLASHLOADER_BUILD_DIR", FLASHLOADER_BUILD_DIR, 1);
  constexpr int kProduct = 20;
  servicetest::BusSim sim;
  const std::string image = std::string(FLASHLOADER_SOURCE_DIR) + "/package/firmware/sample.hex";
  std::vector<std::string> options = {"--baud", "38400", "--turnaround", "1", "--image", image,
                                      "--add-device",
                                      "address=17,product=20,version=2.00.10,serial=77,model=QRF-TC-2000"};
  if (argc > 1) {
    options.push_back("--pcap");
    options.push_back(argv[1]);
  }
  if (!sim.Start(options)) {
    std::fprintf(stderr, "bench_upgrade: bussim did not start\n");
    return 1;
  }
  const double boundMs = benchsupport::TransferBoundMs(kProduct);

  InitProgrammingWorker();
  UpgradeOps ops = Upgrade();
  // The operations are installed before the worker thread starts, so every request it posts goes
  // through TimedPost.
  ops.postRequest = TimedPost;
  ops.pause = NoPause;
  SetUpgradeOps(&ops);
  platform::ThreadDetach(platform::ThreadStart(ProgrammingWorker, nullptr));

  service::DeviceRecord record{};
  std::snprintf(record.portName, sizeof record.portName, "%s", sim.port());
  record.address = 17;
  record.hardwareId = kProduct;
  record.serialNumber = 77;
  std::snprintf(record.modelNumber, sizeof record.modelNumber, "QRF-TC-2000");
  StartProgramming(record);
  int result = PROGRAMMING_RUNNING;
  while (result == PROGRAMMING_RUNNING) result = WaitProgrammingWorker(1000);
  rusage end{};
  getrusage(RUSAGE_SELF, &end);
  if (result != PROGRAMMING_OK || transferStartUs.load() == 0 || transferEndUs.load() == 0) {
    std::fprintf(stderr, "bench_upgrade: the upgrade ended with %d\n", result);
    return 1;
  }
  const double seconds = (transferEndUs.load() - transferStartUs.load()) / 1e6;
  const double cpu = CpuSeconds(usageAtEnd) - CpuSeconds(usageAtStart);
  // The ratio is the measured time over the bound, and the CPU share is CPU seconds over transfer
  // seconds. ru_maxrss is taken as KiB and divided by 1024 to give MiB.
  std::printf("transfer %.1f s, bound %.1f s, ratio %.3f, cpu %.1f%%, peak rss %.1f MiB\n", seconds,
              boundMs / 1000.0, seconds * 1000.0 / boundMs, 100.0 * cpu / seconds,
              end.ru_maxrss / 1024.0);
  service::CloseBusPort(sim.port());
  return 0;
}
