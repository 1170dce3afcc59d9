// Running links on pseudo-terminals against a scripted peer that speaks
// MS/TP with its own frame builder. The tests judge what goes over the line
// and in which order; how long the link waits between its frames is measured
// by bench_link.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Polls `done` every 2 ms until it holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms) {
  const long end = NowMs() + ms;
  while (!done()) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Room for a machine that stalls, far beyond what any step here takes.
constexpr int kPatienceMs = 10000;

struct UpcallRecord {
  uint8_t code;
  uint8_t source;
  std::vector<uint8_t> data;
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
  bool HeardFrom(uint8_t source) {
    for (const auto& u : Upcalls())
      if (u.source == source) return true;
    return false;
  }
};
Observed* g_observed = nullptr;

uint8_t TokenDelegate(const char* portName) {
  int call = g_observed->tokenCalls.fetch_add(1);
  return g_observed->onToken ? g_observed->onToken(portName, call) : 0;
}

unsigned char UpcallDelegate(const char*, const unsigned char* data, unsigned char source,
                             unsigned short length, unsigned char code) {
  UpcallRecord r{code, source, {}};
  if (data != nullptr) r.data.assign(data, data + length);
  std::lock_guard<std::mutex> hold(g_observed->mutex);
  g_observed->upcalls.push_back(std::move(r));
  return 0;
}

// The link thread's timed wake-ups: the first shows that it has started and
// thrown away what was pending on the line.
std::atomic<int> g_linkWakes{0};
void CountWake(uint64_t) { g_linkWakes.fetch_add(1); }

// Octets the reader has handed over that the link thread has not taken yet.
uint32_t PendingInHandOff(const std::string& port) {
  tarbus::LinkPort* p = tarbus::FindPort(tarbus::FindLinkId(port.c_str()));
  if (p == nullptr) return 0;
  return p->ringHead.load(std::memory_order_acquire) - p->ringTail.load(std::memory_order_acquire);
}

// The peer's side of a pty: what the link sent.
class Peer {
 public:
  testsupport::PtyPair pty;
  std::vector<uint8_t> rx;

  void Send(const std::vector<uint8_t>& octets) { pty.write(octets); }

  // Reads until `done` holds (asked after every look at the line) or `ms`
  // have passed; onFrame runs for each new frame and may answer. True when
  // `done` held.
  bool CollectUntil(const std::function<bool()>& done, int ms,
                    const std::function<void(const peer::ParsedFrame&)>& onFrame = {}) {
    const long end = NowMs() + ms;
    size_t seen = Frames().size();
    for (;;) {
      if (done()) return true;
      const long left = end - NowMs();
      if (left <= 0) return false;
      if (ReadSome(static_cast<int>(left < 2 ? left : 2)) > 0 && onFrame) {
        std::vector<peer::ParsedFrame> frames = Frames();
        for (; seen < frames.size(); ++seen) onFrame(frames[seen]);
      }
    }
  }
  // Reads for `ms`: a window in which something must NOT happen.
  void Collect(int ms, const std::function<void(const peer::ParsedFrame&)>& onFrame = {}) {
    CollectUntil([] { return false; }, ms, onFrame);
  }
  // Reads until the line has been quiet for `quietMs` while this reader ran
  // steadily: what the link had on its way is in by then. A pause of the
  // reader itself (a stall of the machine) starts the count again.
  void Drain(int quietMs = 100) {
    long quietFrom = NowMs();
    long lastLook = quietFrom;
    const long end = quietFrom + kPatienceMs;
    for (long now = quietFrom; now - quietFrom < quietMs && now < end;) {
      const ssize_t n = ReadSome(2);
      now = NowMs();
      if (n > 0 || now - lastLook > 10) quietFrom = now;
      lastLook = now;
    }
  }
  std::vector<peer::ParsedFrame> Frames() const { return peer::ParseFrames(rx, {}); }

 private:
  ssize_t ReadSome(int waitMs) {
    pollfd p{pty.masterFd(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return 0;
    uint8_t buffer[512];
    const ssize_t n = read(pty.masterFd(), buffer, sizeof buffer);
    if (n > 0) rx.insert(rx.end(), buffer, buffer + n);
    return n;
  }
};

// Index of the first frame at or after `from` that `match` accepts, or -1.
int Find(const std::vector<peer::ParsedFrame>& frames, size_t from,
         const std::function<bool(const peer::ParsedFrame&)>& match) {
  for (size_t i = from; i < frames.size(); ++i)
    if (match(frames[i])) return static_cast<int>(i);
  return -1;
}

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
    tarbus::g_linkWakeHook.store(CountWake);
    // The peer answers polls within the link's usage time-out: at the link
    // threads' priority, so that a busy machine delays it no more than them.
    platform::ThreadSetPriority(nullptr, platform::PRIORITY_TIME_CRITICAL);
  }
  void TearDown() override {
    TarbusLink_UnInit(port.c_str());
    EXPECT_EQ(tarbus::g_reservedControls, 0);
    tarbus::g_linkWakeHook.store(nullptr);
    platform::ThreadSetPriority(nullptr, platform::PRIORITY_NORMAL);
    g_observed = nullptr;
  }
  // Starts the link and returns once its thread runs: from then on what the
  // peer sends is heard, not thrown away as the link's start-up does.
  void Start(int station, int maxMaster = 15) {
    LinkConfig c = Config(port.c_str(), station, maxMaster);
    const int wakes = g_linkWakes.load();
    ASSERT_EQ(TarbusLink_Init(&c), 0);
    ASSERT_TRUE(WaitFor([&] { return g_linkWakes.load() > wakes; }, kPatienceMs))
        << "the link thread never woke";
  }
};

// Alone on the line the link makes the token after its slot of silence,
// polls the stations after it in turn and, finding none, uses the token
// itself.
TEST_F(LinkOnPty, AloneOnTheLineItPollsInTurnAndBecomesSoleMaster) {
  Start(4, 7);
  ASSERT_TRUE(peer.CollectUntil(
      [&] { return peer.Frames().size() >= 7 && observed.tokenCalls.load() > 0; }, kPatienceMs))
      << peer.Frames().size() << " frames, " << observed.tokenCalls.load() << " token calls";
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  std::vector<int> polled;
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(frames[i].type, 1);
    EXPECT_EQ(frames[i].source, 4);
    polled.push_back(frames[i].destination);
  }
  EXPECT_EQ(polled, (std::vector<int>{5, 6, 7, 0, 1, 2, 3}));
}

// The peer answers the poll for 5 but never uses the token it is then
// given: the link passes it once more and then polls on at 6.
TEST_F(LinkOnPty, ReplyToPollMakesPeerNextStationTokenRetriedOnceThenPollsOn) {
  Start(4, 15);
  bool tokenSeen = false;
  const auto tokenTo5 = [](const peer::ParsedFrame& f) { return f.type == 0 && f.destination == 5; };
  // Answered until the token comes: an answer a stall made late is missed
  // by the link, which polls 5 again on its next round.
  const auto onFrame = [&](const peer::ParsedFrame& f) {
    if (!tokenSeen && f.type == 1 && f.destination == 5) peer.Send(peer::Frame(2, 4, 5));
    tokenSeen = tokenSeen || tokenTo5(f);
  };
  int first = -1;
  ASSERT_TRUE(peer.CollectUntil([&] {
    const std::vector<peer::ParsedFrame> frames = peer.Frames();
    first = Find(frames, 0, tokenTo5);
    return first >= 0 && frames.size() >= static_cast<size_t>(first) + 3;
  }, kPatienceMs, onFrame)) << "the token never reached the peer";
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_GE(first, 1);
  for (int i = 0; i < first; ++i) EXPECT_EQ(frames[i].type, 1) << "only polls before the token";
  EXPECT_EQ(frames[first - 1].destination, 5) << "the token follows the answered poll";
  EXPECT_EQ(frames[first + 1].type, 0) << "the token is passed once more";
  EXPECT_EQ(frames[first + 1].destination, 5);
  EXPECT_EQ(frames[first + 2].type, 1) << "then the next station is polled";
  EXPECT_EQ(frames[first + 2].destination, 6);
}

TEST_F(LinkOnPty, RequestAndReplyThroughTheToken) {
  const std::vector<uint8_t> request = {0x01, 0x03, 0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> answer = {0x01, 0x03, 0x42};
  const auto answered = [&] {
    for (const auto& u : observed.Upcalls())
      if (u.code == UPCALL_DATA) return true;
    return false;
  };
  // The request goes out with the token until it has its answer: a stall of
  // the machine can end a wait before the peer's answer is read, and the
  // next possession asks again.
  observed.onToken = [&](const char* name, int call) -> uint8_t {
    if (call >= 5 || answered()) return 0;
    return TarbusLink_SendFrame(name, 9, request.data(), static_cast<unsigned short>(request.size()), 1) == 0;
  };
  Start(4);
  peer.Send(peer::Frame(0, 4, 5));
  ASSERT_TRUE(peer.CollectUntil(answered, kPatienceMs, [&](const peer::ParsedFrame& f) {
    if (f.type == 5 && f.destination == 9) peer.Send(peer::Frame(6, 4, 9, answer));
  })) << "no answer reached the upper layer";
  size_t requests = 0;
  for (const auto& f : peer.Frames()) {
    if (f.type != 5) continue;
    ++requests;
    EXPECT_EQ(f.destination, 9);
    EXPECT_EQ(f.data, request);
    EXPECT_TRUE(f.dataCrcOk);
  }
  ASSERT_GE(requests, 1u);
  size_t data = 0;
  for (const auto& u : observed.Upcalls()) {
    if (u.code == UPCALL_NO_REPLY) continue;
    ++data;
    EXPECT_EQ(u.code, UPCALL_DATA);
    EXPECT_EQ(u.source, 9);
    EXPECT_EQ(u.data, answer);
  }
  EXPECT_LE(data, requests) << "one up-call for each answer at most";
}

// Nobody answers: the request goes out three times in all, the upper layer
// hears of it once, as no reply, and the master goes on (it looks for the
// station to pass the token to).
TEST_F(LinkOnPty, NoReplyAfterTwoResendsThenTheMasterGoesOn) {
  const std::vector<uint8_t> request = {0x01, 0x02};
  observed.onToken = [&](const char* name, int call) -> uint8_t {
    if (call > 0) return 0;
    TarbusLink_SendFrame(name, 9, request.data(), 2, 1);
    return 1;
  };
  Start(4);
  ASSERT_EQ(TarbusLink_SetMaxRequestResend(port.c_str(), 2), 0);
  peer.Send(peer::Frame(0, 4, 5));
  const auto goesOnAfterRequests = [&] {
    const std::vector<peer::ParsedFrame> frames = peer.Frames();
    int last = -1;
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].type == 5) last = static_cast<int>(i);
    return last >= 0 && Find(frames, last + 1, [](const peer::ParsedFrame& f) {
                          return (f.type == 0 || f.type == 1) && f.source == 4;
                        }) >= 0;
  };
  ASSERT_TRUE(peer.CollectUntil([&] { return !observed.Upcalls().empty() && goesOnAfterRequests(); },
                                kPatienceMs));
  int requests = 0;
  for (const auto& f : peer.Frames()) {
    if (f.type != 5) continue;
    ++requests;
    EXPECT_EQ(f.destination, 9);
    EXPECT_EQ(f.data, request);
  }
  EXPECT_EQ(requests, 3) << "the request and two resends";
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_EQ(upcalls.size(), 1u);
  EXPECT_EQ(upcalls[0].code, UPCALL_NO_REPLY);
}

TEST_F(LinkOnPty, EveryOctetReachesTheReceiveMachineOnceAndInOrder) {
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_EnableImmediateUpcall(port.c_str(), 1);
  std::vector<uint8_t> burst;
  for (int i = 0; i < 3000; ++i) burst.push_back(static_cast<uint8_t>((i * 7919) >> 3));
  peer.Send(burst);
  WaitFor([&] { return observed.Upcalls().size() >= burst.size(); }, kPatienceMs);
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
  peer.CollectUntil([&] { return observed.Upcalls().size() >= f.size() + 1; }, kPatienceMs);
  std::vector<UpcallRecord> upcalls = observed.Upcalls();
  ASSERT_EQ(upcalls.size(), f.size() + 1);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(upcalls[i].data, std::vector<uint8_t>{f[i]});
  EXPECT_EQ(upcalls.back().data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(LinkOnPty, TokenDropAnswersWithTestRequest) {
  Start(4);
  TarbusLink_TokenDrop(port.c_str(), 7);
  peer.Send(peer::Frame(5, 4, 7, {1, 2}));
  peer.CollectUntil([&] { return !peer.Frames().empty(); }, kPatienceMs);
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
  peer.CollectUntil([&] { return peer.Frames().size() >= 2; }, kPatienceMs);
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].dataCrc, 0xFFFF);
  EXPECT_FALSE(frames[0].dataCrcOk);
  EXPECT_TRUE(frames[1].dataCrcOk) << "the switch clears itself";

  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_DisableMSTPFraming(port.c_str(), 1);
  peer.Drain();  // what was on its way before the switches
  peer.rx.clear();
  // A frame of the node's own without data puts nothing on the wire.
  peer.Send(peer::Frame(1, 4, 9));
  peer.Collect(100);
  EXPECT_TRUE(peer.rx.empty());
}

TEST_F(LinkOnPty, PacketJamStopsReceptionAndEndsByStopFlag) {
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  TarbusLink_PacketJam(port.c_str());
  // Once the jam holds the port, what the peer sends is not read.
  tarbus::LinkControl* control = tarbus::FindControl(tarbus::FindLinkId(port.c_str()));
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(WaitFor([&] { return control->jamHoldsPort.load() != 0; }, kPatienceMs));
  peer.Send(peer::Frame(6, 4, 7, {1}));
  ASSERT_TRUE(peer.CollectUntil([&] { return peer.rx.size() >= 3; }, kPatienceMs)) << "no jam on the line";
  int jammed = 0;
  for (uint8_t octet : peer.rx) jammed += octet == 0xFF;
  EXPECT_EQ(jammed, static_cast<int>(peer.rx.size())) << "nothing but 0xFF during a jam";
  EXPECT_TRUE(observed.Upcalls().empty()) << "nothing is received during a jam";
  TarbusLink_StopPacketJam(port.c_str());
  peer.Send(peer::Frame(6, 4, 8, {2}));
  EXPECT_TRUE(peer.CollectUntil([&] { return observed.HeardFrom(8); }, kPatienceMs)) << "reception resumes";
  peer.Drain();
  peer.rx.clear();
  peer.Collect(100);
  EXPECT_TRUE(peer.rx.empty()) << "the jam has ended";

  // UnInit with a jam still running ends it first, instead of waiting for
  // a reader the jam keeps from the port.
  TarbusLink_PacketJam(port.c_str());
  long before = NowMs();
  EXPECT_EQ(TarbusLink_UnInit(port.c_str()), 0);
  EXPECT_LT(NowMs() - before, 3000);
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
  std::atomic<bool> repeatSent{false};
  std::atomic<int> sendResult{-1};
  observed.onToken = [&](const char* name, int) -> uint8_t {
    if (armed.exchange(false)) {
      // Busy until the peer's repeat of the token waits in the hand-off.
      WaitFor([&] { return repeatSent.load() && PendingInHandOff(port) >= 8; }, kPatienceMs);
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
      repeatSent.store(true);
    } else if (f.type == 0 && f.destination == 5 && phase == 1) {
      phase = 2;
      callsAtPass = observed.tokenCalls.load();
    }
  };
  // A poll the peer answered late (a stall) is made again on the link's
  // next round of the addresses.
  ASSERT_TRUE(peer.CollectUntil([&] { return phase == 2; }, kPatienceMs, onFrame)) << "phase " << phase;
  EXPECT_EQ(sendResult.load(), 0) << "a repeat of our token is no foreign traffic";
  std::vector<peer::ParsedFrame> frames = peer.Frames();
  ASSERT_GE(frames.size(), firstTestFrame + 2);
  EXPECT_EQ(frames[firstTestFrame].type, 6);
  EXPECT_EQ(frames[firstTestFrame + 1].type, 0) << "the token is passed on, not refused";
  EXPECT_EQ(frames[firstTestFrame + 1].destination, 5);
  EXPECT_EQ(callsAtPass - callsBefore, 1) << "the repeated token is not a second possession";
}

TEST_F(HandOffWhileInDelegate, FrameDuringALateRequestUpcallIsDiscarded) {
  static std::atomic<bool> secondSent{false};
  static std::string handOffPort;
  secondSent.store(false);
  handOffPort = port;
  Start(4);
  TarbusLink_DisableMasterServices(port.c_str(), 1);
  // The up-call of the request lasts until the next frame waits in the
  // hand-off, and past the 45 ms a request's up-call may take.
  TarbusLink_SetUpcallDelegate(port.c_str(), [](const char* name, const unsigned char* data,
                                                unsigned char source, unsigned short length,
                                                unsigned char code) -> unsigned char {
    UpcallDelegate(name, data, source, length, code);
    if (source == 7) {
      WaitFor([] { return secondSent.load() && PendingInHandOff(handOffPort) >= 11; }, kPatienceMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    return 0;
  });
  peer.Send(peer::Frame(5, 4, 7, {0x01}));
  ASSERT_TRUE(WaitFor([&] { return observed.HeardFrom(7); }, kPatienceMs));
  peer.Send(peer::Frame(6, 4, 8, {0x02}));
  secondSent.store(true);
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
  ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, kPatienceMs));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(TarbusLink_GetAddress(port.c_str()), 4) << "the link keeps running";
  peer.rx.clear();
  peer.CollectUntil([&] { return !peer.Frames().empty(); }, kPatienceMs);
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
    // Closed only once it is at work on what the feeder sends.
    const int callsBefore = observed.tokenCalls.load();
    const size_t upcallsBefore = observed.Upcalls().size();
    EXPECT_TRUE(WaitFor([&] {
      return observed.tokenCalls.load() > callsBefore || observed.Upcalls().size() > upcallsBefore;
    }, kPatienceMs));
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
