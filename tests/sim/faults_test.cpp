// Faults of bussim's devices: Modbus RTU start and the shared Modbus line,
// dropped and corrupted frames from a deterministic generator, two devices
// on one address.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

// An answer comes in far less; a request that must go unanswered is given a
// short time (a stall can only make an answer later, never make one up).
constexpr int kAnswer = BusSim::kAnswerWithinMs;
int WaitFor(bool answered) { return answered ? kAnswer : 100; }

timespec Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
double MsSince(const timespec& a) {
  timespec b = Now();
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

Bytes WriteRegister(uint16_t reg, uint16_t value) {
  Bytes f = {0x01, 0x06, uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)};
  uint16_t crc = ModbusCrc(f.data(), 6);
  f.push_back(uint8_t(crc));
  f.push_back(uint8_t(crc >> 8));
  return f;
}

// Pattern of answered (1) and unanswered (0) pings over n requests. Each
// ping is followed by one to a device without faults, whose answer comes
// after the first one's, if any: the pattern holds however late bussim
// reads and answers.
std::string Pattern(const std::string& rngStart, int n) {
  BusSim sim;
  std::vector<std::string> args = {"--fast", "--add-device", "address=17,drop-rate=0.5", "--add-device",
                                   "address=18"};
  if (!rngStart.empty()) args.insert(args.end(), {"--rng-start", rngStart});
  if (!sim.Start(args)) return "not started";
  std::string p;
  for (int i = 0; i < n; ++i) {
    Bytes both = Frame(5, 17, 3, Ping());
    Bytes sync = Frame(5, 18, 3, Ping());
    both.insert(both.end(), sync.begin(), sync.end());
    sim.Write(both);
    auto from = [](const std::vector<RxFrame>& frames, uint8_t src) {
      for (const auto& f : frames)
        if (f.src == src && f.dst == 3) return true;
      return false;
    };
    std::vector<RxFrame> heard = sim.ListenUntil([&](const std::vector<RxFrame>& f) { return from(f, 18); });
    if (!from(heard, 18)) return "no answer from 18";
    p += from(heard, 17) ? '1' : '0';
  }
  return p;
}

}  // namespace

TEST(Faults, ModbusDeviceSwitchesBackOnItsProtocolRegister) {
  struct { uint8_t product; uint16_t reg; uint16_t other; } cases[] = {
      {20, 2492, 2832},
      {23, 2832, 2492},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device",
                           "address=17,modbus,product=" + std::to_string(c.product)}));
    EXPECT_FALSE(sim.Request(17, Ping(), 80).has_value()) << "silent on the native bus";
    ASSERT_TRUE(sim.SetLine(9600));
    // The other product's register and a wrong value are answered but change nothing.
    for (Bytes req : {WriteRegister(c.other, 1286), WriteRegister(c.reg, 1285)}) {
      sim.Write(req);
      EXPECT_EQ(sim.ReadReply(30, kAnswer), req) << "Write Single Register is echoed";
      EXPECT_FALSE(sim.Request(17, Ping(), 80).has_value());
    }
    Bytes broken = WriteRegister(c.reg, 1286);
    broken[7] ^= 1;
    sim.Write(broken);
    EXPECT_TRUE(sim.ReadReply(30, 150).empty()) << "a bad Modbus CRC gets no answer";
    Bytes sw = WriteRegister(c.reg, 1286);
    sim.Write(sw);
    EXPECT_EQ(sim.ReadReply(30, kAnswer), sw);
    ASSERT_TRUE(sim.SetLine(38400));
    auto ping = sim.Request(17, Ping());
    ASSERT_TRUE(ping.has_value()) << "product " << int(c.product);
    std::string d = DeviceObject(sim.State(), 0);
    EXPECT_EQ(Field(d, "mode"), "\"application\"");
    EXPECT_EQ(Field(d, "modbus_requests"), "3");
  }
}

TEST(Faults, ModbusAnswersArePacedAt9600Baud) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--add-device", "address=17,modbus"}));
  ASSERT_TRUE(sim.SetLine(9600));
  Bytes sw = WriteRegister(2492, 1286);
  // From before the request: a stall before the reading starts cannot
  // make the answer look quicker.
  timespec a = Now();
  sim.Write(sw);
  const double readFrom = MsSince(a);
  double ms = 0;
  Bytes got = sim.ReadReply(40, kAnswer, &ms);
  EXPECT_EQ(got, sw);
  EXPECT_GE(readFrom + ms, 8 * 10 * 1000.0 / 9600 - 1) << "eight octets at 9600 baud";
}

TEST(Faults, ModbusIsHeardAt9600Baud8N1Only) {
  struct { int baud; bool eightN1; bool heard; } cases[] = {
      {38400, true, false}, {19200, true, false}, {9600, false, false}, {9600, true, true},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,modbus"}));
    ASSERT_TRUE(sim.SetLine(c.baud, c.eightN1));
    Bytes sw = WriteRegister(2492, 1286);
    sim.Write(sw);
    Bytes got = sim.ReadReply(30, c.heard ? kAnswer : 200);
    EXPECT_EQ(got == sw, c.heard) << c.baud << (c.eightN1 ? " 8N1" : " 8N2");
    ASSERT_TRUE(sim.SetLine(38400));
    EXPECT_EQ(sim.Request(17, Ping(), WaitFor(c.heard)).has_value(), c.heard) << c.baud;
  }
}

TEST(Faults, StationsHearTheNativeBusAtItsOwnSpeedOnly) {
  struct { const char* bus; int line; bool eightN1; bool heard; } cases[] = {
      {"38400", 38400, true, true}, {"38400", 9600, true, false},
      {"38400", 38400, false, false}, {"9600", 9600, true, true}, {"9600", 38400, true, false},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--baud", c.bus, "--add-device", "address=17"}));
    ASSERT_TRUE(sim.SetLine(c.line, c.eightN1));
    EXPECT_EQ(sim.Request(17, Ping(), WaitFor(c.heard)).has_value(), c.heard)
        << "bus " << c.bus << ", line " << c.line << (c.eightN1 ? " 8N1" : " 8N2");
    // bussim takes the line's setting as it reads: the line stays as it is
    // until the request's octets have been read.
    const size_t requestOctets = Frame(5, 17, 3, Ping()).size();
    for (int i = 0; i < 1000 && std::atoi(Field(sim.State(), "octets_in").c_str()) < int(requestOctets); ++i)
      usleep(5000);
    ASSERT_TRUE(sim.SetLine(atoi(c.bus)));
    EXPECT_TRUE(sim.Request(17, Ping()).has_value()) << "heard again at the bus's speed";
    std::string bus = sim.State();
    EXPECT_EQ(Field(bus, "octets_other_speed") == "0", c.heard) << c.bus << " " << c.line;
  }
}

// Every device in Modbus mode hears the frame: each acts on its own
// product's register; when several answer, the answers collide.
TEST(Faults, ModbusLineIsSharedByEveryDeviceInModbusMode) {
  struct {
    const char* what;
    std::vector<uint16_t> writes;
    bool back20a, back20b, back23;
    bool cleanEcho;  // the answer to the last write is readable
  } cases[] = {
      {"product 20's register", {2492}, true, true, false, false},
      {"product 23's register", {2832}, false, false, true, false},
      {"both registers", {2492, 2832}, true, true, true, true},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,product=20,modbus", "--add-device",
                           "address=18,product=20,modbus", "--add-device",
                           "address=19,product=23,modbus"}));
    ASSERT_TRUE(sim.SetLine(9600));
    Bytes last;
    for (uint16_t reg : c.writes) {
      Bytes sw = WriteRegister(reg, 1286);
      sim.Write(sw);
      last = sim.ReadReply(30, kAnswer);
      EXPECT_EQ(last.size(), 8u) << c.what;
      if (reg == c.writes.back()) {
        EXPECT_EQ(last == sw, c.cleanEcho) << c.what;
      }
    }
    ASSERT_TRUE(sim.SetLine(38400));
    EXPECT_EQ(sim.Request(17, Ping(), WaitFor(c.back20a)).has_value(), c.back20a) << c.what;
    EXPECT_EQ(sim.Request(18, Ping(), WaitFor(c.back20b)).has_value(), c.back20b) << c.what;
    EXPECT_EQ(sim.Request(19, Ping(), WaitFor(c.back23)).has_value(), c.back23) << c.what;
  }
}

TEST(Faults, DropAndCorruptAtTheirRates) {
  {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,drop-rate=1"}));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sim.Request(17, Ping(), 40).has_value());
    EXPECT_EQ(Field(DeviceObject(sim.State(), 0), "dropped"), "5");
  }
  {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,corrupt-rate=1"}));
    for (int i = 0; i < 5; ++i) {
      auto f = sim.Request(17, Ping());
      ASSERT_TRUE(f.has_value());
      EXPECT_FALSE(f->dataCrcGood);
    }
    EXPECT_EQ(Field(DeviceObject(sim.State(), 0), "corrupted"), "5");
  }
}

TEST(Faults, TheSameRngStartGivesTheSameFaults) {
  std::string a = Pattern("7", 40), b = Pattern("7", 40), c = Pattern("8", 40);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a.find('0'), std::string::npos);
  EXPECT_NE(a.find('1'), std::string::npos);
}

TEST(Faults, TwoDevicesOnOneAddressGarbleTheirAnswers) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=16,serial=1", "--add-device",
                         "address=16,serial=2", "--add-device", "address=17"}));
  auto f = sim.Request(16, Ping());
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->dataCrcGood);
  auto other = sim.Request(17, Ping());
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->dataCrcGood);
  std::string state = sim.State();
  EXPECT_NE(Field(state, "collisions"), "0");
}

// ---- faults chosen by request number ---------------------------------------

namespace {

// Writes one request frame from station 3 and returns the octets heard from
// the first one on until the line is quiet for quietMs.
Bytes Raw(BusSim& sim, uint8_t dst, const Bytes& req, int quietMs = 60, int totalMs = kAnswer) {
  sim.Read(0, 0);
  sim.Write(Frame(5, dst, 3, req));
  return sim.ReadReply(quietMs, totalMs);
}

}  // namespace

TEST(Faults, PostponedAndUnexpectedAnswersByRequestNumber) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,unexpected=1@03,postpone=1@04"}));
  auto type = [&](const Bytes& req) {
    auto frames = ParseFrames(Raw(sim, 17, req));
    return frames.size() == 1 && frames[0].dst == 3 && frames[0].src == 17 ? int(frames[0].type) : -1;
  };
  EXPECT_EQ(type(Ping()), 6);
  EXPECT_EQ(type(ReadMember(3, 1, 1)), 5) << "the first read: an unexpected frame";
  EXPECT_EQ(type(ReadMember(3, 1, 1)), 6);
  const Bytes write = {0x01, 0x04, 3, 1, 1, 3, 0x01, 0x2C};
  EXPECT_EQ(type(write), 7) << "the first write: Reply Postponed";
  auto r = sim.Request(17, ReadMember(3, 1, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(r->data.begin() + 6, r->data.end()), (Bytes{3, 0, 215})) << "not carried out";
  EXPECT_EQ(type(write), 6);
  std::string d = DeviceObject(sim.State(), 0);
  EXPECT_EQ(Field(d, "postponed"), "1");
  EXPECT_EQ(Field(d, "unexpected"), "1");
}

TEST(Faults, PickCountsEveryRequestOrOneService) {
  struct { const char* pick; std::string pattern; } cases[] = {
      {"postpone=2", "06 07 06 06 06"},
      {"postpone=2-3", "06 07 07 06 06"},
      {"postpone=2@03", "06 06 06 07 06"},  // the second read, the fourth request
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", std::string("address=17,") + c.pick}));
    std::string got;
    for (Bytes req : {Ping(), Ping(), ReadMember(1, 9, 1), ReadMember(1, 9, 1), Ping()}) {
      auto frames = ParseFrames(Raw(sim, 17, req));
      char t[4];
      std::snprintf(t, sizeof t, "%02d", frames.size() == 1 ? frames[0].type : 99);
      got += (got.empty() ? "" : " ") + std::string(t);
    }
    EXPECT_EQ(got, c.pattern) << c.pick;
  }
}

TEST(Faults, DamagedRepliesBeyondTheData) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--add-device",
                         "address=17,header-crc=1@01,truncate=2@01,noise=3@01,noise-octets=6,gap=4@01,gap-ms=200"}));
  const Bytes good = Frame(6, 3, 17, {0x01, 0x01, 20, 0x00});
  // 1: the header CRC is broken, the rest as sent.
  Bytes one = Raw(sim, 17, Ping());
  ASSERT_EQ(one.size(), good.size());
  EXPECT_NE(one[7], good[7]);
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 7), Bytes(good.begin(), good.begin() + 7));
  EXPECT_TRUE(ParseFrames(one).empty());
  // 2: the reply stops half way through its data.
  Bytes two = Raw(sim, 17, Ping());
  EXPECT_EQ(two, Bytes(good.begin(), good.begin() + 11));
  // 3: noise octets, then the reply.
  Bytes three = Raw(sim, 17, Ping());
  ASSERT_EQ(three.size(), good.size() + 6);
  EXPECT_EQ(Bytes(three.begin() + 6, three.end()), good);
  EXPECT_EQ(ParseFrames(three).size(), 1u);
  // 4: half the frame, a pause of 200 ms, the other half. The reply starts
  // at once on the wire (below, from the capture), yet its end reaches the
  // client no sooner than 200 ms after the request went out.
  timespec a = Now();
  sim.Write(Frame(5, 17, 3, Ping()));
  const double readFrom = MsSince(a);
  double lastMs = 0;
  Bytes four = sim.ReadReply(1000, kAnswer, &lastMs);  // quiet far longer than the pause
  EXPECT_EQ(four, good);
  EXPECT_GE(readFrom + lastMs, 200) << "the second half came after the pause";
  // 5: whole again.
  EXPECT_EQ(Raw(sim, 17, Ping()), good);
  std::string d = DeviceObject(sim.State(), 0);
  EXPECT_EQ(Field(d, "damaged"), "3");
  EXPECT_EQ(Field(d, "noise"), "1");
  // The fourth reply began as its request ended: the pause lies inside it.
  std::vector<CapturedFrame> frames = ReadCapture(sim.pcapPath());
  std::sort(frames.begin(), frames.end(), [](const CapturedFrame& x, const CapturedFrame& y) { return x.us < y.us; });
  int requests = 0;
  int64_t fourthUs = -1;
  for (const CapturedFrame& f : frames) {
    if (f.octets.size() < 8) continue;
    if (f.octets[2] == 5 && f.octets[4] == 3 && ++requests == 4) fourthUs = f.us;
    if (fourthUs >= 0 && f.octets[4] == 17) {
      EXPECT_LT(f.us - fourthUs, 200000) << "the reply waited out the pause before it began";
      break;
    }
  }
  EXPECT_GE(fourthUs, 0);
}

// The capture's wire times give each reply's delay after its request
// exactly, whatever the machine's load.
TEST(Faults, ReplyTimeJitterIsDrawnInItsRangeFromTheRngStart) {
  auto delays = [](const std::string& rng) {
    BusSim sim;
    std::vector<int64_t> us;
    if (!sim.Start({"--fast", "--rng-start", rng, "--add-device", "address=17,jitter-ms=20-60"})) return us;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(sim.Request(17, Ping()).has_value());
    sim.Stop();
    int64_t requestUs = -1;
    for (const auto& [t, f] : ReadCapture(sim.pcapPath())) {
      if (f.size() < 8) continue;
      if (f[2] == 5 && f[4] == 3) requestUs = t;
      if (f[2] == 6 && f[4] == 17 && requestUs >= 0) us.push_back(t - requestUs);
    }
    return us;
  };
  std::vector<int64_t> a = delays("5"), b = delays("5"), c = delays("6");
  ASSERT_EQ(a.size(), 6u);
  for (int64_t d : a) {
    EXPECT_GE(d, 20000);
    EXPECT_LE(d, 60000 + 1);
  }
  EXPECT_EQ(a, b) << "the same draws from the same start";
  EXPECT_NE(a, c);
  EXPECT_GT(*std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()), 1000);
}

TEST(Faults, FaultsFromAScenarioLineAndFromTheCommandLine) {
  BusSim sim;
  std::string path = WriteFile(sim.dir(), "s.txt",
                               "bus fast\n"
                               "device address=17\n"
                               "fault postpone=1@01\n"
                               "device address=18\n");
  ASSERT_TRUE(sim.Start({"--scenario", path, "--fault", "18:final-refused=1"}));
  auto frames = ParseFrames(Raw(sim, 17, Ping()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 7);
  auto r = sim.Request(18, {0x01, 0x04, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data[1], 0x84);

  struct { std::vector<std::string> args; } bad[] = {
      {{"--fast", "--add-device", "address=17", "--fault", "19:postpone=1"}},
      {{"--fast", "--add-device", "address=17", "--fault", "17:postpone=0"}},
      {{"--fast", "--add-device", "address=17,postpone=3-2"}},
      {{"--fast", "--add-device", "address=17,header-crc=1@XYZ"}},
      {{"--fast", "--add-device", "address=17,jitter-ms=9-3"}},
  };
  for (const auto& c : bad) {
    BusSim one;
    EXPECT_FALSE(one.Start(c.args)) << c.args.back();
    EXPECT_EQ(one.ExitCode(), 2) << c.args.back();
  }
}
