// bussim's wire model as the client sees it: chunk writes to a device in its
// loader, one at a time, at 38400 baud, as a ratio to the line's bound
// (request and reply octets at 10 bits each, plus the turnaround); and the
// round trip of a ping at each speed and turnaround, and of two requests
// written back to back, against theirs. Prints figures (the last line holds
// them all); asserts nothing. Usage: bench_sim_chunks [chunks] [pings]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double WireMs(int octets, int baud) { return octets * 10 * 1000.0 / baud; }

// Median round trip of `pings` pings (request 12 octets, reply 14), or -1.
double PingMs(const std::vector<std::string>& bus, int baud, int pings) {
  BusSim sim;
  std::vector<std::string> args = bus;
  args.insert(args.end(), {"--add-device", "address=17"});
  if (!sim.Start(args)) return -1;
  if (baud != 38400 && !sim.SetLine(baud)) return -1;
  std::vector<double> t;
  for (int i = 0; i < pings; ++i) {
    const double a = NowMs();
    if (!sim.Request(17, Ping(), 500)) continue;
    t.push_back(NowMs() - a);
  }
  if (t.empty()) return -1;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Median time until both replies of two requests written at once are in.
double SharedLineMs(int trials) {
  BusSim sim;
  if (!sim.Start({"--add-device", "address=17", "--add-device", "address=18"})) return -1;
  Bytes both = Frame(5, 17, 3, Ping());
  Bytes second = Frame(5, 18, 3, Ping());
  both.insert(both.end(), second.begin(), second.end());
  std::vector<double> t;
  for (int i = 0; i < trials; ++i) {
    const double a = NowMs();
    sim.Write(both);
    if (sim.ListenUntil([](const std::vector<RxFrame>& f) { return f.size() >= 2; }, 1000).size() == 2)
      t.push_back(NowMs() - a);
  }
  if (t.empty()) return -1;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? atoi(argv[1]) : 50;
  int pings = argc > 2 ? atoi(argv[2]) : 21;
  const double ping38 = PingMs({"--baud", "38400"}, 38400, pings);
  const double ping38t20 = PingMs({"--baud", "38400", "--turnaround", "20"}, 38400, pings);
  const double ping96 = PingMs({"--baud", "9600"}, 9600, pings);
  const double pingFast = PingMs({"--fast"}, 38400, pings);
  const double shared = SharedLineMs(pings);

  BusSim sim;
  if (!sim.Start({"--baud", "38400", "--turnaround", "1", "--add-device", "address=17,reboot-ms=50"})) {
    std::fprintf(stderr, "bench_sim_chunks: bussim did not start (FLASHLOADER_BUILD_DIR?)\n");
    return 1;
  }
  sim.Write(Frame(6, 17, 3, {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x47}));
  usleep(100000);
  if (!sim.Request(16, {0x01, 0xEC}) || !sim.Request(16, {0x01, 0xEE})) {
    std::fprintf(stderr, "bench_sim_chunks: loader did not answer\n");
    return 1;
  }
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  int acked = 0;
  for (int i = 0; i < chunks; ++i) {
    uint32_t addr = 0x2000 + 128u * uint32_t(i);
    Bytes req = {0x01, 0xED, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0, 128};
    req.resize(8 + 128, uint8_t(i));
    auto r = sim.Request(16, req, 500);
    if (r && r->data.size() >= 2 && r->data[1] == 0xED) ++acked;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  const double octets = (8 + 128 + 10) + (6 + 10);
  double boundMs = chunks * (octets * 10 * 1000.0 / 38400 + 1.0);
  std::printf("chunks %d acked %d: %.1f ms, bound %.1f ms, ratio %.3f (%.2f ms per chunk); ping round trip, "
              "median of %d: 38400 baud %.2f ms (bound %.2f), with a 20 ms turnaround %.2f ms (bound %.2f), "
              "9600 baud %.2f ms (bound %.2f), fast %.2f ms; two requests at once, both replies in %.2f ms "
              "(bound %.2f)\n",
              chunks, acked, ms, boundMs, ms / boundMs, ms / chunks, pings, ping38, WireMs(26, 38400) + 1.0,
              ping38t20, WireMs(26, 38400) + 20.0, ping96, WireMs(26, 9600) + 1.0, pingFast, shared,
              WireMs(52, 38400) + 2.0);
  return 0;
}
