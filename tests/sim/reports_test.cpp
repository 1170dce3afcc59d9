// bussim's reports: the JSON state on SIGUSR1 and on exit, the pcap capture
// as tshark decodes it, and the option list of --help.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

// Runs cmd through the shell and returns its standard output; standard error is caught only where
// cmd redirects it with 2>&1, the exit status is dropped, and a failed popen gives an empty
// string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Reads a whole file; one that cannot be opened gives an empty string.
std::string ReadAllText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The first ping comes before the live snapshot, so device 17 shows 1 request and 1 reply; the
// second ping shows only in the report written on exit, which must read 2. Field returns raw JSON
// text with its quotes, so the digest is checked only for a length of 18 characters.
TEST(Reports, StateOnSignalAndOnExit) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,version=2.00.10,model=QRF-TC-2000",
                         "--add-device", "address=18,modbus"}));
  ASSERT_TRUE(sim.Request(17, Ping()).has_value());
  std::string state = sim.State();
  std::string d0 = DeviceObject(state, 0), d1 = DeviceObject(state, 1);
  EXPECT_EQ(Field(d0, "address"), "17");
  EXPECT_EQ(Field(d0, "mode"), "\"application\"");
  EXPECT_EQ(Field(d0, "version"), "\"2.00.10\"");
  EXPECT_EQ(Field(d0, "model"), "\"QRF-TC-2000\"");
  EXPECT_EQ(Field(d0, "flash_matches_image"), "false");
  EXPECT_EQ(Field(d0, "settings_digest").size(), 18u);
  EXPECT_EQ(Field(d0, "requests"), "1");
  EXPECT_EQ(Field(d0, "replies"), "1");
  EXPECT_EQ(Field(d1, "address"), "18");
  EXPECT_EQ(Field(d1, "mode"), "\"modbus\"");
  ASSERT_TRUE(sim.Request(17, Ping()).has_value());
  sim.Stop();
  EXPECT_EQ(sim.ExitCode(), 0);
  EXPECT_EQ(Field(DeviceObject(ReadAllText(sim.statePath()), 0), "requests"), "2");
  EXPECT_EQ(access(sim.linkPath().c_str(), F_OK), -1) << "the link is removed on exit";
}

TEST(Reports, CaptureDecodesWithGoodChecksumsInTshark) {
  // Skipped, not failed, when tshark is not on the path.
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--master", "0,1", "--add-device", "address=17"}));
  // Each of the five must draw a reply, the unknown service 0x42 a refusal, giving ten data frames
  // in all.
  std::vector<Bytes> requests = {Ping(), {0x01, 0x02, 0x02}, ReadAll(1, 1), ReadMember(1, 9, 1),
                                 {0x01, 0x42}};
  for (Bytes r : requests) ASSERT_TRUE(sim.Request(17, r).has_value());
  // The ring's tokens and polls.
  sim.ListenUntil([](const std::vector<RxFrame>& frames) {
    int tokens = 0;
    for (const auto& f : frames) tokens += f.type == 0;
    return tokens >= 5;
  });
  sim.Stop();
  // One line per frame: its protocols, frame type and checksum status.
  std::string cmd = "tshark -n -r '" + sim.pcapPath() + "' -T fields -E separator=, -e frame.protocols"
        " -e mstp.frame_type -e mstp.checksum.status 2>/dev/null";
  std::string out = Shell(cmd);
  std::istringstream lines(out);
  std::string line;
  int frames = 0, data = 0, tokens = 0;
  while (std::getline(lines, line)) {
    ++frames;
    EXPECT_EQ(line.rfind("mstp", 0), 0u) << line;
    std::string type = line.substr(line.find(',') + 1);
    type = type.substr(0, type.find(','));
    // Requests go out as type 5 and replies come back as 6, so ten means five requests and five
    // replies.
    if (type == "5" || type == "6") ++data;
    if (type == "0") ++tokens;
    EXPECT_EQ(line.substr(line.rfind(',') + 1), "1") << "checksum status Good: " << line;
  }
  EXPECT_EQ(data, 10) << out;
  EXPECT_GT(tokens, 4);
  // Every frame decodes without an error (the native payload is not BACnet,
  // so the BACnet network layer is left out of the decoding).
  std::string verbose = Shell("tshark -n -r '" + sim.pcapPath() + "' -V --disable-protocol bacnet 2>&1");
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
  EXPECT_EQ(verbose.find("[Checksum status: Bad]"), std::string::npos);
  EXPECT_EQ(verbose.find("incorrect"), std::string::npos);
  // Each frame has a header checksum and data frames one more over the data, so the Good markers
  // number at least as many as the frames.
  size_t good = 0;
  for (size_t at = verbose.find("[Checksum status: Good]"); at != std::string::npos;
       at = verbose.find("[Checksum status: Good]", at + 1))
    ++good;
  EXPECT_GE(good, size_t(frames)) << "header, and data where there is some";
  EXPECT_GT(frames, 10);
}

TEST(Reports, HelpListsEveryOption) {
  std::string help = Shell(BussimPath() + " --help");
  for (const char* o : {"--link", "--device", "--baud", "--turnaround", "--fast", "--scenario",
                        "--add-device", "--fault", "--image", "--image-base", "--new-version", "--master",
                        "--max-master", "--token-hold", "--poll-every", "--rng-start", "--state",
                        "--pcap", "--verbose", "--help", "--version"})
    EXPECT_NE(help.find(o), std::string::npos) << o;
  // "modbus " keeps its space so it matches the key itself and not only "modbus-after-upgrade".
  for (const char* k : {"settings-reset", "identity-lost", "modbus ", "settle-reads=K", "chunk-error=N",
                        "ack-ahead=N", "ack-repeat=N", "drop-rate=P", "corrupt-rate=P",
                        "modbus-after-upgrade", "silent-at-chunk=N", "silent-ms=T", "loader-pings=K",
                        "silent-pings=K", "final-refused=K", "ee-other=K", "ec-late=K", "ec-late-ms=T",
                        "erase-ms=T", "postpone=PICK", "unexpected=PICK", "header-crc=PICK",
                        "truncate=PICK", "gap=PICK", "gap-ms=T", "noise=PICK", "noise-octets=K",
                        "jitter-ms=MAX", "jitter-ms=MIN-MAX", "--fault ADDR:KEYS"})
    EXPECT_NE(help.find(k), std::string::npos) << k;
  // 2>&1 brings the complaint on standard error into the captured text.
  EXPECT_NE(Shell(BussimPath() + " --bogus 2>&1").find("unknown option"), std::string::npos);
}

// Whoever starts bussim learns from its standard error that the link is
// there, whether or not it asked for --verbose; standard output stays free.
TEST(Reports, StartLineOnStandardErrorOnlyAndVersion) {
  char dir[] = "/tmp/bussim-start-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/bus";
  for (const char* verbose : {"", " --verbose"}) {
    SCOPED_TRACE(verbose);
    // bussim runs in the background with standard error in a file, which is polled for "ready" up
    // to 100 times at 0.1 s, about ten seconds, before bussim is killed and waited for; only
    // standard output reaches Shell, so an empty result means bussim printed nothing there.
    const std::string run = BussimPath() + " --fast --link " + link + verbose +
                            " --add-device address=17 --add-device address=18 2>" + dir +
                            "/err & pid=$!; for i in $(seq 100); do grep -q ready " + dir +
                            "/err && break; sleep 0.1; done; kill $pid; wait $pid";
    EXPECT_EQ(Shell(run), "");
    const std::string err = ReadAllText(std::string(dir) + "/err");
    EXPECT_EQ(err.rfind("bussim: ready on " + link + " -> /dev/pts/", 0), 0u) << err;
    EXPECT_NE(err.find(", 2 device(s)\n"), std::string::npos) << err;
    // verbose is "" on the first pass and " --verbose" on the second, so the line for address 17
    // must appear only on the second.
    EXPECT_EQ(err.find("address 17") != std::string::npos, *verbose != 0) << err;
  }
  EXPECT_EQ(Shell(BussimPath() + " --version").rfind("bussim ", 0), 0u);
  Shell(std::string("rm -rf ") + dir);
}

TEST(Reports, DemoScenarioHasThreeStationsTwoOfThemOlder) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--scenario", SourceDir() + "/sim/scenarios/demo.txt"}));
  std::string state = sim.State();
  int older = 0;
  for (size_t i = 0; i < 3; ++i) {
    std::string d = DeviceObject(state, i);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(Field(d, "product"), "20");
    EXPECT_EQ(Field(d, "image_given"), "true");
    // Member 5 of class 1 is read at each device's reported address; the device with version
    // 2.00.10 in services_test reads {3, 0, 10}, and a last octet below 13 counts a device as
    // older.
    auto f = sim.Request(uint8_t(std::stoi(Field(d, "address"))), ReadMember(1, 5, 1));
    ASSERT_TRUE(f.has_value());
    if (f->data.back() < 13) ++older;
  }
  // An empty fourth object means exactly three devices.
  EXPECT_TRUE(DeviceObject(state, 3).empty());
  EXPECT_EQ(older, 2);
}

TEST(Reports, FaultScenarioLoadsWithItsThreeStations) {
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--fast", "--scenario", SourceDir() + "/sim/scenarios/faults.txt"}));
  std::string state = sim.State();
  for (size_t i = 0; i < 3; ++i) {
    std::string d = DeviceObject(state, i);
    // Addresses 17, 18 and 19, in that order.
    EXPECT_EQ(Field(d, "address"), std::to_string(17 + i));
    EXPECT_EQ(Field(d, "mode"), "\"application\"");
    EXPECT_EQ(Field(d, "image_given"), "true");
  }
  EXPECT_TRUE(DeviceObject(state, 3).empty());
}
