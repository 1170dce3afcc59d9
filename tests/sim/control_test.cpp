// bussim's control pipe: the line moves to a new terminal while the devices
// go on, and faults are given and mended while running.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "sim/bussim_client.h"
#include "support/sim_control.h"

using namespace simtest;
using testsupport::LinkTarget;
using testsupport::WaitForNewTerminal;

namespace {

const Bytes kEntry = {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x47};
constexpr uint32_t kBase = 0x2000;
// An answer that must not come is given a short time: a stall can only make
// an answer later, never make one up.
constexpr int kUnanswered = 100;

Bytes Chunk(uint32_t addr) {
  Bytes req = {0x01, 0xED, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0, 128};
  req.resize(req.size() + 128, 0x5A);
  return req;
}

// A restore's write of one record: 3.1 member 1 (u16) set to `value`.
Bytes Restore(uint8_t value) { return {0x01, 0x0A, 3, 1, 1, 1, 3, 0, value}; }

// EA to device 17, then its loader answers at 16, erased and ready.
bool IntoLoader(BusSim& sim) {
  sim.Write(Frame(6, 17, 3, kEntry));
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    auto ping = sim.Request(16, Ping(), kUnanswered);
    up = ping && ping->data.size() >= 4 && ping->data[3] == 0xCC;
  }
  if (!up) return false;
  auto ec = sim.Request(16, {0x01, 0xEC});
  auto ee = sim.Request(16, {0x01, 0xEE});
  return ec && ec->data[1] == 0xEC && ee && ee->data[1] == 0xED;
}

// The state once bussim has counted `n` in `field` ("commands",
// "refused_commands"), or the last one read within 5 s. One look is not
// enough: the state a look before asked for may be written late, over the
// file this look waits for.
std::string StateWhen(BusSim& sim, const char* field, int n) {
  std::string state;
  for (int i = 0; i < 100; ++i) {
    state = sim.State();
    if (Field(state, field) == std::to_string(n)) break;
    usleep(50000);
  }
  return state;
}

TEST(Control, MoveHangsUpTheOldTerminalAndTheDevicesGoOnOnTheNewOne) {
  struct { const char* how; bool signal; } cases[] = {
      {"move through the pipe", false},
      {"SIGUSR2", true},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--control", sim.controlPath(), "--add-device", "address=17,reboot-ms=50"}));
    ASSERT_TRUE(IntoLoader(sim)) << c.how;
    auto first = sim.Request(16, Chunk(kBase));
    ASSERT_TRUE(first && first->data[1] == 0xED) << c.how;

    const std::string before = LinkTarget(sim.linkPath());
    const int old = dup(sim.fd());
    if (c.signal) sim.Signal(SIGUSR2);
    else ASSERT_TRUE(sim.Command("move"));
    // The link changes last: once it names another terminal, the move is whole.
    const std::string after = WaitForNewTerminal(sim.linkPath(), before);
    ASSERT_FALSE(after.empty()) << c.how;
    EXPECT_NE(after, before) << c.how;
    pollfd p{old, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << c.how;
    EXPECT_TRUE(p.revents & POLLHUP) << c.how << ": the old terminal is hung up";
    close(old);

    ASSERT_TRUE(sim.Reopen()) << c.how;
    auto ping = sim.Request(16, Ping());
    ASSERT_TRUE(ping.has_value()) << c.how;
    EXPECT_EQ(ping->data[3], 0xCC) << c.how << ": still in its loader";
    auto next = sim.Request(16, Chunk(kBase + 128));
    ASSERT_TRUE(next.has_value()) << c.how;
    EXPECT_EQ(next->data[1], 0xED) << c.how << ": still erased and ready for chunks";
    std::string state = sim.State();
    std::string d = DeviceObject(state, 0);
    EXPECT_EQ(Field(d, "mode"), "\"loader\"") << c.how;
    EXPECT_EQ(Field(d, "chunks"), "2") << c.how;
    EXPECT_EQ(Field(state, "moves"), "1") << c.how;
    EXPECT_EQ(Field(state, "terminal"), "\"" + after + "\"") << c.how;
  }
}

TEST(Control, RestoreDeafUntilMendedWhicheverWayTheDeviceIsChosen) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--control", sim.controlPath(), "--add-device", "address=17,serial=1001",
                         "--add-device", "address=18,serial=1002"}));
  auto written = sim.Request(17, Restore(220));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->data, (Bytes{0x01, 0x0A, 3, 1}));
  const char* chosen[] = {"17", "home=17", "serial=1001", "all"};
  int done = 0;
  for (const char* sel : chosen) {
    ASSERT_TRUE(sim.Command(std::string("fault ") + sel + ":restore-deaf"));
    ++done;
    EXPECT_EQ(Field(StateWhen(sim, "commands", done), "commands"), std::to_string(done)) << sel;
    EXPECT_FALSE(sim.Request(17, Restore(230), kUnanswered).has_value()) << sel << ": 0A unanswered";
    auto read = sim.Request(17, ReadMember(3, 1, 1));
    ASSERT_TRUE(read.has_value()) << sel << ": other requests are answered";
    EXPECT_EQ(Bytes(read->data.begin() + 6, read->data.end()), (Bytes{3, 0, 220})) << sel << ": not carried out";

    ASSERT_TRUE(sim.Command(std::string("mend ") + sel));
    ++done;
    EXPECT_EQ(Field(StateWhen(sim, "commands", done), "commands"), std::to_string(done)) << sel;
    auto back = sim.Request(17, Restore(220));
    ASSERT_TRUE(back.has_value()) << sel << ": answered after mend";
    EXPECT_EQ(back->data, (Bytes{0x01, 0x0A, 3, 1})) << sel;
  }
  EXPECT_EQ(Field(DeviceObject(sim.State(), 0), "restore_unanswered"), "4");
}

TEST(Control, MendEndsALongSilenceInTheTransferAtOnce) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--control", sim.controlPath(), "--add-device",
                         "address=17,reboot-ms=50,silent-at-chunk=1,silent-ms=600000"}));
  ASSERT_TRUE(IntoLoader(sim));
  EXPECT_FALSE(sim.Request(16, Chunk(kBase), kUnanswered).has_value());
  EXPECT_FALSE(sim.Request(16, Chunk(kBase), kUnanswered).has_value());
  EXPECT_FALSE(sim.Request(16, Ping(), kUnanswered).has_value());
  ASSERT_TRUE(sim.Command("mend 16"));  // where it answers now: its boot address
  EXPECT_EQ(Field(StateWhen(sim, "commands", 1), "commands"), "1");
  auto ping = sim.Request(16, Ping());
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->data[3], 0xCC);
  auto chunk = sim.Request(16, Chunk(kBase));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->data[1], 0xED) << "its loader state kept through the silence";
}

TEST(Control, RefusedCommandsChangeNothing) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--control", sim.controlPath(), "--add-device", "address=17,serial=1001"}));
  const char* refused[] = {
      "bogus",     "move now",  "fault 17",  "fault 17:address=20", "fault 17:silent-ms=x", "fault 99:restore-deaf",
      "mend",      "mend home=0", "fault serial=5:restore-deaf",
  };
  int n = 0;
  for (const char* line : refused) {
    ASSERT_TRUE(sim.Command(line));
    const std::string state = StateWhen(sim, "refused_commands", ++n);
    EXPECT_EQ(Field(state, "refused_commands"), std::to_string(n)) << line;
    EXPECT_EQ(Field(state, "commands"), "0") << line;
  }
  auto ping = sim.Request(17, Ping());
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(sim.Request(17, Restore(220)).has_value());
  EXPECT_EQ(Field(DeviceObject(sim.State(), 0), "address"), "17");
  sim.Stop();
  EXPECT_NE(access(sim.controlPath().c_str(), F_OK), 0) << "the pipe is removed at exit";
}

// "lose MS": the line is dead either way for the time given; "lose 0" ends
// it. Nothing the stations say reaches the terminal meanwhile, and nothing
// sent reaches them: the device carries out no request heard then.
TEST(Control, LoseKillsTheLineForItsTimeBothWays) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--control", sim.controlPath(), "--add-device", "address=17"}));
  ASSERT_TRUE(sim.Request(17, Ping()).has_value());
  ASSERT_TRUE(sim.Command("lose 600000"));
  EXPECT_EQ(Field(StateWhen(sim, "commands", 1), "commands"), "1");
  EXPECT_FALSE(sim.Request(17, Ping(), kUnanswered).has_value());
  EXPECT_FALSE(sim.Request(17, Restore(230), kUnanswered).has_value());
  ASSERT_TRUE(sim.Command("lose 0"));
  std::string state = StateWhen(sim, "commands", 2);
  EXPECT_NE(Field(state, "octets_lost"), "0") << state;
  const std::string requests = Field(DeviceObject(state, 0), "requests");
  ASSERT_TRUE(sim.Request(17, Ping()).has_value());
  state = sim.State();
  EXPECT_EQ(Field(DeviceObject(state, 0), "requests"), std::to_string(std::stoi(requests) + 1))
      << "a request sent while the line was dead reached the device";
}

}  // namespace
