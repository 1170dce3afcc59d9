// bussim's line speed as the stations hear it, and the time a device takes
// at each step of its loader and for its replies. Behaviour is judged, not
// time: every look at the real clock stays 2.5 s or more from any boundary.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/bussim_client.h"
#include "sim/scenario.h"
#include "sim/sim_time.h"

using namespace simtest;

namespace {

// Sets the client's speed as an exact rate (BOTHER), the way some serial
// libraries set every speed; 0 leaves it as it is.
bool SetExactRate(int fd, uint32_t baud) {
  if (baud == 0) return true;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER;
  t.c_ospeed = t.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace

TEST(LineSpeed, StationsHearTheBusSpeedHoweverTheClientSetIt) {
  struct { const char* bus; int code; uint32_t exact; bool heard; } cases[] = {
      // code: the client's speed code (SetLine); exact: an exact rate after it
      {"9600", 9600, 0, true},
      {"9600", 38400, 9600, true},
      {"9600", 9600, 38400, false},
      {"9600", 38400, 0, false},
      {"38400", 9600, 38400, true},
      {"38400", 38400, 9600, false},
      // a speed without a code of its own
      {"76800", 38400, 76800, true},
      {"76800", 38400, 0, false},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--baud", c.bus, "--add-device", "address=17"}));
    ASSERT_TRUE(sim.SetLine(c.code));
    ASSERT_TRUE(SetExactRate(sim.fd(), c.exact));
    EXPECT_EQ(sim.Request(17, Ping(), c.heard ? 1000 : 150).has_value(), c.heard)
        << "bus " << c.bus << ", client code " << c.code << " exact " << c.exact;
  }
}

// ---- each moment on bussim's own clock ------------------------------------
//
// The bus runs in this process on a clock the test sets, as bussim's event
// loop would run it: octets in at a time, then the timers at a later one.
// The range ends of every key are judged to the millisecond.

namespace {

constexpr int64_t kMs = sim::kMs;
constexpr uint32_t kBase = 0x2000;
const Bytes kEntry = {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x47};
const Bytes kExit = {0x01, 0xEF};

Bytes Image() {
  Bytes b(300);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

Bytes ChunkRequest(const Bytes& data, size_t at) {
  size_t n = std::min<size_t>(128, data.size() - at);
  uint32_t addr = kBase + uint32_t(at);
  Bytes req = {0x01, 0xED, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0,
               uint8_t(n)};
  for (size_t i = 0; i < n; ++i) req.push_back(data[at + i]);
  return req;
}

// Where the device answers, from the replies to a ping at its boot address
// and at its own: "loader" (0xCC at 16), "app" (the application at 17) or
// "none".
std::string Classify(const std::optional<Bytes>& boot, const std::optional<Bytes>& app) {
  if (boot && boot->size() >= 4 && (*boot)[3] == 0xCC && !app) return "loader";
  if (app && app->size() >= 4 && (*app)[3] != 0xCC && !boot) return "app";
  if (!boot && !app) return "none";
  return "both?";
}

struct Heard {
  Bytes data;
  int64_t turnaroundNs = 0;  // from the request's end to the reply's start on the wire
};

class Clocked {
 public:
  // One device at 17 with `keys` (as --add-device takes them), a 300-byte
  // image, and the bus options as given.
  bool Start(const std::string& keys, bool fast = true, double turnaroundMs = 1.0) {
    sim::DeviceDescription desc;
    std::string error;
    if (!sim::ParseDeviceList("address=17," + keys, &desc, &error)) {
      ADD_FAILURE() << keys << ": " << error;
      return false;
    }
    bus_.options.fast = fast;
    bus_.options.turnaroundMs = turnaroundMs;
    bus_.options.devices.push_back(desc);
    if (!sim::BusSetup(&bus_, &error)) return false;
    image_ = Image();
    bus_.target.given = true;
    bus_.target.base = kBase;
    bus_.target.bytes = image_;
    return true;
  }
  int64_t now() const { return now_; }
  // Moves the clock on and runs the bus's timers, as its event loop does.
  void Pass(int64_t ns) {
    now_ += ns;
    sim::BusService(&bus_, now_);
    Drop();
  }
  // A request put on the line now; the reply it gets, if any.
  std::optional<Heard> Ask(uint8_t at, const Bytes& req, uint8_t type = 5) {
    Drop();
    Bytes f = Frame(type, at, 3, req);
    sim::BusReceive(&bus_, f.data(), f.size(), now_);
    const int64_t end = now_ + int64_t(f.size()) * bus_.octetNs;
    std::vector<std::pair<const sim::Outgoing*, int64_t>> sent;  // with when it starts
    for (const sim::Outgoing& o : bus_.out) sent.push_back({&o, o.startNs});
    for (const sim::LateReply& l : bus_.late) sent.push_back({&l.out, l.dueNs});
    std::optional<Heard> heard;
    for (const auto& [o, startNs] : sent)
      for (const RxFrame& r : ParseFrames(Bytes(o->octets, o->octets + o->count)))
        if (r.dst == 3 && !heard) heard = Heard{r.data, startNs - end};
    Drop();
    return heard;
  }
  std::string Where() {
    auto boot = Ask(16, Ping());
    auto app = Ask(17, Ping());
    return Classify(boot ? std::optional<Bytes>(boot->data) : std::nullopt,
                    app ? std::optional<Bytes>(app->data) : std::nullopt);
  }
  // EA, then the loader readied and given the image (`good`: as expected).
  bool Program(bool good) {
    Ask(17, kEntry, 6);
    Pass(16000 * kMs);  // past the longest loader start of these cases
    if (!Ask(16, {0x01, 0xEC}) || !Ask(16, {0x01, 0xEE})) return false;
    Bytes data = image_;
    if (!good) data[200] ^= 1;
    for (size_t at = 0; at < data.size(); at += 128) {
      auto r = Ask(16, ChunkRequest(data, at));
      if (!r || r->data.size() < 2 || r->data[1] != 0xED) return false;
    }
    Pass(kMs);
    return true;
  }
  const sim::Device& device() const { return bus_.devices.at(0); }

 private:
  // What the bus has queued counts as heard; the line is free again.
  void Drop() {
    bus_.out.clear();
    bus_.late.clear();
    bus_.wireFreeNs = 0;
  }
  sim::Bus bus_;
  int64_t now_ = 1000 * kMs;
  Bytes image_;
};

}  // namespace

TEST(DeviceTiming, LoaderStartsAtItsBootAddressAfterItsTime) {
  struct { const char* keys; int64_t startMs; } cases[] = {
      {"loader-start-ms=100,reboot-ms=700", 100},
      {"loader-start-ms=5000,reboot-ms=700", 5000},
      {"loader-start-ms=0,reboot-ms=700", 0},
      {"reboot-ms=700", 700},  // without it, a restart's time
  };
  for (const auto& c : cases) {
    Clocked bus;
    ASSERT_TRUE(bus.Start(c.keys));
    EXPECT_EQ(bus.Where(), "app") << c.keys;
    bus.Ask(17, kEntry, 6);
    if (c.startMs > 0) {
      bus.Pass(c.startMs * kMs - kMs);
      EXPECT_EQ(bus.Where(), "none") << c.keys << ": 1 ms before";
      bus.Pass(kMs);
    }
    EXPECT_EQ(bus.Where(), "loader") << c.keys;
  }
}

// After the EF of a good image: in the loader for loader-stay-ms, silent for
// reboot-ms, then the application at its own address.
TEST(DeviceTiming, LoaderStaysAfterEfThenRestartsIntoTheApplication) {
  struct { const char* keys; int64_t stayMs, restartMs; } cases[] = {
      {"loader-stay-ms=3000,reboot-ms=2000", 3000, 2000},
      {"loader-stay-ms=1,reboot-ms=15000", 1, 15000},
      {"loader-stay-ms=3000,reboot-ms=0", 3000, 0},
      {"reboot-ms=15000", 0, 15000},  // no stay: EF restarts at once
      {"loader-stay-ms=2000,loader-pings=2,reboot-ms=100", 2000, 100},  // time, not pings
  };
  for (const auto& c : cases) {
    Clocked bus;
    ASSERT_TRUE(bus.Start(c.keys));
    ASSERT_TRUE(bus.Program(true)) << c.keys;
    const int64_t ef = bus.now();
    auto exit = bus.Ask(16, kExit);
    ASSERT_TRUE(exit.has_value()) << c.keys;
    EXPECT_EQ(exit->data, kExit);
    if (c.stayMs > 0) {
      EXPECT_EQ(bus.Where(), "loader") << c.keys;
      bus.Pass(c.stayMs * kMs / 2);
      auto again = bus.Ask(16, kExit);  // answered, and the stay runs on from the first
      ASSERT_TRUE(again.has_value()) << c.keys;
      EXPECT_EQ(again->data, kExit);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(bus.Where(), "loader") << c.keys << ": ping " << i;
      bus.Pass(ef + c.stayMs * kMs - kMs - bus.now());
      EXPECT_EQ(bus.Where(), "loader") << c.keys << ": 1 ms before its end";
      bus.Pass(kMs);
    }
    if (c.restartMs > 0) {
      EXPECT_EQ(bus.Where(), "none") << c.keys << ": restarting";
      bus.Pass(c.restartMs * kMs - kMs);
      EXPECT_EQ(bus.Where(), "none") << c.keys << ": 1 ms before the application";
      bus.Pass(kMs);
    }
    EXPECT_EQ(bus.Where(), "app") << c.keys;
    EXPECT_EQ(bus.device().counters.upgrades, 1u) << c.keys;
    EXPECT_EQ(sim::DeviceVersion(bus.device()), "2.00.13") << c.keys;
  }
}

TEST(DeviceTiming, RestartRunsFromTheStaysEndHoweverLateTheBusLooks) {
  Clocked bus;
  ASSERT_TRUE(bus.Start("loader-stay-ms=3000,reboot-ms=4000"));
  ASSERT_TRUE(bus.Program(true));
  ASSERT_TRUE(bus.Ask(16, kExit).has_value());
  // A look in the middle of the restart: none before, so the stay's end was
  // never seen at its time.
  bus.Pass(6999 * kMs);
  EXPECT_EQ(bus.Where(), "none");
  bus.Pass(kMs);
  EXPECT_EQ(bus.Where(), "app");
}

TEST(DeviceTiming, AnImageThatIsNotTheExpectedOneRestartsIntoTheLoaderWithoutAStay) {
  Clocked bus;
  ASSERT_TRUE(bus.Start("loader-stay-ms=3000,reboot-ms=400"));
  ASSERT_TRUE(bus.Program(false));
  ASSERT_TRUE(bus.Ask(16, kExit).has_value());
  EXPECT_EQ(bus.Where(), "none");
  bus.Pass(400 * kMs);
  EXPECT_EQ(bus.Where(), "loader");
  EXPECT_EQ(bus.device().counters.failedExits, 1u);
  EXPECT_EQ(bus.device().counters.upgrades, 0u);
}

TEST(DeviceTiming, TurnaroundOfTheDeviceOverridesTheBusAndHoldsUnderFast) {
  struct { const char* keys; bool fast; double busMs; int64_t expectUs; } cases[] = {
      {"", true, 1.0, 0},                        // --fast: no turnaround of the bus
      {"turnaround-ms=200", true, 1.0, 200000},  // the device's own
      {"turnaround-ms=0.5", true, 1.0, 500},
      {"", false, 20.0, 20000},                  // the bus's
      {"turnaround-ms=0", false, 20.0, 0},       // the device's, below the bus's
      {"turnaround-ms=200", false, 20.0, 200000},
  };
  for (const auto& c : cases) {
    Clocked bus;
    ASSERT_TRUE(bus.Start(c.keys, c.fast, c.busMs));
    for (const Bytes& req : {Ping(), ReadMember(1, 9, 1), Bytes{0x01, 0x7E}}) {  // a refusal too
      auto r = bus.Ask(17, req);
      ASSERT_TRUE(r.has_value()) << c.keys;
      EXPECT_EQ(r->turnaroundNs / 1000, c.expectUs)
          << c.keys << (c.fast ? " fast" : "") << " service " << int(req[1]);
      bus.Pass(1000 * kMs);
    }
  }
}

TEST(DeviceTiming, SettleStatusChangesOnItsReads) {
  for (int k : {0, 1, 8}) {
    Clocked bus;
    ASSERT_TRUE(bus.Start("settle-reads=" + std::to_string(k)));
    auto w = bus.Ask(17, {0x01, 0x04, 17, 51, 1, 7, 1, 106});
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->data[1], 0x04);
    std::vector<int> seen;
    for (int i = 0; i < k + 2; ++i) {
      auto r = bus.Ask(17, ReadMember(16, 9, 1));
      ASSERT_TRUE(r.has_value());
      seen.push_back(r->data[r->data.size() - 2] << 8 | r->data.back());
    }
    std::vector<int> expect;
    for (int i = 0; i < k + 2; ++i) expect.push_back(std::min(i + 1, k));
    EXPECT_EQ(seen, expect) << "settle-reads=" << k;
  }
}

TEST(DeviceTiming, KeysAreTakenInAScenarioAndRefusedOutOfRange) {
  BusSim files;
  std::string path = WriteFile(files.dir(), "t.txt",
                               "device address=17 loader-start-ms=2500 turnaround-ms=12.5\n"
                               "fault loader-stay-ms=3000 reboot-ms=15000\n");
  sim::BusOptions o;
  std::string error;
  ASSERT_TRUE(sim::LoadScenario(path.c_str(), &o, &error)) << error;
  ASSERT_EQ(o.devices.size(), 1u);
  EXPECT_EQ(o.devices[0].loaderStartMs, 2500);
  EXPECT_EQ(o.devices[0].loaderStayMs, 3000u);
  EXPECT_EQ(o.devices[0].rebootMs, 15000u);
  EXPECT_EQ(o.devices[0].turnaroundUs, 12500);
  for (const char* bad : {"loader-start-ms=-1", "loader-stay-ms=x", "turnaround-ms=10001", "turnaround-ms=",
                          "reboot-ms=600001"}) {
    sim::DeviceDescription d;
    EXPECT_FALSE(sim::ParseDeviceList(bad, &d, &error)) << bad;
  }
}

// ---- the same through bussim's line, on the real clock ----------------------
//
// Each look stands 2.5 s or more from the moment the device changes, and
// from the moment it would change with the fault the look is for.

namespace {

double SinceMs(const timespec& a) {
  timespec b;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

void SleepUntil(const timespec& a, double ms) {
  double left = ms - SinceMs(a);
  if (left > 0) usleep(useconds_t(left * 1000));
}

// As Clocked::Where, through the line.
std::string Where(BusSim* sim) {
  auto boot = sim->Request(16, Ping(), 200);
  auto app = sim->Request(17, Ping(), 200);
  return Classify(boot ? std::optional<Bytes>(boot->data) : std::nullopt,
                  app ? std::optional<Bytes>(app->data) : std::nullopt);
}

}  // namespace

TEST(DeviceTimingOnTheLine, LoaderAnswersOnlyOnceItHasStarted) {
  struct { const char* keys; bool lookEarly; double loaderFromMs; } cases[] = {
      // A look right after EA (within 2.5 s) finds nothing; one 2.5 s after
      // the start finds the loader. reboot-ms stands where taking it instead
      // would be told apart.
      {"loader-start-ms=5000,reboot-ms=0", true, 7500},
      {"loader-start-ms=100,reboot-ms=8000", false, 2600},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17", "--fault", std::string("17:") + c.keys}));
    timespec ea;
    clock_gettime(CLOCK_MONOTONIC, &ea);
    sim.Write(Frame(6, 17, 3, kEntry));
    if (c.lookEarly) {
      std::string w = Where(&sim);
      ASSERT_LT(SinceMs(ea), 2500) << "too slow to look before the start";
      EXPECT_EQ(w, "none") << c.keys;
    }
    SleepUntil(ea, c.loaderFromMs);
    EXPECT_EQ(Where(&sim), "loader") << c.keys;
  }
}

TEST(DeviceTimingOnTheLine, AfterEfTheLoaderStaysThenSilenceThenTheApplication) {
  BusSim sim;
  Bytes image = Image();
  std::string path = WriteFile(sim.dir(), "fw.bin", image);
  ASSERT_TRUE(sim.Start({"--fast", "--image", path, "--image-base", "0x2000", "--add-device", "address=17",
                         "--fault", "17:loader-start-ms=50,loader-stay-ms=5000,reboot-ms=6000"}));
  sim.Write(Frame(6, 17, 3, kEntry));
  usleep(100000);
  ASSERT_TRUE(sim.Request(16, {0x01, 0xEC}).has_value());
  ASSERT_TRUE(sim.Request(16, {0x01, 0xEE}).has_value());
  for (size_t at = 0; at < image.size(); at += 128) {
    auto r = sim.Request(16, ChunkRequest(image, at));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->data[1], 0xED);
  }
  timespec ef;
  clock_gettime(CLOCK_MONOTONIC, &ef);
  ASSERT_TRUE(sim.Request(16, kExit).has_value());
  // The stay ends at 5000 ms, the restart at 11 000 ms; each look stands
  // 2.5 s or more from both.
  std::vector<std::string> seen;
  seen.push_back(Where(&sim));
  EXPECT_TRUE(sim.Request(16, kExit).has_value()) << "EF answered during the stay";
  seen.push_back(Where(&sim));
  ASSERT_LT(SinceMs(ef), 2500) << "too slow to look inside the stay";
  SleepUntil(ef, 8000);
  seen.push_back(Where(&sim));
  SleepUntil(ef, 13500);
  seen.push_back(Where(&sim));
  EXPECT_EQ(seen, (std::vector<std::string>{"loader", "loader", "none", "app"}));
  std::string d = DeviceObject(sim.State(), 0);
  EXPECT_EQ(Field(d, "version"), "\"2.00.13\"");
  EXPECT_EQ(Field(d, "upgrades"), "1");
}
