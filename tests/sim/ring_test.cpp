// bussim's simulated master stations on the token ring, met by a client
// that plays a master station of its own. bussim keeps the ring's times on
// its own clock; the client answers as soon as it can and, where a stall of
// the machine made it miss bussim's wait, answers the next poll instead.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <map>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Feeds every frame heard to `on` until it returns true or `ms` pass.
bool Watch(BusSim& sim, int ms, const std::function<bool(const RxFrame&)>& on) {
  Bytes stream;
  size_t seen = 0;
  long end = NowMs() + ms;
  while (NowMs() < end) {
    Bytes more = sim.Read(2, 5);
    if (more.empty()) continue;
    stream.insert(stream.end(), more.begin(), more.end());
    auto frames = ParseFrames(stream);
    for (; seen < frames.size(); ++seen)
      if (on(frames[seen])) return true;
  }
  return false;
}

std::map<int, int> TokensByDestination(const std::vector<RxFrame>& frames) {
  std::map<int, int> n;
  for (const auto& f : frames)
    if (f.type == 0) ++n[f.dst];
  return n;
}

}  // namespace

// Long enough for any step of the ring here, stalls of the machine included.
constexpr int kPatienceMs = 10000;

// Answers every poll for `station` until the token comes to it; true then.
bool JoinAs(BusSim& sim, uint8_t station) {
  return Watch(sim, kPatienceMs, [&](const RxFrame& f) {
    if (f.type == 1 && f.dst == station) sim.Write(Frame(2, f.src, station));
    return f.type == 0 && f.dst == station;
  });
}

TEST(Ring, MastersPassTheTokenToTheirConfiguredStations) {
  struct { const char* masters; int lastUsed; } cases[] = {{"0,1,2", 2}, {"0,1,2,3", 3}};
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--poll-every", "1", "--master", c.masters}));
    auto polled = [&](const std::vector<RxFrame>& frames) {
      for (const auto& f : frames)
        if (f.type == 1 && f.src == c.lastUsed && f.dst > c.lastUsed) return true;
      return false;
    };
    auto frames = sim.ListenUntil([&](const std::vector<RxFrame>& heard) {
      auto tokens = TokensByDestination(heard);
      for (int s = 0; s <= c.lastUsed; ++s)
        if (tokens[s] < 4) return false;
      return polled(heard);
    }, kPatienceMs);
    auto tokens = TokensByDestination(frames);
    for (int s = 0; s <= c.lastUsed; ++s) EXPECT_GE(tokens[s], 4) << c.masters << " station " << s;
    for (int s = c.lastUsed + 1; s < 16; ++s) EXPECT_EQ(tokens[s], 0) << c.masters << " station " << s;
    EXPECT_TRUE(polled(frames)) << "the last master looks for a successor";
    for (const auto& f : frames) EXPECT_TRUE(f.data.empty());
  }
}

TEST(Ring, MastersPollEvery50TokensUnlessTold) {
  struct { std::vector<std::string> poll; int tokensPerPoll; } cases[] = {{{}, 50}, {{"--poll-every", "5"}, 5}};
  for (const auto& c : cases) {
    BusSim sim;
    std::vector<std::string> args = {"--fast", "--token-hold", "0", "--master", "0,1"};
    args.insert(args.end(), c.poll.begin(), c.poll.end());
    ASSERT_TRUE(sim.Start(args));
    // Between two polls for a master, station 1 (the last master) passes the
    // token tokensPerPoll times.
    int passes = -1;
    std::vector<int> between;
    Watch(sim, kPatienceMs, [&](const RxFrame& f) {
      if (f.type == 1 && f.src == 1) {
        if (passes >= 0) between.push_back(passes);
        passes = 0;
      } else if (f.type == 0 && f.src == 1 && passes >= 0) {
        ++passes;
      }
      return between.size() >= 2;
    });
    ASSERT_GE(between.size(), 2u);
    for (int n : between) EXPECT_EQ(n, c.tokensPerPoll);
  }
}

TEST(Ring, AnOutsideMasterIsPolledGetsTheTokenAndPassesItBack) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--poll-every", "1", "--master", "0,1,2", "--add-device", "address=17"}));
  ASSERT_TRUE(JoinAs(sim, 3)) << "station 3 never got the token";
  // Holding the token, station 3 talks to a device, then hands the token on.
  auto reply = sim.Request(17, Ping());
  ASSERT_TRUE(reply.has_value());
  sim.Write(Frame(0, 0, 3));
  EXPECT_TRUE(Watch(sim, kPatienceMs, [](const RxFrame& f) { return f.type == 0 && f.src == 0 && f.dst == 1; }))
      << "the ring goes on after station 0";
  std::string state = sim.State();
  EXPECT_NE(state.find("\"outside\": [3]"), std::string::npos) << state;
  // Station 2 now passes to 3, which stays silent from here on.
  EXPECT_TRUE(Watch(sim, kPatienceMs, [](const RxFrame& f) { return f.type == 0 && f.src == 2 && f.dst == 3; }));
}

TEST(Ring, AStationThatDoesNotUseTheTokenIsDroppedAfterOneRetry) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--poll-every", "1", "--master", "0,1,2"}));
  // Counted from the first token to 3 until the ring has come round to
  // station 0 four times after it.
  int tokensTo3 = 0;
  int tokensTo0 = 0;
  ASSERT_TRUE(Watch(sim, kPatienceMs, [&](const RxFrame& f) {
    if (f.type == 1 && f.dst == 3 && tokensTo3 == 0) sim.Write(Frame(2, f.src, 3));
    if (f.type == 0 && f.dst == 3) ++tokensTo3;
    if (f.type == 0 && f.dst == 0 && tokensTo3 > 0) ++tokensTo0;
    return tokensTo0 >= 4;
  })) << "tokens to 3: " << tokensTo3 << ", to 0 after them: " << tokensTo0;
  EXPECT_EQ(tokensTo3, 2) << "the token and its one retry";
  EXPECT_NE(sim.State().find("\"outside\": []"), std::string::npos);
}

TEST(Ring, MastersAnswerPollsAndMakeANewTokenAfterSilence) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--poll-every", "1", "--master", "0,1"}));
  sim.Write(Frame(1, 1, 5));  // a Poll For Master without data
  EXPECT_TRUE(Watch(sim, kPatienceMs, [](const RxFrame& f) { return f.type == 2 && f.src == 1 && f.dst == 5; }));
  // Station 5 joins, takes the token, uses it once and falls silent. Used
  // late (a stall past bussim's two waits for its use), the token is taken
  // back and the ring goes on at once: then station 5 joins again.
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    ASSERT_TRUE(JoinAs(sim, 5)) << "station 5 never got the token";
    long start = NowMs();
    sim.Write(Frame(1, 6, 5));  // it polls for a master, so it counts as having used the token
    ASSERT_TRUE(Watch(sim, kPatienceMs, [](const RxFrame& f) { return f.type == 0 && f.src == 0; }));
    if (NowMs() - start >= 450) {
      judged = true;  // the token is regenerated only after the silence
    } else {
      std::string state = sim.State();
      ASSERT_EQ(state.find("\"outside\": [5]"), std::string::npos)
          << "a new token while station 5 held the old one: " << state;
    }
  }
  EXPECT_TRUE(judged) << "station 5 never used the token in time";
}
