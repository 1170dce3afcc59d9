// The boot loader of bussim's devices: entry, erase, chunk writes, exit
// into the new firmware only with the expected image, and its faults.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

// Chunk addresses are this base plus the offset into the image, so the first chunk goes to 0x2000
// and the third to 0x2100; Begin passes the same base to bussim with --image-base.
constexpr uint32_t kBase = 0x2000;
// The loader entry request, service 0xEA followed by four code octets. The same frame with its
// last octet changed is refused, as the WrongEntryCode test shows.
const Bytes kEntry = {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x47};

// The bytes come from a linear congruential generator that always starts at 12345, so a given n
// always yields the same image. The file written for bussim and the chunks sent later therefore
// agree without passing the bytes around.
Bytes Image(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& o : b) {
    x = x * 1103515245u + 12345u;
    o = uint8_t(x >> 16);
  }
  return b;
}

// Builds service 0xED: the address in four octets, most significant first (0x2080 gives 00 00 20
// 80), then a zero octet, the length n and n data octets. n must fit in one octet, and from + n
// must not exceed data.size().
Bytes Chunk(uint32_t addr, const Bytes& data, size_t from, size_t n) {
  Bytes req = {0x01, 0xED, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), 0,
               uint8_t(n)};
  for (size_t i = 0; i < n; ++i) req.push_back(data[from + i]);
  return req;
}

// Restarts that device 0 has begun, by bussim's own count.
int Reboots(BusSim& sim) { return std::atoi(Field(DeviceObject(sim.State(), 0), "reboots").c_str()); }

// Waits until device 0 has begun a restart after the first `rebootsBefore`
// and come back from it. The restart's time is bussim's own; a stall of the
// machine stretches it for the test as it likes, so the test waits for the
// end rather than for the time.
bool BackFromRestart(BusSim& sim, int rebootsBefore) {
  // Polls for up to 2000 rounds of 5 ms. Both conditions are needed: the count alone would return
  // while the device is still rebooting, and the mode alone would return before the restart has
  // begun.
  for (int i = 0; i < 2000; ++i) {
    std::string d = DeviceObject(sim.State(), 0);
    if (std::atoi(Field(d, "reboots").c_str()) > rebootsBefore && Field(d, "mode") != "\"rebooting\"") return true;
    usleep(5000);
  }
  return false;
}

// Milliseconds on the monotonic clock. For example, 1 s and -500000000 ns apart gives 1000 - 500 =
// 500 ms, so a borrow in the nanoseconds needs no special case.
double SinceMs(const timespec& a) {
  timespec b;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

// Reads the address echoed in octets 2 to 5, most significant first. A reply shorter than 6 octets
// yields 0xFFFFFFFF, so a short ack fails the comparison instead of being read past its end.
uint32_t AckAddress(const Bytes& r) {
  return r.size() < 6 ? 0xFFFFFFFF : (uint32_t(r[2]) << 24) | (r[3] << 16) | (r[4] << 8) | r[5];
}

// Tests that need one device for the whole test use the member sim. Tests that loop over cases
// build their own BusSim per case, so that each case starts from fresh device state.
class Loader : public ::testing::Test {
 protected:
  // Starts a device at 17 (or as given) with image bytes of `size`.
  void Begin(const std::string& extra, size_t size = 1000, uint8_t product = 20) {
    // Kept as a member so that SendAll and the tests send exactly the bytes written to fw.bin.
    image = Image(size);
    std::string path = WriteFile(sim.dir(), "fw.bin", image);
    // `extra` is appended as it stands, so it must begin with a comma, as in ",loader-pings=2".
    std::string dev = "address=17,product=" + std::to_string(product) +
                      ",version=2.00.10,model=QRF-TC-2000,serial=9,reboot-ms=100" + extra;
    ASSERT_TRUE(sim.Start({"--fast", "--image", path, "--image-base", "0x2000", "--add-device", dev}));
  }
  // Returns the reply's data, or an empty vector when nothing came back; the missing reply is
  // recorded as a failure, but the test goes on.
  Bytes Reply(uint8_t at, const Bytes& req) {
    auto f = sim.Request(at, req);
    EXPECT_TRUE(f.has_value()) << "no reply at " << int(at) << " to service " << std::hex << int(req[1]);
    return f ? f->data : Bytes{};
  }
  // EA, then the loader at its boot address; EB; EC; EE.
  void EnterAndPrepare(uint8_t boot = 16) {
    // Counted before the entry request, so BackFromRestart waits for this restart and not for an
    // earlier one.
    const int reboots = Reboots(sim);
    // Written without waiting for an answer, because the device restarts on this request.
    sim.Write(Frame(6, 17, 3, kEntry));
    EXPECT_FALSE(sim.Request(17, Ping(), 50).has_value()) << "rebooting devices are silent";
    ASSERT_TRUE(BackFromRestart(sim, reboots));
    // A loader answers a ping with 0xCC in octet 3; the application answers with another value,
    // which the tests check with EXPECT_NE.
    Bytes ping = Reply(boot, Ping());
    ASSERT_GE(ping.size(), 4u);
    EXPECT_EQ(ping[3], 0xCC);
    Bytes info = Reply(boot, {0x01, 0xEB});
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[1], 0xEB);
    EXPECT_EQ(std::string(info.begin() + 3, info.end()), "QRF-TC-XXXX");
    EXPECT_EQ(Reply(boot, {0x01, 0xEC})[1], 0xEC);
    // Once EE has been answered with 0xED the loader takes chunks. The EeAnsweredOtherwise test
    // shows chunks refused while EE is still answered with 0xEC.
    EXPECT_EQ(Reply(boot, {0x01, 0xEE})[1], 0xED);
  }
  // Sends every chunk of `data`; returns the replies.
  std::vector<Bytes> SendAll(uint8_t boot, const Bytes& data) {
    std::vector<Bytes> replies;
    // Steps of 128 octets, with a shorter last chunk. A 1000-octet image gives seven full chunks
    // and one of 104 octets starting at 896, so eight replies.
    for (size_t at = 0; at < data.size(); at += 128) {
      size_t n = std::min<size_t>(128, data.size() - at);
      replies.push_back(Reply(boot, Chunk(kBase + uint32_t(at), data, at, n)));
    }
    return replies;
  }
  void Exit(uint8_t boot = 16) {
    // Counted before EF for the same reason as in EnterAndPrepare.
    const int reboots = Reboots(sim);
    EXPECT_EQ(Reply(boot, {0x01, 0xEF})[1], 0xEF);
    EXPECT_TRUE(BackFromRestart(sim, reboots));
  }
  std::string Device0() { return DeviceObject(sim.State(), 0); }
  BusSim sim;
  Bytes image;
};

}  // namespace

TEST_F(Loader, TheExpectedImageBringsTheNewFirmwareBack) {
  Begin("");
  EnterAndPrepare();
  auto replies = SendAll(16, image);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_GE(replies[i].size(), 6u);
    EXPECT_EQ(replies[i][1], 0xED);
    // Each ack must carry its own chunk's address; for example reply 2 must carry 0x2000 + 256 =
    // 0x2100.
    EXPECT_EQ(AckAddress(replies[i]), kBase + 128 * i) << "the ack names its chunk";
  }
  Exit();
  // After the exit the loader's address no longer answers; the device is back at 17.
  EXPECT_FALSE(sim.Request(16, Ping(), 50).has_value());
  Bytes ping = Reply(17, Ping());
  ASSERT_GE(ping.size(), 4u);
  EXPECT_NE(ping[3], 0xCC);
  Bytes build = Reply(17, ReadMember(1, 5, 1));
  // The value octets after the sixth end in 13, as the version 2.00.13 checked below does, while
  // the device started at 2.00.10.
  EXPECT_EQ(Bytes(build.begin() + 6, build.end()), (Bytes{3, 0, 13}));
  std::string d = Device0();
  EXPECT_EQ(Field(d, "mode"), "\"application\"");
  EXPECT_EQ(Field(d, "version"), "\"2.00.13\"");
  EXPECT_EQ(Field(d, "flash_matches_image"), "true");
  EXPECT_EQ(Field(d, "upgrades"), "1");
  EXPECT_EQ(Field(d, "chunks"), std::to_string(replies.size()));
}

TEST_F(Loader, AnyOtherFlashKeepsTheDeviceInItsLoader) {
  struct { const char* what; int wrongByte; size_t chunks; } cases[] = {
      {"one byte differs", 700, 8},
      {"last chunk missing", -1, 7},
  };
  // A fresh bussim per case, so that failed_exits and the flash contents of one case do not carry
  // into the next.
  for (const auto& c : cases) {
    BusSim one;
    image = Image(1000);
    std::string path = WriteFile(one.dir(), "fw.bin", image);
    ASSERT_TRUE(one.Start({"--fast", "--image", path, "--add-device", "address=17,reboot-ms=50"}));
    one.Write(Frame(6, 17, 3, kEntry));
    ASSERT_TRUE(BackFromRestart(one, 0));
    ASSERT_TRUE(one.Request(16, {0x01, 0xEC}).has_value());
    ASSERT_TRUE(one.Request(16, {0x01, 0xEE}).has_value());
    Bytes data = image;
    // Flips one bit at offset 700, which lies in the sixth chunk (700 / 128 = 5).
    if (c.wrongByte >= 0) data[size_t(c.wrongByte)] ^= 1;
    // Seven chunks cover offsets 0 to 895, so the last 104 octets are never written.
    for (size_t i = 0; i < c.chunks; ++i) {
      size_t n = std::min<size_t>(128, data.size() - i * 128);
      ASSERT_TRUE(one.Request(16, Chunk(kBase + uint32_t(i * 128), data, i * 128, n)).has_value());
    }
    ASSERT_TRUE(one.Request(16, {0x01, 0xEF}).has_value());
    // The entry was restart 1, so this waits for the second restart, the one caused by EF.
    ASSERT_TRUE(BackFromRestart(one, 1)) << c.what;
    auto ping = one.Request(16, Ping());
    ASSERT_TRUE(ping.has_value()) << c.what;
    EXPECT_EQ(ping->data[3], 0xCC) << c.what;
    EXPECT_FALSE(one.Request(17, Ping(), 50).has_value()) << c.what;
    std::string d = DeviceObject(one.State(), 0);
    EXPECT_EQ(Field(d, "mode"), "\"loader\"") << c.what;
    EXPECT_EQ(Field(d, "flash_matches_image"), "false") << c.what;
    EXPECT_EQ(Field(d, "failed_exits"), "1") << c.what;
  }
}

// Product 25's loader answers at 32 instead of 16. A 200-octet image is two chunks, of 128 and 72
// octets.
TEST_F(Loader, Product25BootsAtAddress32) {
  Begin("", 200, 25);
  EnterAndPrepare(32);
  EXPECT_FALSE(sim.Request(16, Ping(), 50).has_value());
  SendAll(32, image);
  Exit(32);
  EXPECT_TRUE(sim.Request(17, Ping()).has_value());
}

TEST_F(Loader, WrongEntryCodeAndLoaderServicesWhileRunningAreRefused) {
  Begin("");
  // In the application, a wrong entry code and the loader services are all refused; a refusal code
  // is 0x80 or more.
  EXPECT_GE(Reply(17, {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x48})[1], 0x80);
  EXPECT_GE(Reply(17, {0x01, 0xEC})[1], 0x80);
  EXPECT_GE(Reply(17, {0x01, 0xEB})[1], 0x80);
  EXPECT_NE(Reply(17, Ping())[3], 0xCC);
  // In the loader, chunks before EE, bad lengths and application services are refused.
  sim.Write(Frame(6, 17, 3, kEntry));
  ASSERT_TRUE(BackFromRestart(sim, 0));
  EXPECT_NE(Reply(16, {0x01, 0xEC})[1], 0xED);
  EXPECT_NE(Reply(16, Chunk(kBase, image, 0, 128))[1], 0xED) << "not ready before EE";
  EXPECT_EQ(Reply(16, {0x01, 0xEE})[1], 0xED);
  Bytes bad = Chunk(kBase, image, 0, 128);
  // The length octet says 200 but only 128 data octets follow, so the chunk is refused.
  bad[7] = 200;
  EXPECT_NE(Reply(16, bad)[1], 0xED);
  EXPECT_GE(Reply(16, ReadMember(1, 9, 1))[1], 0x80);
  // A chunk request cut off after two address octets is refused as malformed.
  EXPECT_GE(Reply(16, {0x01, 0xED, 0, 0})[1], 0x80);
}

TEST_F(Loader, ChunkFaults) {
  // `at` is the zero-based chunk on which the fault shows, while the counts in the fault settings
  // are one-based: chunk-error=3 shows on index 2 and ack-ahead=2 on index 1. ackDelta is how far
  // the ack's address lies from the chunk's own address.
  struct { const char* fault; size_t at; int expectCode; int64_t ackDelta; } cases[] = {
      {"chunk-error=3", 2, 0x8A, 0},
      {"ack-ahead=2", 1, 0xED, 128},
      {"ack-repeat=3", 2, 0xED, -128},
  };
  for (const auto& c : cases) {
    BusSim one;
    image = Image(1000);
    std::string path = WriteFile(one.dir(), "fw.bin", image);
    ASSERT_TRUE(one.Start({"--fast", "--image", path, "--add-device", std::string("address=17,reboot-ms=20,") + c.fault}));
    one.Write(Frame(6, 17, 3, kEntry));
    ASSERT_TRUE(BackFromRestart(one, 0)) << c.fault;
    ASSERT_TRUE(one.Request(16, {0x01, 0xEC}).has_value());
    ASSERT_TRUE(one.Request(16, {0x01, 0xEE}).has_value());
    // Five chunks, enough to see the faulty chunk and at least two after it.
    for (size_t i = 0; i < 5; ++i) {
      auto r = one.Request(16, Chunk(kBase + uint32_t(i * 128), image, i * 128, 128));
      ASSERT_TRUE(r.has_value()) << c.fault;
      uint32_t addr = kBase + uint32_t(i * 128);
      if (i == c.at) {
        EXPECT_EQ(r->data[1], c.expectCode) << c.fault;
        if (c.expectCode == 0xED) {
          // For example, ack-ahead at index 1 acks 0x2080 + 128 = 0x2100, and ack-repeat at index
          // 2 acks 0x2100 - 128 = 0x2080, the previous chunk.
          EXPECT_EQ(AckAddress(r->data), uint32_t(int64_t(addr) + c.ackDelta)) << c.fault;
        }
      } else if (c.expectCode == 0x8A && i > c.at) {
        EXPECT_EQ(r->data[1], 0x8A) << "a programming error stops the loader";
      } else {
        EXPECT_EQ(r->data[1], 0xED) << c.fault << " chunk " << i;
        EXPECT_EQ(AckAddress(r->data), addr) << c.fault << " chunk " << i;
      }
    }
  }
}

TEST_F(Loader, UpgradeFaultsResetSettingsAndLoseTheIdentity) {
  Begin(",settings-reset,identity-lost");
  std::string before = Field(Device0(), "settings_digest");
  // Read before the upgrade so that the reset setting can be compared with it afterwards.
  Bytes setpoint = Reply(17, ReadMember(3, 1, 1));
  EnterAndPrepare();
  SendAll(16, image);
  Exit();
  EXPECT_FALSE(sim.Request(17, Ping(), 50).has_value()) << "the address was reset as well";
  // At the factory address until the address is written back (user address 2).
  EXPECT_EQ(Reply(16, {0x01, 0x04, 17, 1, 1, 1, 2})[1], 0x04);
  // Back at 17, the model text between octet 8 and the final octet shows that the identity was
  // lost.
  Bytes model = Reply(17, ReadMember(1, 9, 1));
  std::string text(model.begin() + 8, model.end() - 1);
  EXPECT_EQ(text, "XXXXXXXXXXX");
  Bytes after = Reply(17, ReadMember(3, 1, 1));
  EXPECT_NE(after, setpoint);
  // After the reset the setting holds the default 200, not its earlier value.
  EXPECT_EQ(Bytes(after.begin() + 6, after.end()), (Bytes{3, 0, 200})) << "the default";
  EXPECT_NE(Field(Device0(), "settings_digest"), before);
  // Writing the old value back restores the digest.
  Reply(17, {0x01, 0x04, 3, 1, 1, 3, 0, 215});
  Reply(17, {0x01, 0x04, 3, 2, 1, 4, 0xFF, 0xFB});
  Reply(17, {0x01, 0x04, 3, 1, 2, 3, 0, 180});
  Bytes name = {0x01, 0x04, 4, 1, 1, 9, 7};
  for (char ch : std::string("Zone 2")) name.push_back(uint8_t(ch));
  name.push_back(0);
  Reply(17, name);
  Reply(17, {0x01, 0x04, 4, 2, 1, 7, 1, 2});
  Reply(17, {0x01, 0x04, 4, 3, 1, 6, 0, 0, 0x0E, 0x10});
  EXPECT_EQ(Field(Device0(), "settings_digest"), before);
}

// Silent while it restarts: asked again and again, the loader answers at its
// boot address no sooner than 400 ms after the entry request went out.
TEST_F(Loader, RebootTakesItsTime) {
  image = Image(100);
  // No image is given; this test only times the restart, with reboot-ms=400.
  ASSERT_TRUE(sim.Start({"--fast", "--add-device", "address=17,reboot-ms=400"}));
  timespec a;
  clock_gettime(CLOCK_MONOTONIC, &a);
  sim.Write(Frame(6, 17, 3, kEntry));
  std::optional<RxFrame> ping;
  // Each ping waits up to 100 ms, and the loop stops at the first answer, so the measured time
  // ends at that answer.
  for (int i = 0; i < 100 && !ping; ++i) ping = sim.Request(16, Ping(), 100);
  const double ms = SinceMs(a);
  ASSERT_TRUE(ping.has_value()) << "the loader never answered";
  EXPECT_EQ(ping->data[3], 0xCC);
  // Measured from before the entry request was written, so a stall of the test machine can only
  // lengthen the time, never shorten it.
  EXPECT_GE(ms, 400) << "answered before its restart was over";
}

// ---- the faults that the upgrade's recovery paths exist for ----------------

TEST_F(Loader, ModbusAfterTheUpgradeAnswersOnlyTheModbusSwitchAt9600) {
  Begin(",modbus-after-upgrade");
  EnterAndPrepare();
  SendAll(16, image);
  Exit();
  EXPECT_FALSE(sim.Request(17, Ping(), 80).has_value()) << "silent on the native bus";
  EXPECT_FALSE(sim.Request(16, Ping(), 80).has_value()) << "not in its loader either";
  EXPECT_EQ(Field(Device0(), "mode"), "\"modbus\"");
  // Write Single Register 0x09BC (2492) with the value 0x0506 (1286), followed by its Modbus CRC.
  Bytes sw = {0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0};
  sim.Write(sw);
  // No echo while the line runs at its default 38400 baud.
  EXPECT_TRUE(sim.ReadReply(30, 150).empty()) << "not heard at 38400";
  ASSERT_TRUE(sim.SetLine(9600));
  sim.Write(sw);
  EXPECT_EQ(sim.ReadReply(30, BusSim::kAnswerWithinMs), sw);
  ASSERT_TRUE(sim.SetLine(38400));
  Bytes ping = Reply(17, Ping());
  ASSERT_GE(ping.size(), 4u);
  EXPECT_NE(ping[3], 0xCC);
  std::string d = Device0();
  EXPECT_EQ(Field(d, "version"), "\"2.00.13\"");
  EXPECT_EQ(Field(d, "flash_matches_image"), "true");
}

TEST_F(Loader, SilentFromAChunkForItsTimeThenBackWithItsLoaderState) {
  Begin(",silent-at-chunk=3,silent-ms=400");
  EnterAndPrepare();
  // Chunks 1 and 2 are acked normally; the silence starts with chunk 3, whose offset is 256.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(Reply(16, Chunk(kBase + uint32_t(i * 128), image, i * 128, 128))[1], 0xED);
  timespec a;
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_FALSE(sim.Request(16, Chunk(kBase + 256, image, 256, 128), 100).has_value()) << "chunk 3";
  // Asked again and again, it answers no sooner than 400 ms after chunk 3.
  std::optional<RxFrame> ping;
  int unanswered = 0;
  // Counts the pings that went unanswered, which bounds the silenced count checked at the end.
  for (; unanswered < 100 && !(ping = sim.Request(16, Ping(), 100)); ++unanswered) {
  }
  const double ms = SinceMs(a);
  ASSERT_TRUE(ping.has_value()) << "silent for good";
  EXPECT_GE(ms, 400) << "back before its time";
  // Back, still ready for chunks: the rest of the image makes a good upgrade.
  std::vector<Bytes> replies;
  // Resumes at offset 256, so chunk 3 is sent again after the silence.
  for (size_t at = 256; at < image.size(); at += 128) {
    size_t n = std::min<size_t>(128, image.size() - at);
    replies.push_back(Reply(16, Chunk(kBase + uint32_t(at), image, at, n)));
  }
  for (const Bytes& r : replies) EXPECT_EQ(r[1], 0xED);
  Exit();
  std::string d = Device0();
  EXPECT_EQ(Field(d, "mode"), "\"application\"");
  EXPECT_EQ(Field(d, "flash_matches_image"), "true");
  // Chunk 3 and the pings in the silence (a ping answered after the test
  // stopped waiting for it is no silence).
  const int silenced = std::atoi(Field(d, "silenced").c_str());
  EXPECT_GE(silenced, 1);
  EXPECT_LE(silenced, 1 + unanswered);
}

TEST_F(Loader, LoaderAnswersKPingsAfterEfThenTheNextEfStartsTheFirmware) {
  Begin(",loader-pings=2");
  EnterAndPrepare();
  SendAll(16, image);
  // With loader-pings=2 the first EF is answered but leaves the device in its loader.
  EXPECT_EQ(Reply(16, {0x01, 0xEF})[1], 0xEF);  // it stays in the loader for the pings
  for (int i = 0; i < 2; ++i) {
    Bytes ping = Reply(16, Ping());
    ASSERT_GE(ping.size(), 4u);
    EXPECT_EQ(ping[3], 0xCC) << "ping " << i;
  }
  EXPECT_FALSE(sim.Request(17, Ping(), 80).has_value());
  // The second EF starts the firmware and causes the restart that Exit waits for.
  Exit();
  Bytes ping = Reply(17, Ping());
  ASSERT_GE(ping.size(), 4u);
  EXPECT_NE(ping[3], 0xCC);
  EXPECT_EQ(Field(Device0(), "loader_pings"), "2");
}

TEST_F(Loader, PingsUnansweredAfterTheUpgradeOthersAnswered) {
  Begin(",silent-pings=3");
  // Before the upgrade pings are answered; the silent-pings fault applies only afterwards.
  EXPECT_TRUE(sim.Request(17, Ping()).has_value()) << "only after the upgrade";
  EnterAndPrepare();
  SendAll(16, image);
  Exit();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(sim.Request(17, Ping(), 80).has_value()) << "ping " << i;
    // Only pings are dropped; other services are answered, and the three dropped pings are counted
    // as unanswered.
    EXPECT_TRUE(sim.Request(17, ReadMember(1, 9, 1)).has_value());
  }
  EXPECT_TRUE(sim.Request(17, Ping()).has_value());
  EXPECT_EQ(Field(Device0(), "pings_unanswered"), "3");
}

TEST_F(Loader, FinalWriteRefusedKTimes) {
  Begin(",final-refused=2");
  const Bytes final = {0x01, 0x04, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F};
  // 0x84 is the write service with 0x80 added, which marks the refusal.
  EXPECT_EQ(Reply(17, final)[1], 0x84);
  // A different write in between is accepted and does not use up one of the two refusals.
  EXPECT_EQ(Reply(17, {0x01, 0x04, 3, 1, 1, 3, 0, 100})[1], 0x04) << "other writes go through";
  EXPECT_EQ(Reply(17, final)[1], 0x84);
  EXPECT_EQ(Reply(17, final)[1], 0x04);
  Bytes r = Reply(17, ReadMember(1, 13, 1));
  // The value read back is the one the third, accepted final write stored.
  EXPECT_EQ(Bytes(r.begin() + 6, r.end()), (Bytes{7, 1, 0x1F}));
}

TEST_F(Loader, EeAnsweredOtherwiseKTimes) {
  Begin(",ee-other=2");
  sim.Write(Frame(6, 17, 3, kEntry));
  ASSERT_TRUE(BackFromRestart(sim, 0));
  EXPECT_EQ(Reply(16, {0x01, 0xEC})[1], 0xEC);
  // The first two EE requests are answered with 0xEC and leave the loader not ready; the third
  // gets 0xED.
  EXPECT_EQ(Reply(16, {0x01, 0xEE})[1], 0xEC);
  EXPECT_NE(Reply(16, Chunk(kBase, image, 0, 128))[1], 0xED) << "not ready";
  EXPECT_EQ(Reply(16, {0x01, 0xEE})[1], 0xEC);
  EXPECT_EQ(Reply(16, {0x01, 0xEE})[1], 0xED);
  EXPECT_EQ(Reply(16, Chunk(kBase, image, 0, 128))[1], 0xED);
}

// A late EC (the program waits 250 ms) and the erase time of EE. Only the
// first EC comes late: bussim counts the answers it delayed, the late EC and
// the erase, and a second late EC would make them three.
TEST_F(Loader, LateEcAndEraseTime) {
  Begin(",ec-late=1,ec-late-ms=400,erase-ms=300");
  sim.Write(Frame(6, 17, 3, kEntry));
  ASSERT_TRUE(BackFromRestart(sim, 0));
  timespec a;
  clock_gettime(CLOCK_MONOTONIC, &a);
  // The first EC is held for 400 ms, so a 250 ms wait ends without an answer.
  EXPECT_FALSE(sim.Request(16, {0x01, 0xEC}, 250).has_value()) << "not within 250 ms";
  // Keeps listening until the held answer arrives; its arrival time then shows the full delay.
  std::vector<RxFrame> late = sim.ListenUntil([](const std::vector<RxFrame>& f) { return !f.empty(); });
  double ms = SinceMs(a);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].data, (Bytes{0x01, 0xEC}));
  EXPECT_GE(ms, 400);
  EXPECT_EQ(Reply(16, {0x01, 0xEC})[1], 0xEC) << "the second EC";
  EXPECT_EQ(Field(Device0(), "delayed"), "1") << "the second EC came late too";
  clock_gettime(CLOCK_MONOTONIC, &a);
  auto ee = sim.Request(16, {0x01, 0xEE});
  ASSERT_TRUE(ee.has_value());
  EXPECT_EQ(ee->data[1], 0xED);
  // EE answers only after the 300 ms erase time, and the erase counts as the second delayed
  // answer.
  EXPECT_GE(SinceMs(a), 300);
  EXPECT_EQ(Field(Device0(), "delayed"), "2");
}
