// Running links on pseudo-terminals against a scripted peer that speaks
// MS/TP with its own frame builder.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_internal.h"
#include "link/peer_frames.h"
#include "link/tarbus_link.h"
#include "platform/thread.h"
#include "support/pty_pair.h"

namespace {

long NowMs() {
  using namespace std::chrono;
  return static_cast<long>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct UpcallRecord {
  uint8_t code;
  uint8_t source;
  std::vector<uint8_t> data;
  long atMs;
};

// What the delegates saw; written on the link thread, read by the test.
struct Observed {
  std::mutex mutex;
  std::vector<UpcallRecord> upcalls;
  std::atomic<int> tokenCalls{0};
  std::function<uint8_t(const char*, int)> onToken;  // set before the link starts

  std::vector<UpcallRecord> Upcalls() {
    std::lock_guard<std::mutex> hold(mutex);
    return upcalls;
  }
};
Observed* g_observed = nullptr;

uint8_t TokenDelegate(const char* portName) {
  int call = g_observed->tokenCalls.fetch_add(1);
  return g_observed->onToken ? g_observed->onToken(portName, call) : 0;
}

unsigned char UpcallDelegate(const char*, const unsigned char* data, unsigned char source,
                             unsigned short length, unsigned char code) {
  UpcallRecord r{code, source, {}, NowMs()};
  if (data != nullptr) r.data.assign(data, data + length);
  std::lock_guard<std::mutex> hold(g_observed->mutex);
  g_observed->upcalls.push_back(std::move(r));
  return 0;
}

// How late the link thread woke after its deadlines, at worst. When the
// machine starves it (sanitizers, heavy load), the times the peer measures
// say nothing about the link.
std::atomic<uint64_t> g_latestWakeUs{0};
void WatchWake(uint64_t lateUs) {
  if (lateUs > g_latestWakeUs.load()) g_latestWakeUs.store(lateUs);
}
// How long the peer itself was held up between two looks at the line: a
// frame the link sent on time is stamped that much late, and the gap after
// it that much short.
std::atomic<long> g_peerStallMs{0};
bool TimerRanSteadily() {
  bool steady = g_latestWakeUs.load() <= 6000;
  if (!steady)
    std::printf("link thread starved (woke %llu us late): timing not judged\n",
                static_cast<unsigned long long>(g_latestWakeUs.load()));
  if (steady && g_peerStallMs.load() > 5) {
    std::printf("peer held up %ld ms: timing not judged\n", g_peerStallMs.load());
    steady = false;
  }
  return steady;
}

// A station alone on the line makes the token in its own 10 ms slot of
// silence; a link thread held up past the slot rightly waits for its next
// chance, 2177 ms on. On a machine that starves the thread that long there
// is nothing to judge.
bool SteadyEnoughForItsSlot() {
  if (g_latestWakeUs.load() <= 10000) return true;
  std::printf("link thread held up %llu us, past its slot: not judged\n",
              static_cast<unsigned long long>(g_latestWakeUs.load()));
  return false;
}

// The peer's side of a pty: what the link sent, with arrival times.
class Peer {
 public:
  testsupport::PtyPair pty;
  std::vector<uint8_t> rx;
  std::vector<long> times;

  void Send(const std::vector<uint8_t>& octets) { pty.write(octets); }

  // Collects for `ms`; onFrame runs for each new frame and may answer.
  void Collect(int ms, const std::function<void(const peer::ParsedFrame&)>& onFrame = {}) {
    long end = NowMs() + ms;
    size_t seen = peer::ParseFrames(rx, times).size();
    // Short waits, so that a stall of the peer shows between two looks.
    const int kLookMs = 2;
    long lastLook = NowMs();
    auto noteLook = [&](long now) {
      long stall = now - lastLook - kLookMs;
      if (stall > g_peerStallMs.load()) g_peerStallMs.store(stall);
      lastLook = now;
    };
    while (NowMs() < end) {
      pollfd p{pty.masterFd(), POLLIN, 0};
      int wait = static_cast<int>(end - NowMs());
      int ready = poll(&p, 1, wait < 0 ? 0 : (wait < kLookMs ? wait : kLookMs));
      if (ready <= 0) {
        noteLook(NowMs());
        continue;
      }
      uint8_t buffer[512];
      ssize_t n = read(pty.masterFd(), buffer, sizeof buffer);
      long now = NowMs();
      noteLook(now);
      for (ssize_t i = 0; i < n; ++i) {
        rx.push_back(buffer[i]);
        times.push_back(now);
      }
      std::vector<peer::ParsedFrame> frames = peer::ParseFrames(rx, times);
      for (; seen < frames.size(); ++seen)
        if (onFrame) onFrame(frames[seen]);
    }
  }
  std::vector<peer::ParsedFrame> Frames() const { return peer::ParseFrames(rx, times); }
};

LinkConfig Config(const char* portName, int station, int maxMaster = 15) {
  LinkConfig c{};
  c.portName = portName;
  c.baudRate = 38400;
  c.maxMaster = maxMaster;
  c.maxInfoFrames = 3;
  c.stationAddress = station;
  c.tokenObtained = TokenDelegate;
  c.upcall = UpcallDelegate;
  return c;
}

class LinkOnPty : public ::testing::Test {
 protected:
  Observed observed;
  Peer peer;
  std::string port;

  void SetUp() override {
    g_observed = &observed;
    port = peer.pty.slavePath();
    g_latestWakeUs.store(0);
    g_peerStallMs.store(0);
    tarbus::g_linkWakeHook.store(WatchWake);
    // The peer times what arrives: at the link threads' priority, so that a
    // busy machine delays its reads no more than the link's writes.
    platform::ThreadSetPriority(nullptr, platform::PRIORITY_TIME_CRITICAL);
  }
  void TearDown() override {
    TarbusLink_UnInit(port.c_str());
    EXPECT_EQ(tarbus::g_reservedControls, 0);
    tarbus::g_linkWakeHook.store(nullptr);
    platform::ThreadSetPriority(nullptr, platform::PRIORITY_NORMAL);
    g_observed = nullptr;
  }
  // Starts the link; returns a time no later than the moment its node began
  // measuring silence (the link thread does that inside Init).
  long Start(int station, int maxMaster = 15) {
    LinkConfig c = Config(port.c_str(), station, maxMaster);
    long started = NowMs();
    EXPECT_EQ(TarbusLink_Init(&c), 0);
    // The link thread discards pending input as it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return started;
  }
};

TEST_F(LinkOnPty, AloneOnTheLineItPollsInTurnAndBecomesSoleMaster) {
  long t0 = Start(4, 7);
  peer.Collect(1050);
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  if (frames.size() < 7u && !SteadyEnoughForItsSlot()) GTEST_SKIP();
  ASSERT_GE(frames.size(), 7u);
  const bool judgeTiming = TimerRanSteadily();
  // The token is generated in the window [500 + 10 * TS, +10) of silence.
  if (judgeTiming) {
    EXPECT_GE(frames[0].lastOctetMs - t0, 540);
    EXPECT_LT(frames[0].lastOctetMs - t0, 560);
  }
  std::vector<int> polled;
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(frames[i].type, 1);
    polled.push_back(frames[i].destination);
    if (i > 0 && judgeTiming) {
      long gap = frames[i].lastOctetMs - frames[i - 1].lastOctetMs;
      EXPECT_GE(gap, 46);
      EXPECT_LE(gap, 70);
    }
  }
  EXPECT_EQ(polled, (std::vector<int>{5, 6, 7, 0, 1, 2, 3}));
  EXPECT_GT(observed.tokenCalls.load(), 0) << "the sole master uses the token";
}

TEST_F(LinkOnPty, ReplyToPollMakesPeerNextStationTokenRetriedOnceThenPollsOn) {
  Start(4, 15);
  peer.Collect(900, [&](const peer::ParsedFrame& f) {
    if (f.type == 1 && f.destination == 5) peer.Send(peer::Frame(2, 4, 5));
  });
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  if (frames.size() < 4u && !SteadyEnoughForItsSlot()) GTEST_SKIP();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(frames[1].type, 0);
  EXPECT_EQ(frames[1].destination, 5);
  EXPECT_EQ(frames[2].type, 0);
  EXPECT_EQ(frames[2].destination, 5);
  EXPECT_EQ(frames[3].type, 1);
  EXPECT_EQ(frames[3].destination, 6);
  for (int i = 2; i <= 3 && TimerRanSteadily(); ++i) {
    long gap = frames[i].lastOctetMs - frames[i - 1].lastOctetMs;
    EXPECT_GE(gap, 46);
    EXPECT_LE(gap, 75);
  }
}

TEST_F(LinkOnPty, RequestAndReplyThroughTheToken) {
  observed.onToken = [](const char* name, int call) -> uint8_t {
    if (call > 0) return 0;
    const uint8_t request[] = {0x01, 0x03, 0x01, 0x02, 0x03, 0x04};
    return TarbusLink_SendFrame(name, 9, request, sizeof request, 1) == 0;
  };
  Start(4);
  peer.Send(peer::Frame(0, 4, 5));
  peer.Collect(300, [&](const peer::ParsedFrame& f) {
    if (f.type == 5 && f.destination == 9) peer.Send(peer::Frame(6, 4, 9, {0x01, 0x03, 0x42}));
  });
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_EQ(upcalls.size(), 1u);
  EXPECT_EQ(upcalls[0].code, UPCALL_DATA);
  EXPECT_EQ(upcalls[0].source, 9);
  EXPECT_EQ(upcalls[0].data, (std::vector<uint8_t>{0x01, 0x03, 0x42}));
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].data, (std::vector<uint8_t>{0x01, 0x03, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(frames[0].dataCrcOk);
}

TEST_F(LinkOnPty, NoReplyComes250msAfterLastOctetAfterTwoResends) {
  observed.onToken = [](const char* name, int call) -> uint8_t {
    if (call > 0) return 0;
    const uint8_t request[] = {0x01, 0x02};
    TarbusLink_SendFrame(name, 9, request, 2, 1);
    return 1;
  };
  Start(4);
  ASSERT_EQ(TarbusLink_SetMaxRequestResend(port.c_str(), 2), 0);
  peer.Send(peer::Frame(0, 4, 5));
  peer.Collect(1600);  // three waits of 250 ms and the up-call, with room for a busy machine
  std::vector<long> requests;
  for (const auto& f : peer.Frames())
    if (f.type == 5) requests.push_back(f.lastOctetMs);
  ASSERT_EQ(requests.size(), 3u);
  const bool judgeTiming = TimerRanSteadily();
  for (size_t i = 1; i < 3 && judgeTiming; ++i) {
    EXPECT_GE(requests[i] - requests[i - 1], 245);
    EXPECT_LE(requests[i] - requests[i - 1], 290);
  }
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_EQ(upcalls.size(), 1u);
  EXPECT_EQ(upcalls[0].code, UPCALL_NO_REPLY);
  if (judgeTiming) {
    EXPECT_GE(upcalls[0].atMs - requests[2], 245);
    EXPECT_LE(upcalls[0].atMs - requests[2], 290);
  }
}

TEST_F(LinkOnPty, EveryOctetReachesTheReceiveMachineOnceAndInOrder) {
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_EnableImmediateUpcall(port.c_str(), 1);
  std::vector<uint8_t> burst;
  for (int i = 0; i < 3000; ++i) burst.push_back(static_cast<uint8_t>((i * 7919) >> 3));
  peer.Send(burst);
  long end = NowMs() + 5000;
  while (observed.Upcalls().size() < burst.size() && NowMs() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::vector<uint8_t> seen;
  for (const auto& u : observed.Upcalls())
    if (u.data.size() == 1) seen.push_back(u.data[0]);
  EXPECT_EQ(seen, burst);
}

TEST_F(LinkOnPty, ImmediateUpcallThenTheFrame) {
  Start(4);
  TarbusLink_EnableImmediateUpcall(port.c_str(), 1);
  std::vector<uint8_t> f = peer::Frame(6, 4, 7, {0xAA, 0xBB});
  peer.Send(f);
  peer.Collect(100);
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_EQ(upcalls.size(), f.size() + 1);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(upcalls[i].data, std::vector<uint8_t>{f[i]});
  EXPECT_EQ(upcalls.back().data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(LinkOnPty, TokenDropAnswersWithTestRequest) {
  Start(4);
  TarbusLink_TokenDrop(port.c_str(), 7);
  peer.Send(peer::Frame(5, 4, 7, {1, 2}));
  peer.Collect(100);
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 3);
  EXPECT_EQ(frames[0].destination, 7);
  EXPECT_EQ(frames[0].source, 4);
  EXPECT_TRUE(observed.Upcalls().empty());
}

TEST_F(LinkOnPty, ChecksumErrorOnceThenFramingDisabled) {
  observed.onToken = [](const char* name, int call) -> uint8_t {
    const uint8_t data[] = {0x01, 0x02};
    // Back to back: the second must not cut the first short.
    if (call <= 1) TarbusLink_SendFrame(name, 9, data, 2, 0);
    return call < 1;
  };
  Start(4);
  TarbusLink_CheckSumError(port.c_str());
  peer.Send(peer::Frame(0, 4, 5));
  peer.Collect(60);
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].dataCrc, 0xFFFF);
  EXPECT_FALSE(frames[0].dataCrcOk);
  EXPECT_TRUE(frames[1].dataCrcOk) << "the switch clears itself";

  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_DisableMSTPFraming(port.c_str(), 1);
  peer.Collect(60);  // what was on its way before the switches
  peer.rx.clear();
  peer.times.clear();
  // A frame of the node's own without data puts nothing on the wire.
  peer.Send(peer::Frame(1, 4, 9));
  peer.Collect(60);
  EXPECT_TRUE(peer.rx.empty());
}

TEST_F(LinkOnPty, PacketJamStopsReceptionAndEndsByStopFlag) {
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_PacketJam(port.c_str());
  peer.Send(peer::Frame(6, 4, 7, {1}));
  peer.Collect(200);
  int jammed = 0;
  for (uint8_t octet : peer.rx) jammed += octet == 0xFF;
  EXPECT_EQ(jammed, static_cast<int>(peer.rx.size()));
  EXPECT_GE(jammed, 8) << "about one 0xFF every 10 ms";
  EXPECT_LE(jammed, 22);
  EXPECT_TRUE(observed.Upcalls().empty()) << "nothing is received during a jam";
  TarbusLink_StopPacketJam(port.c_str());
  peer.rx.clear();
  peer.Send(peer::Frame(6, 4, 8, {2}));
  peer.Collect(80);
  EXPECT_TRUE(peer.rx.empty()) << "the jam has ended";
  bool received = false;
  for (const auto& u : observed.Upcalls()) received |= u.source == 8;
  EXPECT_TRUE(received) << "reception resumes";

  // UnInit with a jam still running ends it first.
  TarbusLink_PacketJam(port.c_str());
  long before = NowMs();
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
  EXPECT_LT(NowMs() - before, 1000);
  Start(4);
  EXPECT_EQ(TarbusLink_GetAddress(port.c_str()), 4);
}

TEST_F(LinkOnPty, InitChecksIdsAndAlreadyRunning) {
  Start(4);
  EXPECT_EQ(tarbus::FindLinkId(port.c_str()), 255);
  testsupport::PtyPair second;
  LinkConfig c = Config(second.slavePath().c_str(), 5);
  ASSERT_EQ(TarbusLink_Init(&c), 0);
  EXPECT_EQ(tarbus::FindLinkId(second.slavePath().c_str()), 254);

  testing::internal::CaptureStdout();
  c = Config(port.c_str(), 6);
  EXPECT_EQ(TarbusLink_Init(&c), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Tarbus is already running at comm port 255\r\n");
  EXPECT_EQ(TarbusLink_GetAddress(port.c_str()), 4) << "the running link is untouched";

  EXPECT_EQ(TarbusLink_UnInit(second.slavePath().c_str()), 0);
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
  Start(4);
  EXPECT_EQ(tarbus::FindLinkId(port.c_str()), 255) << "ids start again at 255";
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);

  struct Bad {
    int baud, maxMaster, maxInfoFrames, station;
  } bad[] = {{57600, 15, 3, 4}, {38400, 15, 3, 128}, {38400, -1, 3, 4}, {38400, 128, 3, 4},
             {38400, 15, 0, 4}, {38400, 15, 3, -1}};
  for (const Bad& b : bad) {
    c = Config(port.c_str(), b.station, b.maxMaster);
    c.baudRate = b.baud;
    c.maxInfoFrames = b.maxInfoFrames;
    EXPECT_EQ(TarbusLink_Init(&c), 255) << b.baud << " " << b.maxMaster << " " << b.station;
  }
  c = Config(nullptr, 4);
  EXPECT_EQ(TarbusLink_Init(&c), 255);
  EXPECT_EQ(TarbusLink_Init(nullptr), 255);
  EXPECT_EQ(tarbus::g_reservedControls, 0);
}

TEST_F(LinkOnPty, EightLinksNinthFailsNameLengths) {
  std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
  std::vector<std::string> names;
  // A name of exactly 32 characters, as a link to a pty.
  std::string name32 = "/tmp/tarbus_link_name_" + std::to_string(getpid());
  name32.resize(32, 'x');
  unlink(name32.c_str());
  ASSERT_EQ(symlink(port.c_str(), name32.c_str()), 0);
  names.push_back(name32);
  for (int i = 1; i < 9; ++i) {
    ptys.push_back(std::make_unique<testsupport::PtyPair>());
    names.push_back(ptys.back()->slavePath());
  }
  for (int i = 0; i < 8; ++i) {
    LinkConfig c = Config(names[i].c_str(), i);
    EXPECT_EQ(TarbusLink_Init(&c), 0) << names[i];
  }
  LinkConfig c = Config(names[8].c_str(), 9);
  EXPECT_EQ(TarbusLink_Init(&c), 255) << "a ninth link";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TarbusLink_UnInit(names[i].c_str()), 0);
  std::string name33 = name32 + "y";
  unlink(name33.c_str());
  ASSERT_EQ(symlink(port.c_str(), name33.c_str()), 0);
  c = Config(name33.c_str(), 4);
  EXPECT_EQ(TarbusLink_Init(&c), 255) << "33 characters";
  unlink(name32.c_str());
  unlink(name33.c_str());
}

// The reader keeps moving octets into the hand-off while the link thread is
// inside a delegate; the send gate and the discards must see them there.
class HandOffWhileInDelegate : public LinkOnPty {};

TEST_F(HandOffWhileInDelegate, RepeatedTokenInTheHandOffIsQuietAndNotUsedAgain) {
  std::atomic<bool> armed{false};
  std::atomic<int> sendResult{-1};
  observed.onToken = [&](const char* name, int) -> uint8_t {
    if (armed.exchange(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      const uint8_t data[] = {0x01, 0x02};
      sendResult.store(TarbusLink_SendFrame(name, 9, data, sizeof data, 0));
    }
    return 0;
  };
  Start(4);
  // The peer joins as station 5; when it first gets the token it passes it
  // back, and repeats that token while the link's delegate is still busy.
  int phase = 0;
  int callsBefore = 0, callsAtPass = 0;
  size_t firstTestFrame = 0;
  auto onFrame = [&](const peer::ParsedFrame& f) {
    if (f.type == 1 && f.destination == 5) {
      peer.Send(peer::Frame(2, 4, 5));
    } else if (f.type == 0 && f.destination == 5 && phase == 0) {
      phase = 1;
      firstTestFrame = peer.Frames().size();
      callsBefore = observed.tokenCalls.load();
      armed.store(true);
      peer.Send(peer::Frame(0, 4, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      peer.Send(peer::Frame(0, 4, 5));
    } else if (f.type == 0 && f.destination == 5 && phase == 1) {
      phase = 2;
      callsAtPass = observed.tokenCalls.load();
    }
  };
  // A stall of the machine can make the link miss its slot for the token
  // (2177 ms to the next) or the peer miss its answer to the poll (the next
  // poll of 5 comes a round of the addresses later): room for both.
  peer.Collect(1500, onFrame);
  for (int round = 0; round < 6 && phase < 2; ++round) peer.Collect(1000, onFrame);
  ASSERT_EQ(phase, 2);
  EXPECT_EQ(sendResult.load(), 0) << "a repeat of our token is no foreign traffic";
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_GE(frames.size(), firstTestFrame + 2);
  EXPECT_EQ(frames[firstTestFrame].type, 6);
  EXPECT_EQ(frames[firstTestFrame + 1].type, 0) << "the token is passed on, not refused";
  EXPECT_EQ(frames[firstTestFrame + 1].destination, 5);
  EXPECT_EQ(callsAtPass - callsBefore, 1) << "the repeated token is not a second possession";
}

TEST_F(HandOffWhileInDelegate, FrameDuringALateRequestUpcallIsDiscarded) {
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_SetUpcallDelegate(port.c_str(), [](const char* name, const unsigned char* data,
                                                unsigned char source, unsigned short length,
                                                unsigned char code) -> unsigned char {
    UpcallDelegate(name, data, source, length, code);
    if (source == 7) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return 0;
  });
  peer.Send(peer::Frame(5, 4, 7, {0x01}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.Send(peer::Frame(6, 4, 8, {0x02}));
  peer.Collect(200);
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_GE(upcalls.size(), 1u);
  EXPECT_EQ(upcalls[0].source, 7);
  EXPECT_EQ(upcalls.size(), 1u) << "input that came during an up-call over 45 ms is discarded";
}

TEST_F(LinkOnPty, UnInitFromItsOwnDelegateIsRefused) {
  std::atomic<int> result{-1};
  observed.onToken = [&](const char* name, int call) -> uint8_t {
    if (call == 0) result.store(TarbusLink_UnInit(name));
    return 0;
  };
  Start(4);
  peer.Send(peer::Frame(0, 4, 5));
  peer.Collect(100);
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(TarbusLink_GetAddress(port.c_str()), 4) << "the link keeps running";
  peer.rx.clear();
  peer.times.clear();
  peer.Collect(150);
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_FALSE(frames.empty()) << "and goes on with the token it holds";
  for (const auto& f : frames) EXPECT_EQ(f.source, 4);
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
}

// Lookups by name and the setters against another port's UnInit and Init
// reusing the same entries.
TEST_F(LinkOnPty, NameLookupsAndSettersRaceWithCloseAndReuse) {
  testsupport::PtyPair other;
  const std::string a = port;
  const std::string b = other.slavePath();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop.load()) {
      TarbusLink_TokenDrop(a.c_str(), 9);
      TarbusLink_DisableMasterServices(a.c_str(), 1);
      (void)TarbusLink_GetAddress(a.c_str());
    }
  });
  int dirty = 0;
  for (int round = 0; round < 25; ++round) {
    LinkConfig c = Config(a.c_str(), 4);
    ASSERT_EQ(TarbusLink_Init(&c), 0);
    ASSERT_EQ(TarbusLink_UnInit(a.c_str()), 0);
    c = Config(b.c_str(), 5);
    ASSERT_EQ(TarbusLink_Init(&c), 0);
    uint8_t id = tarbus::FindLinkId(b.c_str());
    tarbus::LinkControl* control = tarbus::FindControl(id);
    ASSERT_NE(control, nullptr);
    if (control->tokenDropAddress.load() != 255 || control->masterServicesDisabled.load() != 0)
      ++dirty;
    ASSERT_EQ(TarbusLink_UnInit(b.c_str()), 0);
  }
  stop.store(true);
  setter.join();
  EXPECT_EQ(dirty, 0) << "a setter for a closed port wrote into another port's link";
}

TEST(LinkWithoutInit, OperationsOnAPortWithoutALink) {
  const uint8_t data[] = {1};
  EXPECT_EQ(TarbusLink_SendFrame("/dev/none", 1, data, 1, 1), 1);
  EXPECT_EQ(TarbusLink_SendFrameEx("/dev/none", 1, data, 1, 0, 10), 1);
  EXPECT_EQ(TarbusLink_GetAddress("/dev/none"), 255);
  EXPECT_EQ(TarbusLink_SetMaxRequestResend("/dev/none", 2), 1);
  EXPECT_EQ(TarbusLink_UnInit("/dev/none"), 1);
  EXPECT_EQ(TarbusLink_UnInit(nullptr), 1);
  TarbusLink_EnableImmediateUpcall("/dev/none", 1);
  TarbusLink_SetBaud("/dev/none", 9600);
  TarbusLink_CheckSumError("/dev/none");
  TarbusLink_TokenDrop("/dev/none", 3);
  TarbusLink_DisableMasterServices("/dev/none", 1);
  TarbusLink_DisableMSTPFraming("/dev/none", 1);
  TarbusLink_PacketJam("/dev/none");
  TarbusLink_StopPacketJam("/dev/none");
  TarbusLink_SetUpcallDelegate("/dev/none", nullptr);
  TarbusLink_SetTokenObtainedDelegate("/dev/none", nullptr);
  int major = -1, minor = -1, revision = -1;
  TarbusLink_GetVersion(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, 4);
  TarbusLink_GetVersion(&major, &minor, &revision);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(revision, 5);
}

// A port that fails to open must give back all that Init reserved.
TEST_F(LinkOnPty, FailedInitsGiveBackEverything) {
  for (int i = 0; i < 20; ++i) {
    std::string missing = "/nonexistent/tty" + std::to_string(i);
    LinkConfig c = Config(missing.c_str(), 4);
    EXPECT_EQ(TarbusLink_Init(&c), 255);
    EXPECT_EQ(tarbus::g_reservedControls, 0);
  }
  for (const auto& entry : tarbus::g_linkNames) EXPECT_EQ(entry.linkId.load(), 0);
  // A port held by another opener fails the same way.
  Start(4);
  testsupport::PtyPair other;
  LinkConfig c = Config(other.slavePath().c_str(), 5);
  c.baudRate = 57600;  // fails after the entries were reserved
  EXPECT_EQ(TarbusLink_Init(&c), 255);
  EXPECT_EQ(tarbus::g_reservedControls, 1) << "only the running link is reserved";
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
  c.baudRate = 38400;
  EXPECT_EQ(TarbusLink_Init(&c), 0);
  EXPECT_EQ(tarbus::FindLinkId(other.slavePath().c_str()), 255);
  EXPECT_EQ(TarbusLink_UnInit(other.slavePath().c_str()), 0);
}

TEST_F(LinkOnPty, UnInitWaitsForBothThreadsBeforeReleasing) {
  observed.onToken = [](const char*, int) -> uint8_t { return 0; };
  for (int round = 0; round < 5; ++round) {
    Start(4);
    uint8_t id = tarbus::FindLinkId(port.c_str());
    // Keep the link thread busy with tokens and frames while it is closed.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop.load()) {
        peer.Send(peer::Frame(0, 4, 5));
        peer.Send(peer::Frame(6, 4, 7, {1, 2, 3}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
    int calls = observed.tokenCalls.load();
    size_t upcalls = observed.Upcalls().size();
    EXPECT_EQ(tarbus::FindNode(id), nullptr);
    EXPECT_EQ(tarbus::FindControl(id), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(observed.tokenCalls.load(), calls) << "no delegate after UnInit returned";
    EXPECT_EQ(observed.Upcalls().size(), upcalls);
    stop.store(true);
    feeder.join();
    tcflush(peer.pty.masterFd(), TCIOFLUSH);
  }
  EXPECT_GT(observed.tokenCalls.load(), 0);
}

}  // namespace
