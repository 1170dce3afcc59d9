// flashloader --capture=FILE: the program's own bus traffic of each port as a
// pcap file, read back by a viewer that decodes MS/TP (tshark), from the real
// program against bussim; and the file format and names it is built from.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/upgrade_run_fixture.h"
#include "link/link_capture.h"
#include "link/pcap_format.h"

using apptest::UpgradeRun;
using testsupport::ExitCode;
using testsupport::TermSignal;

namespace {

using Bytes = std::vector<uint8_t>;

// The records of a pcap file of link type 165; `whole` tells whether the file
// ends at the end of a record.
struct Capture {
  bool mstp = false;
  bool whole = false;
  std::vector<Bytes> frames;
};

Capture ReadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  Capture c;
  if (file.size() < 24) return c;
  c.mstp = u32(0) == 0xA1B2C3D4 && u32(20) == 165;
  size_t at = 24;
  while (at + 16 <= file.size() && at + 16 + u32(at + 8) <= file.size()) {
    c.frames.emplace_back(file.begin() + long(at + 16), file.begin() + long(at + 16 + u32(at + 8)));
    at += 16 + u32(at + 8);
  }
  c.whole = at == file.size();
  return c;
}

// One frame as tshark decodes it.
struct Decoded {
  int type = -1, source = -1, destination = -1, length = -1;
  std::string checksums;  // the status of each checksum, comma-separated
};

std::vector<Decoded> Decode(const std::string& path) {
  // The native payload is no BACnet: only the MS/TP layer is decoded.
  const std::string cmd = "tshark -n -r '" + path + "' --disable-protocol bacnet -T fields"
                          " -E separator=';' -E occurrence=a -E aggregator=,"
                          " -e mstp.frame_type -e mstp.src -e mstp.dst -e mstp.len"
                          " -e mstp.checksum.status 2>/dev/null";
  std::vector<Decoded> frames;
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return frames;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    Decoded d;
    char checksums[256] = {};
    if (std::sscanf(line, "%d;%d;%d;%d;%255s", &d.type, &d.source, &d.destination, &d.length,
                    checksums) >= 4)
      d.checksums = checksums;
    frames.push_back(d);
  }
  pclose(out);
  return frames;
}

bool TsharkMissing() { return std::system("command -v tshark >/dev/null 2>&1") != 0; }

// Every frame decodes as MS/TP with good checksums: the header's, and the
// data's where it has data.
void ExpectChecksumsGood(const std::vector<Decoded>& frames) {
  for (const Decoded& f : frames) {
    ASSERT_GE(f.type, 0) << "not decoded as MS/TP";
    EXPECT_EQ(f.checksums, f.length > 0 ? "1,1" : "1")
        << "type " << f.type << " from " << f.source << " to " << f.destination;
  }
}

// The devices that answered our station, each after a request to it.
std::set<int> AnsweringDevices(const std::vector<Decoded>& frames) {
  int station = -1;
  std::set<int> asked, answered;
  for (const Decoded& f : frames) {
    if (f.type == 5 && f.source <= 3) {
      EXPECT_TRUE(station == -1 || station == f.source) << "requests from two stations";
      station = f.source;
      asked.insert(f.destination);
    }
    if (f.type == 6 && f.destination == station && asked.count(f.source) == 1)
      answered.insert(f.source);
  }
  return answered;
}

const char kBus[] =
    "device address=17 product=20 version=2.00.10 serial=117 model=QRF-TC-2000 name=Dryer\n"
    "device address=19 product=20 version=2.00.13 serial=119 model=QRF-TC-2000 name=Kiln\n";
const char kSecondBus[] =
    "device address=16 product=20 version=2.00.13 serial=216 model=QRF-TC-2000 name=Press\n";

class CaptureRun : public UpgradeRun {
 protected:
  std::string BusCapture() const { return dir_ + "/bus.pcap"; }
};

TEST_F(CaptureRun, ListWritesOurRequestsAndTheRepliesAsTheyWereOnTheWire) {
  if (TsharkMissing()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(StartBus(kBus, {"--pcap", BusCapture()}));
  const std::string path = dir_ + "/run.pcap";
  ASSERT_TRUE(StartProgram({"--list", "--port=" + bus_.link(), "--capture=" + path}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  FinalState();

  const Capture ours = ReadCapture(path);
  ASSERT_TRUE(ours.mstp) << "a pcap file of link type 165";
  EXPECT_TRUE(ours.whole);
  const std::vector<Decoded> frames = Decode(path);
  ASSERT_EQ(frames.size(), ours.frames.size());
  ExpectChecksumsGood(frames);
  EXPECT_EQ(AnsweringDevices(frames), (std::set<int>{17, 19}));
  // What we received is, octet for octet, what the devices sent.
  const Capture wire = ReadCapture(BusCapture());
  const std::set<Bytes> sent(wire.frames.begin(), wire.frames.end());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].source > 3) {
      EXPECT_EQ(sent.count(ours.frames[i]), 1u) << "frame " << i;
    }
  }
}

TEST_F(CaptureRun, EachPortWritesItsOwnFile) {
  if (TsharkMissing()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(StartBus(kBus));
  servicetest::BusSim second;
  const std::string scenario = dir_ + "/second.scn";
  std::ofstream(scenario) << kSecondBus;
  ASSERT_TRUE(second.Start({"--fast", "--scenario", scenario}));
  // The first port given writes to the file named, whichever opens first;
  // the second beside it, named by its name as given ("bus0", as the first's
  // is, so with its number).
  ASSERT_TRUE(StartProgram({"--list", "--port=" + bus_.link(), "--port=" + second.link(),
                            "--capture=" + dir_ + "/run.pcap"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(120000)), 0) << term_.Output();
  second.Stop();

  std::vector<std::string> files = Files(".pcap");
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files, (std::vector<std::string>{"run-bus0-2.pcap", "run.pcap"}));
  const std::vector<Decoded> one = Decode(dir_ + "/run.pcap");
  const std::vector<Decoded> two = Decode(dir_ + "/run-bus0-2.pcap");
  ExpectChecksumsGood(one);
  ExpectChecksumsGood(two);
  EXPECT_EQ(AnsweringDevices(one), (std::set<int>{17, 19}));
  EXPECT_EQ(AnsweringDevices(two), (std::set<int>{16}));
}

TEST_F(CaptureRun, InterruptedRunKeepsWhatWentByBeforeItsLastRequests) {
  if (TsharkMissing()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(StartBus(kBus, {"--pcap", BusCapture()}));
  const std::string path = dir_ + "/run.pcap";
  ASSERT_TRUE(StartProgram({"--list", "--port=" + bus_.link(), "--capture=" + path}));
  // The scan asks 4..32 in turn. Once it asks 21, the replies of 17 lie two
  // unanswered requests (18 and 20) back, and the link has written them at
  // the end of one of those waits.
  auto askedBeyond = [&](int address) {
    for (const Bytes& f : ReadCapture(BusCapture()).frames)
      if (f.size() > 5 && f[2] == 5 && f[3] >= address && f[4] <= 3) return true;
    return false;
  };
  for (int i = 0; i < 600 && !askedBeyond(21); ++i) term_.WaitFor("\x01", 100);
  ASSERT_TRUE(askedBeyond(21)) << term_.Output();
  kill(term_.pid(), SIGINT);
  EXPECT_EQ(TermSignal(term_.WaitExit(30000)), SIGINT) << term_.Output();

  const Capture ours = ReadCapture(path);
  ASSERT_TRUE(ours.mstp);
  EXPECT_TRUE(ours.whole) << "every record whole";
  const std::vector<Decoded> frames = Decode(path);
  ExpectChecksumsGood(frames);
  EXPECT_EQ(AnsweringDevices(frames).count(17), 1u);
}

TEST_F(CaptureRun, AFileThatCannotBeWrittenIsABadOption) {
  ASSERT_TRUE(StartProgram({"--list", "--capture=" + dir_ + "/no/such/folder/run.pcap"}));
  EXPECT_EQ(ExitCode(term_.WaitExit(30000)), 2) << term_.Output();
  EXPECT_NE(term_.Output().find("capture"), std::string::npos) << term_.Output();
}

TEST(CapturePath, PortPartBeforeTheExtension) {
  struct Case {
    const char* base;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"run.pcap", "/dev/ttyUSB1", "run-ttyUSB1.pcap"},
      {"/tmp/a.b/run.pcap", "/dev/pts/7", "/tmp/a.b/run-7.pcap"},
      {"/tmp/a.b/run", "/dev/pts/7", "/tmp/a.b/run-7"},
      {"run.x.pcap", "COM3", "run.x-COM3.pcap"},
      {".pcap", "COM3", ".pcap-COM3"},
      {"C:\\logs\\run.pcap", "\\\\.\\COM12", "C:\\logs\\run-COM12.pcap"},
      {"run.pcap", "/dev/odd name:1", "run-odd_name_1.pcap"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_TRUE(tarbus::CapturePathFor(c.base, c.port, out, sizeof out)) << c.base;
    EXPECT_STREQ(out, c.path) << c.base << " " << c.port;
  }
  char small[16];
  EXPECT_FALSE(tarbus::CapturePathFor("run.pcap", "/dev/ttyUSB1", small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(tarbus::CapturePathFor("run.pcap", "/dev/ttyUSB", small, sizeof small));
}

TEST(PcapFormat, HeadersAsAViewerReadsThem) {
  uint8_t file[pcap::kFileHeaderSize];
  pcap::EncodeFileHeader(pcap::kLinkTypeMstp, file);
  uint32_t magic, snap, link;
  uint16_t major, minor;
  std::memcpy(&magic, file, 4);
  std::memcpy(&major, file + 4, 2);
  std::memcpy(&minor, file + 6, 2);
  std::memcpy(&snap, file + 16, 4);
  std::memcpy(&link, file + 20, 4);
  EXPECT_EQ(magic, 0xA1B2C3D4u);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 4);
  EXPECT_GE(snap, 511u) << "the longest MS/TP frame";
  EXPECT_EQ(link, 165u);

  uint8_t record[pcap::kRecordHeaderSize];
  pcap::EncodeRecordHeader(1700000000123456789LL, 8, record);
  uint32_t fields[4];
  std::memcpy(fields, record, sizeof fields);
  EXPECT_EQ(fields[0], 1700000000u);
  EXPECT_EQ(fields[1], 123456u) << "microseconds";
  EXPECT_EQ(fields[2], 8u);
  EXPECT_EQ(fields[3], 8u);
}

}  // namespace
