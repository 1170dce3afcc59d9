// A neighbour that lives on the boot address is moved away for the upgrade of
// the devices of its bus, and comes home only where nothing else answers
// there: the real flashloader with --upgrade-all against one bussim bus.
// A device that stays in its boot loader keeps the neighbour away, named in
// its journal entry, until a later run of the same command finishes it; with
// the zones overlapped and a reply lost around a move, the run says 0 only
// when every device, the neighbour included, is at its home address with its
// own settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/plant_run_fixture.h"

using namespace apptest;
using testsupport::ExitCode;

namespace {

// The neighbour: already current, so that only the move touches it.
std::string Neighbour(const std::string& keys) { return Device(16, 7016, kCurrent, keys); }

// Where a device is now: its bus address and its mode, from bussim's state.
std::string Where(const std::string& device) {
  return Field(device, "address") + " " + Field(device, "mode");
}

// The n-th device of the scenario (from 0) in bussim's state: found by its
// place, since a device whose settings were reset has lost its home.
std::string NthDevice(const std::string& state, int n) {
  size_t at = state.find("\"devices\"");
  for (int k = 0; at != std::string::npos && k <= n; ++k) at = state.find("{\"address\": ", at + 1);
  if (at == std::string::npos) return {};
  const size_t end = state.find('}', state.find("\"counters\"", at));
  return state.substr(at, end - at + 1);
}

void Say(const std::string& control, const std::string& command) {
  std::ofstream(control) << command << "\n";
}

class NeighbourAway : public UpgradeAll {};

// The device at 17 answers from its loader at 16 after its EF for ten
// minutes. The neighbour moved off 16 for it stays away: were it moved back,
// two stations would answer at 16 and no listing would find either.
TEST_F(NeighbourAway, StaysAwayWhileTheDeviceMayBeInItsLoaderAndComesHomeWhenItIsFinished) {
  Bus& bus = AddBus(Neighbour("") + Device(17, 7017, "2.00.10", "loader-stay-ms=600000"));
  const auto before = StatesOf({17, 16});
  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 4) << term_.Output();
  std::string state = bus.StateNow();
  const std::string stuck = DeviceState(state, 17);
  // Moved, the neighbour has its new address for its home: found by its place.
  const std::string away = NthDevice(state, 0);
  EXPECT_EQ(Where(stuck), "16 loader") << stuck;
  EXPECT_NE(Field(away, "address"), "16") << away;
  EXPECT_EQ(Field(away, "mode"), "application") << away;
  const std::string awayAt = Field(away, "address");

  // A listing finds the neighbour where it waits, and the device in its loader.
  ASSERT_TRUE(StartProgram({"--list", "--port=" + bus.sim.link()}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  const std::string listed = term_.Output();
  EXPECT_NE(LineWith(listed, " 7016").find("application"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("no device answered"), std::string::npos) << listed;
  EXPECT_EQ(Field(NthDevice(bus.StateNow(), 0), "address"), awayAt)
      << "a listing moved the neighbour";

  // The device leaves its loader, and would leave it at once next time; the
  // same command finishes it and brings the neighbour home.
  Say(bus.control, "fault 16:loader-stay-ms=0\nmend 16");
  for (int waited = 0; waited < 60000; waited += 100) {
    if (Field(NthDevice(bus.StateNow(), 1), "mode") == "application") break;
    usleep(100000);
  }
  ASSERT_EQ(Field(NthDevice(bus.StateNow(), 1), "mode"), "application");
  ASSERT_TRUE(StartProgram(PlantCommand()));
  EXPECT_EQ(ExitCode(term_.WaitExit(kRunLimitMs)), 0) << term_.Output();
  ExpectAllWhole(before, {17});
  state = bus.StateNow();
  const std::string home = NthDevice(state, 0);
  EXPECT_EQ(Where(home), "16 application") << home;
  EXPECT_EQ(Field(home, "settings_digest"), Field(before[0][1], "settings_digest")) << home;
  EXPECT_TRUE(Files(".tbi").empty()) << "a backup file outlived its restore";
}

// Two devices reset by their upgrade come back on the boot address where
// the neighbour lived; the zones overlap. A reply lost around a move (the
// neighbour's off the boot address, or the first device's home again) must
// not leave the bus's record of who is where behind.
TEST_F(NeighbourAway, OverlappedZonesEndWithEveryDeviceAtHomeWithItsOwnSettings) {
  struct Case {
    const char* name;
    std::string neighbour, first;
  } cases[] = {
      {"no reply lost", "", ""},
      // The replies to their first write of a member: the neighbour's move
      // off the boot address, the first device's move home.
      {"the neighbour's reply to its move lost", "header-crc=1@04", ""},
      {"the first device's reply to its move home lost", "", "header-crc=1@04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    options_ = {};
    SetUp();
    Bus& bus = AddBus(Neighbour(c.neighbour) + Device(17, 7017, "2.00.10", c.first) +
                      Device(18, 7018, "2.00.10", ""));
    const auto before = StatesOf({17, 18, 16});
    ASSERT_TRUE(StartProgram(PlantCommand()));
    const int code = ExitCode(term_.WaitExit(kRunLimitMs));
    const std::string state = bus.StateNow();
    bool everyHome = true;
    for (int home : {16, 17, 18}) {
      const std::string d = DeviceState(state, home);
      everyHome = everyHome && Where(d) == std::to_string(home) + " application";
    }
    if (code == 0) {
      EXPECT_TRUE(everyHome) << state << term_.Output();
      ExpectAllWhole(before, {17, 18});
      const std::string neighbour = DeviceState(state, 16);
      EXPECT_EQ(Field(neighbour, "settings_digest"), Field(before[0][2], "settings_digest"))
          << neighbour;
    }
    // Nothing here keeps a device from its home: the run ends whole.
    EXPECT_EQ(code, 0) << term_.Output();
    // The reply the case loses was lost.
    if (!c.neighbour.empty()) {
      EXPECT_NE(Field(NthDevice(state, 0), "damaged"), "0") << state;
    }
    if (!c.first.empty()) {
      EXPECT_NE(Field(NthDevice(state, 1), "damaged"), "0") << state;
    }
  }
}

}  // namespace
