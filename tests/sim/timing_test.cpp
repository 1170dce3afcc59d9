// bussim's wire clock: octets take 10 bit times each, both ways, and a
// device answers after its turnaround; --fast drops the pacing. The capture
// holds each frame's start on that clock, whatever the machine's load: the
// schedule is judged there, to the microsecond. The client can only see it
// later than that, so its own round trip is bounded from below here; how
// close it comes is measured by bench_sim_chunks.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A captured frame's type and source, with its start in microseconds.
struct Start {
  int type;
  int src;
  int64_t us;
};

// In the order of their starts (a frame is captured once it is whole).
std::vector<Start> Starts(const std::string& pcap) {
  std::vector<Start> starts;
  for (const auto& f : ReadCapture(pcap))
    if (f.octets.size() >= 8) starts.push_back({f.octets[2], f.octets[4], f.us});
  std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.us < b.us; });
  return starts;
}

// Wire time of n octets in microseconds, as bussim reckons it (whole
// nanoseconds an octet).
double OctetsUs(int n, int baud) { return baud == 0 ? 0.0 : n * static_cast<double>(1000000000LL * 10 / baud) / 1000.0; }

// Each start is rounded down to its microsecond on its own.
constexpr double kRoundingUs = 2.0;

}  // namespace

TEST(Timing, RoundTripFollowsBaudAndTurnaround) {
  struct { std::vector<std::string> args; int baud; double turnaroundUs; } cases[] = {
      {{"--baud", "38400"}, 38400, 1000},
      {{"--baud", "38400", "--turnaround", "20"}, 38400, 20000},
      {{"--baud", "9600"}, 9600, 1000},
      {{"--fast"}, 0, 0},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    BusSim sim;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--add-device", "address=17"});
    ASSERT_TRUE(sim.Start(args));
    if (c.baud == 9600) {
      ASSERT_TRUE(sim.SetLine(9600));  // the client speaks at the bus's speed
    }
    // Request 12 octets, reply 14: the client cannot have the reply sooner
    // than both on the line and the turnaround between them.
    const double boundMs = (OctetsUs(12 + 14, c.baud) + c.turnaroundUs) / 1000.0;
    for (int i = 0; i < 3; ++i) {
      double a = NowMs();
      auto f = sim.Request(17, Ping());
      double ms = NowMs() - a;
      ASSERT_TRUE(f.has_value());
      EXPECT_GE(ms, boundMs - 0.5);
    }
    sim.Stop();
    // On the wire: each reply starts a turnaround after its request's 12
    // octets; the next request, after the 14 octets of that reply.
    std::vector<Start> s = Starts(sim.pcapPath());
    ASSERT_EQ(s.size(), 6u);
    for (size_t i = 0; i < s.size(); i += 2) {
      EXPECT_EQ(s[i].type, 5);
      EXPECT_EQ(s[i + 1].type, 6);
      EXPECT_EQ(s[i + 1].src, 17);
      EXPECT_NEAR(static_cast<double>(s[i + 1].us - s[i].us), OctetsUs(12, c.baud) + c.turnaroundUs, kRoundingUs);
      if (i + 2 < s.size()) {
        EXPECT_GE(s[i + 2].us - s[i + 1].us, OctetsUs(14, c.baud) - kRoundingUs);
      }
    }
  }
}

TEST(Timing, OctetsOfTheProgramOccupyTheLineToo) {
  // Two requests written back to back: the second one's reply waits for both
  // requests and the first reply on the shared line.
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--add-device", "address=17", "--add-device", "address=18"}));
  Bytes both = Frame(5, 17, 3, Ping());
  Bytes second = Frame(5, 18, 3, Ping());
  both.insert(both.end(), second.begin(), second.end());
  double a = NowMs();
  sim.Write(both);
  std::vector<RxFrame> got = sim.ListenUntil([](const std::vector<RxFrame>& f) { return f.size() >= 2; });
  double ms = NowMs() - a;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].src, 17);
  EXPECT_EQ(got[1].src, 18);
  // 12 + 12 + 14 + 14 octets = 13.5 ms, plus two turnarounds
  EXPECT_GE(ms, 15.0);
  sim.Stop();
  // The first reply goes out a turnaround after the first request; the
  // second request is on the line only after that reply, and its own reply
  // a turnaround after it.
  std::vector<Start> s = Starts(sim.pcapPath());
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].type, 5);
  EXPECT_EQ(s[1].src, 17);
  EXPECT_EQ(s[2].type, 5);
  EXPECT_EQ(s[3].src, 18);
  EXPECT_NEAR(static_cast<double>(s[1].us - s[0].us), OctetsUs(12, 38400) + 1000, kRoundingUs);
  EXPECT_NEAR(static_cast<double>(s[2].us - s[1].us), OctetsUs(14, 38400), kRoundingUs);
  EXPECT_NEAR(static_cast<double>(s[3].us - s[2].us), OctetsUs(12, 38400) + 1000, kRoundingUs);
}
