// The link's codec, receive machine, master node, send gate and tables,
// driven in-process on simulated time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/fake_line.h"
#include "link/link_internal.h"
#include "link/link_wake.h"
#include "link/mstp_frame.h"
#include "link/peer_frames.h"
#include "link/tarbus_link.h"

using fakeline::g_line;
using fakeline::LinkFixture;
using fakeline::AdvanceMs;
namespace ms = tarbus::master_state;
namespace rs = tarbus::receive_state;

namespace {

std::vector<uint8_t> Encode(uint8_t type, uint8_t dest, uint8_t src,
                            const std::vector<uint8_t>& data, bool framingDisabled = false,
                            uint8_t* armed = nullptr, uint16_t* lastFrameOctets = nullptr) {
  mstp::EncodedFrame frame;
  uint8_t none = 0;
  EXPECT_TRUE(mstp::EncodeFrame(type, dest, src, data.empty() ? nullptr : data.data(),
                                static_cast<uint16_t>(data.size()), framingDisabled,
                                armed != nullptr ? armed : &none, &frame));
  if (lastFrameOctets != nullptr) *lastFrameOctets = frame.lastFrameOctets;
  return std::vector<uint8_t>(frame.octets, frame.octets + frame.count);
}

// ---- frames and CRCs -------------------------------------------------------

TEST(FrameCodec, KnownAnswers) {
  // Token from 3 to 4; the header CRC octet was worked out by hand from the
  // standard's shift-and-xor formula.
  EXPECT_EQ(Encode(0, 4, 3, {}),
            (std::vector<uint8_t>{0x55, 0xFF, 0x00, 0x04, 0x03, 0x00, 0x00, 0x73}));
  uint8_t h = 0xFF;
  for (uint8_t octet : {0x00, 0x04, 0x03, 0x00, 0x00, 0x73}) h = mstp::HeaderCrcUpdate(h, octet);
  EXPECT_EQ(h, 0x55);

  std::vector<uint8_t> big(300, 0xA5);
  std::vector<uint8_t> frame = Encode(5, 4, 3, big);
  ASSERT_EQ(frame.size(), 310u);
  EXPECT_EQ(frame[5], 0x01);
  EXPECT_EQ(frame[6], 0x2C);
  EXPECT_EQ(frame[7], 0xA5);  // includes the 0x01 of the length
  EXPECT_EQ(frame, peer::Frame(5, 4, 3, big));

  // CRC-CCITT of "abc" as MS/TP sends it: 0x9E25, low octet first.
  frame = Encode(6, 4, 3, {0x61, 0x62, 0x63});
  ASSERT_EQ(frame.size(), 13u);
  EXPECT_EQ(frame[11], 0x25);
  EXPECT_EQ(frame[12], 0x9E);
  uint16_t d = 0xFFFF;
  for (size_t i = 8; i < 13; ++i) d = mstp::DataCrcUpdate(d, frame[i]);
  EXPECT_EQ(d, 0xF0B8);
  // The standard check string gives the standard check value.
  d = 0xFFFF;
  for (char c : std::string("123456789")) d = mstp::DataCrcUpdate(d, static_cast<uint8_t>(c));
  EXPECT_EQ(static_cast<uint16_t>(~d), 0x906E);
}

// The worked example of the MS/TP standard, register values included.
TEST(FrameCodec, TheStandardsWorkedExample) {
  uint8_t h = 0xFF;
  for (uint8_t octet : {0x00, 0x10, 0x05, 0x00, 0x00}) h = mstp::HeaderCrcUpdate(h, octet);
  EXPECT_EQ(h, 0x73);
  std::vector<uint8_t> token = Encode(0, 0x10, 0x05, {});
  EXPECT_EQ(token[7], 0x8C);
  uint16_t d = 0xFFFF;
  for (uint8_t octet : {0x01, 0x22, 0x30}) d = mstp::DataCrcUpdate(d, octet);
  EXPECT_EQ(d, 0x42EF);
  std::vector<uint8_t> frame = Encode(6, 0x10, 0x05, {0x01, 0x22, 0x30});
  ASSERT_EQ(frame.size(), 13u);
  EXPECT_EQ(frame[11], 0x10);
  EXPECT_EQ(frame[12], 0xBD);
}

TEST(FrameCodec, TablesAgreeWithBitwiseCrcsEverywhere) {
  for (int crc = 0; crc < 256; ++crc)
    for (int octet = 0; octet < 256; ++octet)
      ASSERT_EQ(mstp::HeaderCrcUpdate(static_cast<uint8_t>(crc), static_cast<uint8_t>(octet)),
                peer::HeaderCrcBitwise(static_cast<uint8_t>(crc), static_cast<uint8_t>(octet)));
  for (int crc = 0; crc < 65536; crc += 97)
    for (int octet = 0; octet < 256; ++octet)
      ASSERT_EQ(mstp::DataCrcUpdate(static_cast<uint16_t>(crc), static_cast<uint8_t>(octet)),
                peer::DataCrcShiftForm(static_cast<uint16_t>(crc), static_cast<uint8_t>(octet)));
}

TEST(FrameCodec, TestSwitches) {
  uint8_t armed = 1;
  uint16_t octets = 0;
  EXPECT_EQ(Encode(0, 4, 3, {}, false, &armed, &octets), peer::Frame(0, 4, 3));
  EXPECT_EQ(armed, 1) << "a frame without data leaves the switch armed";
  std::vector<uint8_t> frame = Encode(6, 4, 3, {1, 2, 3}, false, &armed, &octets);
  EXPECT_EQ(frame[11], 0xFF);
  EXPECT_EQ(frame[12], 0xFF);
  EXPECT_EQ(armed, 0);
  EXPECT_EQ(Encode(6, 4, 3, {1, 2, 3}, false, &armed), peer::Frame(6, 4, 3, {1, 2, 3}));

  EXPECT_EQ(Encode(6, 4, 3, {1, 2}, true, nullptr, &octets), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(octets, 10);
  EXPECT_TRUE(Encode(0, 4, 3, {}, true, nullptr, &octets).empty());
  EXPECT_EQ(octets, 8);

  mstp::EncodedFrame out;
  std::vector<uint8_t> tooLong(502, 0);
  EXPECT_FALSE(mstp::EncodeFrame(6, 4, 3, tooLong.data(), 502, false, nullptr, &out));
  EXPECT_EQ(out.count, 0);
  EXPECT_TRUE(mstp::EncodeFrame(6, 4, 3, tooLong.data(), 501, false, nullptr, &out));
  EXPECT_EQ(out.count, 511);
}

// ---- names, ids, reply times ---------------------------------------------

TEST(ReplyTimes, FromReplySizeHint) {
  // The frame-abort time and the reply wait; the wait that gives a device
  // the standard's 250 ms is the standard's 255 ms.
  struct Case {
    uint16_t hint, abortMs, waitMs;
  } cases[] = {{0, 125, 125},   {499, 125, 125},   {500, 250, 255},
               {512, 250, 255}, {1000, 375, 375}, {65535, 16500, 16500}};
  for (const Case& c : cases) {
    EXPECT_EQ(tarbus::ReplyTimeoutFor(c.hint), c.abortMs) << c.hint;
    EXPECT_EQ(tarbus::ReplyWaitFor(c.hint), c.waitMs) << c.hint;
  }
}

TEST(LinkIds, FromTheTopDownAndReused) {
  bool added = false;
  uint8_t a = tarbus::RegisterPortName("A", &added);
  EXPECT_TRUE(added);
  ASSERT_TRUE(tarbus::ReserveEntries(a));
  uint8_t b = tarbus::RegisterPortName("B", &added);
  ASSERT_TRUE(tarbus::ReserveEntries(b));
  EXPECT_EQ(a, 255);
  EXPECT_EQ(b, 254);
  EXPECT_EQ(tarbus::RegisterPortName("A", &added), 255);
  EXPECT_FALSE(added);
  EXPECT_EQ(tarbus::RegisterPortName("a", &added), 253) << "names are compared exactly";
  tarbus::ClearNameEntry(253);
  // A freed id is given out again.
  tarbus::ReleaseEntries(a);
  tarbus::ClearNameEntry(a);
  EXPECT_EQ(tarbus::RegisterPortName("C", &added), 255);
  tarbus::ClearNameEntry(255);
  EXPECT_EQ(tarbus::RegisterPortName(std::string(32, 'x').c_str(), &added), 255);
  tarbus::ClearNameEntry(255);
  EXPECT_EQ(tarbus::RegisterPortName(std::string(33, 'x').c_str(), &added), 0);
  EXPECT_EQ(tarbus::RegisterPortName("", &added), 0);
  EXPECT_EQ(tarbus::RegisterPortName(nullptr, &added), 0);
  tarbus::ReleaseEntries(b);
  tarbus::ClearNameEntry(b);
  EXPECT_EQ(tarbus::g_reservedControls, 0);
}

uint64_t g_clockUs = 0;
uint64_t TestClock() { return g_clockUs; }

TEST(LinkTimer, TimersReadTheClockAtItsOwnGrain) {
  g_clockUs = 5'000'000;
  tarbus::g_linkClock.store(TestClock);
  tarbus::ClockTimer<uint32_t> silence;
  tarbus::ClockTimer<uint16_t> maintenance;
  silence.store(0);
  maintenance.store(65534);
  g_clockUs += 2'999;
  EXPECT_EQ(silence.load(), 2u) << "whole milliseconds that have passed, never more";
  g_clockUs += 1;
  EXPECT_EQ(silence.load(), 3u);
  EXPECT_EQ(maintenance.load(), 1) << "the maintenance timer wraps";
  silence.store(10);
  EXPECT_EQ(silence.load(), 10u);
  EXPECT_EQ(silence.momentOf(12), g_clockUs + 2'000);
  // A start ahead of the clock (a frame still on its way out) reads 0.
  silence.startAt(g_clockUs + 1'500);
  EXPECT_EQ(silence.load(), 0u);
  g_clockUs += 2'500;
  EXPECT_EQ(silence.load(), 1u);
  tarbus::g_linkClock.store(nullptr);
}

// ---- receive machine -------------------------------------------------------

class Receive : public LinkFixture {};

TEST_F(Receive, PreamblesAndEventCount) {
  node->MasterState = ms::IDLE;
  std::vector<uint8_t> stream = {0x55, 0x55};
  std::vector<uint8_t> token = peer::Frame(0, 9, 3);  // for another station
  stream.insert(stream.end(), token.begin(), token.end());
  node->EventCount = 0;
  Feed(stream);
  EXPECT_EQ(node->ReceivedValidFrame, 0);
  EXPECT_EQ(node->ReceiveState, rs::IDLE);
  EXPECT_EQ(node->EventCount, 10);

  node->EventCount = 0;
  Feed({0x55, 0x00});
  EXPECT_EQ(node->ReceiveState, rs::IDLE);
  node->EventCount = 0;
  std::vector<uint8_t> data(10, 0x11);
  Feed(peer::Frame(6, 4, 3, data));
  EXPECT_EQ(node->EventCount, 8) << "data octets are not counted";
}

TEST_F(Receive, FramesForThisStationBroadcastAndOthers) {
  Feed(peer::Frame(6, 4, 7, {1, 2, 3}));
  Feed(peer::Frame(6, 255, 8, {4}));
  // For station 5: dropped after its header; the 0x55 in its data starts a
  // new preamble and the frame inside is received.
  std::vector<uint8_t> inner = peer::Frame(6, 4, 9, {7});
  std::vector<uint8_t> outer = peer::Frame(6, 5, 3, inner);
  Feed(outer);
  ASSERT_EQ(g_line.upcalls.size(), 3u);
  EXPECT_EQ(g_line.upcalls[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(g_line.upcalls[0].source, 7);
  EXPECT_EQ(g_line.upcalls[1].source, 8);
  EXPECT_EQ(g_line.upcalls[2].source, 9);
  EXPECT_EQ(g_line.upcalls[2].data, (std::vector<uint8_t>{7}));
}

TEST_F(Receive, LengthLimit) {
  std::vector<uint8_t> full(501, 0x42);
  Feed(peer::Frame(6, 4, 7, full));
  ASSERT_EQ(g_line.upcalls.size(), 1u);
  EXPECT_EQ(g_line.upcalls[0].data, full);
  // A header announcing 502 octets is invalid; nothing of it is delivered.
  std::vector<uint8_t> over = peer::Frame(6, 4, 7, std::vector<uint8_t>(502, 0x42));
  node->MasterState = ms::WAIT_FOR_REPLY;
  node->SilenceTimer.store(0);
  Feed(std::vector<uint8_t>(over.begin(), over.begin() + 8));
  ASSERT_EQ(g_line.upcalls.size(), 2u);
  EXPECT_EQ(g_line.upcalls[1].code, UPCALL_INVALID_FRAME);
}

TEST_F(Receive, BadCrcsAndReceiveErrors) {
  node->MasterState = ms::WAIT_FOR_REPLY;
  std::vector<uint8_t> f = peer::Frame(6, 4, 7, {1, 2});
  f[7] ^= 1;  // header CRC
  Feed(f);
  f = peer::Frame(6, 4, 7, {1, 2});
  node->MasterState = ms::WAIT_FOR_REPLY;
  f[9] ^= 0x80;  // data
  Feed(f);
  node->MasterState = ms::WAIT_FOR_REPLY;
  f = peer::Frame(6, 4, 7, {1, 2});
  Feed(std::vector<uint8_t>(f.begin(), f.begin() + 9));
  tarbus::HandOverOctet(*port, f[9], 1);
  tarbus::LinkCycleWithOctets(id);
  ASSERT_EQ(g_line.upcalls.size(), 3u);
  for (const auto& u : g_line.upcalls) EXPECT_EQ(u.code, UPCALL_INVALID_FRAME);
  // In IDLE a receive error is only counted.
  node->EventCount = 0;
  tarbus::HandOverOctet(*port, 0x55, 1);
  tarbus::LinkCycleWithOctets(id);
  EXPECT_EQ(node->EventCount, 1);
  EXPECT_EQ(node->ReceiveState, rs::IDLE);
}

TEST_F(Receive, GapsLongerThanFrameAbortStartOver) {
  std::vector<uint8_t> f = peer::Frame(6, 4, 7, {1, 2, 3});
  for (uint8_t octet : f) {
    Feed({octet});
    AdvanceMs(100);
  }
  ASSERT_EQ(g_line.upcalls.size(), 1u) << "100 ms gaps are within 125 ms";
  for (size_t i = 0; i < f.size(); ++i) {
    Feed({f[i]});
    if (i == 4) AdvanceMs(130);
  }
  EXPECT_EQ(g_line.upcalls.size(), 1u) << "a 130 ms gap drops the frame";
}

TEST_F(Receive, ImmediateUpcallSeesEveryOctetFirst) {
  Feed(peer::Frame(0, 9, 6));  // leaves source 6 as the last header's
  node->immediateUpcall.store(1);
  std::vector<uint8_t> f = peer::Frame(6, 4, 7, {0xAB});
  Feed(f);
  ASSERT_EQ(g_line.upcalls.size(), f.size() + 1);
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(g_line.upcalls[i].data, std::vector<uint8_t>{f[i]});
    EXPECT_EQ(g_line.upcalls[i].code, UPCALL_DATA);
  }
  EXPECT_EQ(g_line.upcalls[0].source, 6);
  EXPECT_EQ(g_line.upcalls[5].source, 7) << "the source octet was taken before";
  EXPECT_EQ(g_line.upcalls.back().data, std::vector<uint8_t>{0xAB});
}

TEST_F(Receive, TokenRunsTheMasterNodeInsideReceiveOctet) {
  std::vector<uint8_t> token = peer::Frame(0, 4, 3);
  for (uint8_t octet : token) {
    port->DataRegister = octet;
    port->DataAvailable.store(1);
    tarbus::receiveOctet(id);
  }
  EXPECT_EQ(g_line.tokenCalls, 1);
}

TEST_F(Receive, ActivityCheckOnTheFifthOctet) {
  Idle(510);
  EXPECT_EQ(node->MasterState, ms::NO_TOKEN);
  node->EventCount = 0;
  std::vector<uint8_t> token = peer::Frame(0, 9, 3);
  for (size_t i = 0; i < 5; ++i) {
    port->DataRegister = token[i];
    port->DataAvailable.store(1);
    tarbus::receiveOctet(id);
  }
  EXPECT_EQ(node->MasterState, ms::IDLE) << "another station is active";
  EXPECT_EQ(node->activityCheckPending, 0);
}

// ---- master node -----------------------------------------------------------

class Master : public LinkFixture {};

TEST_F(Master, GeneratesTokenPollsInTurnAndBecomesSoleMaster) {
  Start(4, 7, 3);
  Idle(900);
  std::vector<peer::ParsedFrame> frames = peer::ParseFrames(g_line.output, g_line.outputMs);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(frames[0].destination, 5);
  EXPECT_GE(frames[0].lastOctetMs, 540);
  EXPECT_LT(frames[0].lastOctetMs, 550);
  std::vector<int> polled;
  for (const auto& f : frames)
    if (f.type == 1) polled.push_back(f.destination);
  ASSERT_GE(polled.size(), 7u);
  EXPECT_EQ(std::vector<int>(polled.begin(), polled.begin() + 7),
            (std::vector<int>{5, 6, 7, 0, 1, 2, 3}));
  for (size_t i = 1; i < 7; ++i) {
    long gap = frames[i].lastOctetMs - frames[i - 1].lastOctetMs;
    EXPECT_GE(gap, 48);
    EXPECT_LE(gap, 54);
  }
  Idle(60);
  EXPECT_EQ(node->SoleMaster, 1);
  EXPECT_GT(g_line.tokenCalls, 0);
}

// Sleeping from deadline to deadline, the node sends its poll at the start
// of its own 10 ms slot, and the poll is off the line before the slot of the
// station above begins: a standard master there hears it and stays quiet.
TEST_F(Master, RegeneratesAtTheStartOfItsSlotAndClearsItBeforeTheNext) {
  for (uint8_t ts : {0, 1, 4, 10, 127}) {
    Start(ts, 127, 1);
    Sleepy(500 + 10 * ts + 20);
    std::vector<peer::ParsedFrame> frames = peer::ParseFrames(g_line.output, g_line.outputMs);
    ASSERT_FALSE(frames.empty()) << int(ts);
    EXPECT_EQ(frames[0].type, 1);
    const long slot = 500 + 10 * ts;
    EXPECT_EQ(frames[0].firstOctetMs, slot) << int(ts);
    const double onTheLineUntil = frames[0].firstOctetMs + 8 * 10 * 1000.0 / 38400;
    EXPECT_LT(onTheLineUntil, slot + 10) << int(ts);
  }
}

TEST_F(Master, SoleMasterMaintenancePollsSkipItself) {
  Start(4, 7, 3);
  Idle(900 + 48 * 10);
  ASSERT_EQ(node->SoleMaster, 1);
  std::vector<int> polled;
  for (const auto& f : peer::ParseFrames(g_line.output, g_line.outputMs))
    if (f.type == 1) polled.push_back(f.destination);
  ASSERT_GE(polled.size(), 15u);
  // Discovery, then one maintenance poll per 50 possessions.
  EXPECT_EQ(std::vector<int>(polled.begin(), polled.begin() + 15),
            (std::vector<int>{5, 6, 7, 0, 1, 2, 3, 5, 6, 7, 0, 1, 2, 3, 5}));
  // Three uses of the token per possession, 50 possessions between polls.
  EXPECT_GE(g_line.tokenCalls, 3 * 51);
}

TEST_F(Master, NoTokenRestartsSilenceAfter2177) {
  Start(127, 127, 1);  // w = 2151: the window is met before 2177
  Feed({0x01, 0x02, 0x03, 0x04, 0x05});  // EventCount 5: another station seems active
  Idle(2190);
  EXPECT_LT(node->SilenceTimer.load(), 100u);
}

// A count of octets left from earlier traffic must not send NO_TOKEN back to
// IDLE: with a link cycle of 10 ms the window would be missed every time.
TEST_F(Master, LostTokenRegeneratedDespiteEarlierEventCount) {
  Start(4, 15, 3);
  Feed(peer::Frame(0, 9, 3));  // traffic between others: EventCount 8
  ASSERT_GT(node->EventCount, tarbus::Nmin_octets);
  bool polled = false;
  for (int t = 0; t < 1000 && !polled; t += 10) {
    AdvanceMs(10);
    tarbus::LinkCycleQuiet(id);
    for (const auto& f : peer::ParseFrames(g_line.output, g_line.outputMs)) polled |= f.type == 1;
  }
  EXPECT_TRUE(polled);
}

TEST_F(Master, ReplyToPollMakesPeerTheNextStationAndTokenPassIsRetriedOnce) {
  Start(4, 15, 3);
  Idle(560);
  TakeOutput();
  Feed(peer::Frame(2, 4, 5));
  EXPECT_EQ(node->NS, 5);
  EXPECT_EQ(TakeOutput(), peer::Frame(0, 5, 4));
  Idle(46);
  EXPECT_TRUE(g_line.output.empty());
  Idle(6);
  EXPECT_EQ(TakeOutput(), peer::Frame(0, 5, 4)) << "one retry";
  Idle(52);
  EXPECT_EQ(TakeOutput(), peer::Frame(1, 6, 4)) << "then the next station is polled";
}

TEST_F(Master, AnswersPollAndIgnoresBroadcastPollAndTestResponse) {
  Feed(peer::Frame(1, 4, 9));
  EXPECT_EQ(TakeOutput(), peer::Frame(2, 9, 4));
  Feed(peer::Frame(1, 255, 9));
  Feed(peer::Frame(4, 4, 9));
  EXPECT_TRUE(TakeOutput().empty());
  EXPECT_EQ(node->ReceivedValidFrame, 0);
  EXPECT_EQ(node->ReceivedInvalidFrame, 0);
  EXPECT_TRUE(g_line.upcalls.empty());
}

TEST_F(Master, DelegateReturningZeroPassesTokenWithoutData) {
  Start(4, 15, 3);
  node->NS = 5;  // a ring of 4 and 5
  node->TokenCount = 0;
  Feed(peer::Frame(0, 4, 5));
  EXPECT_EQ(g_line.tokenCalls, 1);
  EXPECT_EQ(TakeOutput(), peer::Frame(0, 5, 4));
  EXPECT_EQ(node->MasterState, ms::PASS_TOKEN);
}

TEST_F(Master, RequestWaitsForReplyAndUsesTokenAgain) {
  node->NS = 5;
  node->TokenCount = 0;
  std::vector<uint8_t> request(20, 0x33);
  g_line.onToken = [&] {
    return static_cast<uint8_t>(
        TarbusLink_SendFrame(fakeline::kPortName, 9, request.data(), 20, 1) == 0);
  };
  Feed(peer::Frame(0, 4, 5));
  EXPECT_EQ(node->MasterState, ms::WAIT_FOR_REPLY);
  EXPECT_EQ(node->lastFrameOctets, 30);
  EXPECT_EQ(TakeOutput(), peer::Frame(5, 9, 4, request));
  EXPECT_EQ(node->Treply_timeout.load(), 255);
  Idle(10);
  Feed(peer::Frame(6, 4, 9, {0x01, 0x03}));
  ASSERT_EQ(g_line.upcalls.size(), 1u);
  EXPECT_EQ(g_line.upcalls[0].code, UPCALL_DATA);
  EXPECT_EQ(g_line.upcalls[0].source, 9);
  EXPECT_EQ(g_line.upcalls[0].data, (std::vector<uint8_t>{0x01, 0x03}));
  EXPECT_EQ(g_line.tokenCalls, 2) << "FrameCount 1 < 3: the delegate is asked again";
}

// After the outcome of a request the node rests in DONE_WITH_TOKEN until
// the upper layer queues its next request, or for the usage delay of 15 ms;
// an upper layer that never wakes the link is asked again at once.
TEST_F(Master, RestAfterAnOutcomeEndsWithAWakeOrTheUsageDelay) {
  enum Wake { NEVER, NONE, FROM_THE_UPCALL, LATER };
  struct Case {
    Wake wake;
    std::vector<uint8_t> answer;  // empty: no answer, the reply wait runs out
    long askedAgainAfterMs;
  } cases[] = {
      {NONE, {6}, 15}, {FROM_THE_UPCALL, {6}, 0}, {LATER, {6}, 5}, {NONE, {}, 15},
      {FROM_THE_UPCALL, {}, 0}, {NONE, {7}, 15}, {NEVER, {6}, 3}, {NEVER, {}, 0},
  };
  for (const Case& c : cases) {
    Start(4, 15, 3);
    node->NS = 5;
    node->TokenCount = 0;
    g_line.onToken = [&] {
      const uint8_t request[] = {1, 2};
      return static_cast<uint8_t>(
          TarbusLink_SendFrame(fakeline::kPortName, 9, request, 2, 1) == 0);
    };
    g_line.onUpcall = [&](const fakeline::Upcall&) {
      if (c.wake == FROM_THE_UPCALL) tarbus::WakeLink(fakeline::kPortName);
    };
    // The request was queued: an upper layer that wakes the link says so.
    if (c.wake != NEVER) tarbus::WakeLink(fakeline::kPortName);
    Feed(peer::Frame(0, 4, 5));
    ASSERT_EQ(node->MasterState, ms::WAIT_FOR_REPLY);
    if (c.answer.empty()) {
      Sleepy(300);
    } else {
      Feed(c.answer[0] == 6 ? peer::Frame(6, 4, 9, {1}) : peer::Frame(7, 4, 9));
    }
    ASSERT_EQ(g_line.upcalls.size(), 1u);
    const long outcomeAt = g_line.upcalls[0].atMs;
    if (c.wake == LATER) {
      Idle(4);
      EXPECT_EQ(g_line.tokenCalls, 1);
      tarbus::WakeLink(fakeline::kPortName);
      Idle(2);
    } else {
      Sleepy(20);
    }
    ASSERT_EQ(g_line.tokenCalls, 2);
    long askedAt = 0;
    for (const auto& f : peer::ParseFrames(g_line.output, g_line.outputMs))
      if (f.type == 5) askedAt = f.firstOctetMs;
    // The second request leaves after the 3 ms gap, so 3 ms on top.
    EXPECT_GE(askedAt - outcomeAt, c.askedAgainAfterMs) << c.wake << " " << c.answer.size();
    EXPECT_LE(askedAt - outcomeAt, c.askedAgainAfterMs + 4) << c.wake << " " << c.answer.size();
  }
}

TEST_F(Master, WaitOutcomes) {
  struct Case {
    std::vector<uint8_t> frame;
    uint8_t code;
  } cases[] = {
      {peer::Frame(7, 4, 9), UPCALL_REPLY_POSTPONED},
      {peer::Frame(4, 4, 9, {5}), UPCALL_DATA},
      {peer::Frame(6, 255, 9, {5}), UPCALL_UNEXPECTED_FRAME},
      {peer::Frame(5, 4, 9, {5}), UPCALL_UNEXPECTED_FRAME},
  };
  for (const Case& c : cases) {
    g_line.upcalls.clear();
    node->MasterState = ms::WAIT_FOR_REPLY;
    node->SilenceTimer.store(0);
    Feed(c.frame);
    ASSERT_FALSE(g_line.upcalls.empty());
    EXPECT_EQ(g_line.upcalls[0].code, c.code);
  }
}

TEST_F(Master, NoReplyAfterTheTimeoutAndResends) {
  node->NS = 5;
  node->TokenCount = 0;
  node->maxRequestResend.store(2);
  int sent = 0;
  g_line.onToken = [&] {
    if (sent++ > 0) return static_cast<uint8_t>(0);
    const uint8_t request[] = {1, 2};
    TarbusLink_SendFrame(fakeline::kPortName, 9, request, 2, 1);
    return static_cast<uint8_t>(1);
  };
  Feed(peer::Frame(0, 4, 5));
  Idle(800);
  std::vector<long> requestTimes;
  for (const auto& f : peer::ParseFrames(g_line.output, g_line.outputMs))
    if (f.type == 5) requestTimes.push_back(f.lastOctetMs);
  ASSERT_EQ(requestTimes.size(), 3u);
  ASSERT_EQ(g_line.upcalls.size(), 1u);
  EXPECT_EQ(g_line.upcalls[0].code, UPCALL_NO_REPLY);
  // 255 ms from the end of the request on the line: its 12 octets take
  // 3.125 ms at 38400 baud after they were written.
  EXPECT_GE(g_line.upcalls[0].atMs - requestTimes[2], 258);
  EXPECT_LE(g_line.upcalls[0].atMs - requestTimes[2], 261);
  EXPECT_EQ(node->resendCount, 0);
  EXPECT_EQ(node->resendPending, 0u);
}

TEST_F(Master, TokenDropAnswersRequestWithTestRequest) {
  control->tokenDropAddress.store(9);
  Feed(peer::Frame(5, 4, 9, {1}));
  EXPECT_EQ(TakeOutput(), peer::Frame(3, 9, 4));
  EXPECT_TRUE(g_line.upcalls.empty());
  Feed(peer::Frame(5, 4, 8, {1}));
  EXPECT_EQ(g_line.upcalls.size(), 1u);
}

TEST_F(Master, MasterServicesDisabled) {
  control->masterServicesDisabled.store(1);
  Feed(peer::Frame(0, 4, 5));
  EXPECT_EQ(node->MasterState, ms::IDLE);
  EXPECT_EQ(node->tokenJustReceived, 1);
  EXPECT_EQ(g_line.tokenCalls, 0);
  Idle(1200);
  EXPECT_TRUE(g_line.output.empty()) << "never polls or generates a token";
  EXPECT_GT(tarbus::NextWakeUs(id), g_line.nowUs + 50'000) << "nothing to wake for but octets";
  Feed(peer::Frame(1, 4, 9));
  EXPECT_EQ(TakeOutput(), peer::Frame(2, 9, 4)) << "still answers polls";
  // Frames are written at once, gate skipped: with input pending, no gap.
  g_line.input = {0x55};
  node->SilenceTimer.store(0);
  const uint8_t data[] = {7};
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 0);
  EXPECT_EQ(g_line.outputMs.front(), g_line.nowMs);
}

// ---- rows of the tables that nothing else holds ------------------------------

class Rows : public LinkFixture {
 protected:
  std::vector<peer::ParsedFrame> Frames() { return peer::ParseFrames(g_line.output, g_line.outputMs); }
};

// NO_TOKEN: a node that has missed its slot starts measuring silence again
// after 2177 ms, and so gets its slot once more.
TEST_F(Rows, NoTokenPastItsSlotStartsOverAfter2177) {
  node->MasterState = ms::NO_TOKEN;
  node->EventCount = 0;
  node->SilenceTimer.store(600);  // the slot [540, 550) is gone
  Sleepy(2150);
  ASSERT_FALSE(Frames().empty());
  EXPECT_EQ(Frames()[0].type, 1);
  // S passes 2177 at 1578 ms from here, then 540 ms more to the slot.
  EXPECT_EQ(Frames()[0].firstOctetMs, 2178 - 600 + 540);
}

// PASS_TOKEN: a successor that starts talking within 48 ms has the token;
// the node goes to IDLE and does not pass it again.
TEST_F(Rows, PassTokenSuccessorActiveGoesIdle) {
  node->NS = 5;
  node->TokenCount = 0;
  Feed(peer::Frame(0, 4, 3));
  ASSERT_EQ(node->MasterState, ms::PASS_TOKEN);
  EXPECT_EQ(TakeOutput(), peer::Frame(0, 5, 4));
  Idle(10);
  Feed(peer::Frame(0, 6, 5));  // 5 uses the token and passes it on
  EXPECT_EQ(node->MasterState, ms::IDLE);
  Idle(100);
  EXPECT_TRUE(TakeOutput().empty()) << "no second token pass";
}

// DONE_WITH_TOKEN: the maintenance poll after 5000 ms, before 50 tokens
// have gone round; and the row that passes the token once a poll cycle has
// reached the next station.
TEST_F(Rows, DoneWithTokenMaintenancePollAndNextStationReached) {
  struct Case {
    uint8_t ps;
    uint8_t tokenCount;
    uint16_t maintenanceMs;
    std::vector<uint8_t> sent;
    uint8_t psAfter, tokenCountAfter;
  } cases[] = {
      {4, 10, 5000, peer::Frame(1, 5, 4), 5, 50},  // maintenance poll of 5
      {4, 10, 4990, peer::Frame(0, 7, 4), 4, 11},  // not yet: the token goes on
      {6, 50, 0, peer::Frame(0, 7, 4), 4, 0},      // polled up to 7: pass, count anew
  };
  for (const Case& c : cases) {
    Start(4, 15, 1);
    node->NS = 7;
    node->PS = c.ps;
    node->TokenCount = c.tokenCount;
    node->maintenanceTimer.store(c.maintenanceMs);
    Feed(peer::Frame(0, 4, 7));
    EXPECT_EQ(TakeOutput(), c.sent) << int(c.ps) << " " << c.maintenanceMs;
    EXPECT_EQ(node->PS, c.psAfter) << int(c.ps) << " " << c.maintenanceMs;
    EXPECT_EQ(node->TokenCount, c.tokenCountAfter) << int(c.ps) << " " << c.maintenanceMs;
    if (c.sent[2] == 1) {
      EXPECT_LT(node->maintenanceTimer.load(), 10);
    }
  }
}

// POLL_FOR_MASTER: an invalid frame ends the wait for an answer at once.
TEST_F(Rows, PollForMasterEndsOnAnInvalidFrame) {
  struct Case {
    uint8_t soleMaster, ns;
    uint8_t nextState;
    std::vector<uint8_t> sent;  // at once, not after 48 ms
  } cases[] = {
      {0, 4, ms::POLL_FOR_MASTER, peer::Frame(1, 6, 4)},  // the next station polled
      {0, 9, ms::PASS_TOKEN, peer::Frame(0, 9, 4)},       // the token to NS
      {1, 4, ms::POLL_FOR_MASTER, peer::Frame(1, 6, 4)},  // used, then polls on
  };
  for (const Case& c : cases) {
    Start(4, 15, 1);
    node->MasterState = ms::POLL_FOR_MASTER;
    node->SoleMaster = c.soleMaster;
    node->NS = c.ns;
    node->PS = 5;
    node->TokenCount = 0;
    std::vector<uint8_t> bad = peer::Frame(2, 4, 5);
    bad[7] ^= 0x01;  // a header CRC error
    Idle(10);
    Feed(bad);
    EXPECT_EQ(g_line.tokenCalls > 0, c.soleMaster == 1) << "the sole master uses the token";
    EXPECT_EQ(node->ReceivedInvalidFrame, 0);
    EXPECT_EQ(node->MasterState, c.nextState) << int(c.ns);
    EXPECT_EQ(TakeOutput(), c.sent) << int(c.soleMaster) << " " << int(c.ns);
  }
}

// WAIT_FOR_REPLY: the time-out also drops a frame half received.
TEST_F(Rows, ReplyTimeoutPutsTheReceiveMachineBackToIdle) {
  node->MasterState = ms::WAIT_FOR_REPLY;
  node->Treply_timeout.store(255);
  std::vector<uint8_t> reply = peer::Frame(6, 4, 9, {1, 2, 3, 4});
  Feed(std::vector<uint8_t>(reply.begin(), reply.begin() + 10));
  ASSERT_EQ(node->ReceiveState, rs::DATA);
  Sleepy(260);
  ASSERT_EQ(g_line.upcalls.size(), 1u);
  EXPECT_EQ(g_line.upcalls[0].code, UPCALL_NO_REPLY);
  EXPECT_EQ(node->ReceiveState, rs::IDLE);
}

// USE_TOKEN and WAIT_FOR_REPLY: a delegate that returns late after its
// request (the link thread held up) still has the node wait for that
// request's outcome, the request goes out once, and a reply that reached the
// ring meanwhile is its answer even when the wait is over by then. Without
// that, the request was offered again or given "no reply", and the device's
// answer then completed the request after it.
TEST_F(Rows, ALateDelegateStillGetsItsRequestsOneOutcome) {
  enum Reply { DURING, AFTER, NEVER };
  struct Case {
    uint32_t delegateMs;
    Reply reply;
    uint8_t code;
  } cases[] = {
      {0, AFTER, UPCALL_DATA},     {20, DURING, UPCALL_DATA},    {300, DURING, UPCALL_DATA},
      {20, AFTER, UPCALL_DATA},    {20, NEVER, UPCALL_NO_REPLY}, {300, NEVER, UPCALL_NO_REPLY},
  };
  const std::vector<uint8_t> reply = peer::Frame(6, 4, 9, {0x01, 0x03});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delegateMs << " ms, reply " << c.reply);
    Start(4, 15, 3);
    node->NS = 5;
    node->TokenCount = 0;
    const std::vector<uint8_t> request = {1, 2, 3, 4, 5, 6, 7, 8};
    int sent = 0;
    g_line.onToken = [&]() -> uint8_t {
      if (sent > 0 && g_line.upcalls.empty()) {
        // As the upper layer: a request stays first in line until its outcome.
        TarbusLink_SendFrame(fakeline::kPortName, 9, request.data(),
                             static_cast<uint16_t>(request.size()), 1);
        ++sent;
        return 1;
      }
      if (sent > 0) return 0;
      TarbusLink_SendFrame(fakeline::kPortName, 9, request.data(),
                           static_cast<uint16_t>(request.size()), 1);
      ++sent;
      AdvanceMs(5);
      if (c.reply == DURING)
        for (uint8_t octet : reply) tarbus::HandOverOctet(*port, octet, 0);
      AdvanceMs(c.delegateMs);
      return 1;
    };
    Feed(peer::Frame(0, 4, 5));
    if (c.reply == AFTER) Feed(reply);
    Idle(300);
    ASSERT_EQ(g_line.upcalls.size(), 1u);
    EXPECT_EQ(g_line.upcalls[0].code, c.code);
    EXPECT_EQ(sent, 1);
  }
}

// The node's next state after the outcomes that end a wait: an invalid
// frame ends the wait but not the possession, an unexpected one both.
TEST_F(Rows, NextStatesAfterInvalidAndUnexpectedFrames) {
  struct Case {
    bool invalid;
    std::vector<uint8_t> frame;
    uint8_t code;
    bool possessionGoesOn;
  } cases[] = {
      {true, peer::Frame(6, 4, 9, {1}), UPCALL_INVALID_FRAME, true},
      {false, peer::Frame(6, 255, 9, {1}), UPCALL_UNEXPECTED_FRAME, false},
  };
  for (const Case& c : cases) {
    Start(4, 15, 3);
    node->NS = 5;
    node->TokenCount = 0;
    node->MasterState = ms::WAIT_FOR_REPLY;
    node->FrameCount = 1;
    std::vector<uint8_t> frame = c.frame;
    if (c.invalid) frame[9] ^= 0x40;  // a data CRC error
    Feed(frame);
    ASSERT_EQ(g_line.upcalls.size(), 1u);
    EXPECT_EQ(g_line.upcalls[0].code, c.code);
    EXPECT_EQ(g_line.tokenCalls > 0, c.possessionGoesOn);
    if (c.possessionGoesOn) {
      EXPECT_EQ(TakeOutput(), peer::Frame(0, 5, 4)) << "used up, then passed";
    } else {
      EXPECT_EQ(node->MasterState, ms::IDLE);
      EXPECT_TRUE(TakeOutput().empty());
    }
  }
}

// Receive machine: a line error inside a header makes the frame invalid.
TEST_F(Rows, ReceiveErrorInTheHeader) {
  node->MasterState = ms::WAIT_FOR_REPLY;
  std::vector<uint8_t> f = peer::Frame(6, 4, 9, {1});
  Feed({f[0], f[1], f[2]});
  ASSERT_EQ(node->ReceiveState, rs::HEADER);
  const uint16_t events = node->EventCount;
  tarbus::HandOverOctet(*port, f[3], 1);
  tarbus::LinkCycleWithOctets(id);
  EXPECT_EQ(node->ReceiveState, rs::IDLE);
  EXPECT_EQ(node->EventCount, events + 1);
  ASSERT_EQ(g_line.upcalls.size(), 1u);
  EXPECT_EQ(g_line.upcalls[0].code, UPCALL_INVALID_FRAME);
}

// Immediate up-calls deliver an outcome and so clear the resend state.
TEST_F(Rows, ImmediateUpcallClearsTheResendState) {
  node->maxRequestResend.store(2);
  node->resendPending = 1;
  node->resendCount = 1;
  node->immediateUpcall.store(1);
  Feed({0x42});
  EXPECT_EQ(node->resendPending, 0u);
  EXPECT_EQ(node->resendCount, 0);
}

// ---- send gate ----------------------------------------------------------------

class Gate : public LinkFixture {};

TEST_F(Gate, PendingOctetRefusesAndIsDiscarded) {
  g_line.input = {0x00};
  const uint8_t data[] = {1};
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 1);
  EXPECT_TRUE(g_line.input.empty());
  EXPECT_TRUE(g_line.output.empty());
  node->SilenceTimer.store(10);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 0);
  EXPECT_EQ(TakeOutput(), peer::Frame(6, 9, 4, {1}));
}

TEST_F(Gate, OctetsWaitingInTheHandOffCountAsPending) {
  ASSERT_TRUE(tarbus::HandOverOctet(*port, 0x55, 0));
  g_line.input = {0x01};
  const uint8_t data[] = {1};
  node->SilenceTimer.store(10);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 1);
  EXPECT_EQ(tarbus::OctetsHandedOver(*port), 0u) << "discarded with the driver's input";
  EXPECT_TRUE(g_line.input.empty());
  // A frame that completes while more octets wait behind it is not answered.
  std::vector<uint8_t> poll = peer::Frame(1, 4, 9);
  tarbus::LinkCycleWithOctets(id);
  for (uint8_t octet : poll) ASSERT_TRUE(tarbus::HandOverOctet(*port, octet, 0));
  ASSERT_TRUE(tarbus::HandOverOctet(*port, 0x00, 0));
  tarbus::LinkCycleWithOctets(id);
  EXPECT_TRUE(g_line.output.empty());
  EXPECT_EQ(tarbus::OctetsHandedOver(*port), 0u);
}

TEST_F(Gate, HandOffRingKeepsOrderAndRefusesWhenFull) {
  node->immediateUpcall.store(1);
  control->masterServicesDisabled.store(1);
  uint32_t accepted = 0;
  while (tarbus::HandOverOctet(*port, static_cast<uint8_t>(accepted), 0)) ++accepted;
  EXPECT_EQ(accepted, tarbus::LinkPort::kRingSize);
  tarbus::LinkCycleWithOctets(id);
  ASSERT_EQ(g_line.upcalls.size(), accepted);
  for (uint32_t i = 0; i < accepted; ++i) EXPECT_EQ(g_line.upcalls[i].data[0], i);
  EXPECT_TRUE(tarbus::HandOverOctet(*port, 1, 0)) << "room again";
}

TEST_F(Gate, TokenAge) {
  const uint8_t data[] = {1};
  node->tokenJustReceived = 1;
  node->tokenAgeTimer.store(100);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 1);
  node->tokenAgeTimer.store(90);
  node->SilenceTimer.store(90);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 0);
  EXPECT_EQ(node->tokenJustReceived, 0);
}

TEST_F(Gate, RepeatedTokenCountsAsQuiet) {
  const uint8_t data[] = {1};
  node->SourceAddress = 5;
  struct Case {
    std::vector<uint8_t> pending;
    uint8_t result;
  } cases[] = {
      {{0x55, 0xFF, 0x00, 4, 5, 0x00, 0x00, 0x99}, 0},
      {{0x55, 0xFF, 0x00, 4, 5, 0x00}, 1},
      {{0x55, 0xFF, 0x01, 4, 5, 0x00, 0x00, 0x99}, 1},
      {{}, 0},
  };
  for (const Case& c : cases) {
    node->tokenJustReceived = 1;
    node->tokenAgeTimer.store(10);
    node->SilenceTimer.store(10);
    g_line.input.assign(c.pending.begin(), c.pending.end());
    EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), c.result);
    EXPECT_TRUE(g_line.input.empty());
  }
}

TEST_F(Gate, KeepsThreeMsGapAndAnswerLimit) {
  const uint8_t data[] = {1};
  node->SilenceTimer.store(0);
  long before = g_line.nowMs;
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 0);
  EXPECT_GE(g_line.outputMs.front() - before, 3);
  // A reply from inside the up-call of a request, 50 ms late, is refused.
  uint8_t replyResult = 0;
  g_line.onUpcall = [&](const fakeline::Upcall&) {
    fakeline::AdvanceMs(50);
    replyResult = TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0);
  };
  TakeOutput();
  Feed(peer::Frame(5, 4, 9, {1}));
  EXPECT_EQ(replyResult, 1);
  EXPECT_TRUE(g_line.output.empty());
  EXPECT_GT(g_line.inputDiscards, 0);
  // In time it goes out.
  g_line.onUpcall = [&](const fakeline::Upcall&) {
    fakeline::AdvanceMs(20);
    replyResult = TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0);
  };
  Feed(peer::Frame(5, 4, 9, {1}));
  EXPECT_EQ(replyResult, 0);
}

TEST_F(Gate, RefusedRequestStillBecomesTheSavedRequest) {
  g_line.input = {0x00};
  const uint8_t data[] = {9, 8, 7};
  node->lastFrameNoReply = 1;
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 12, data, 3, 1), 1);
  EXPECT_EQ(node->savedLength, 3);
  EXPECT_EQ(node->savedDestination, 12);
  EXPECT_EQ(node->savedFrameType, 5);
  EXPECT_EQ(std::memcmp(node->savedData, data, 3), 0);
  EXPECT_EQ(node->lastFrameNoReply, 1);
}

TEST_F(Gate, PacketJamRefusesAndLongFramesAreNotSent) {
  const uint8_t data[502] = {};
  node->SilenceTimer.store(10);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 502, 1), 1);
  EXPECT_EQ(node->savedLength, 0) << "an over-long request is not saved";
  EXPECT_TRUE(g_line.output.empty());
  control->jamActive.store(1);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 1, 0), 1);
  control->jamActive.store(0);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 501, 0), 0);
  EXPECT_EQ(g_line.output.size(), 511u);
}

TEST_F(Gate, SwitchesReachTheWire) {
  node->SilenceTimer.store(10);
  const uint8_t data[] = {1, 2};
  TarbusLink_CheckSumError(fakeline::kPortName);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 2, 0), 0);
  std::vector<uint8_t> out = TakeOutput();
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[10], 0xFF);
  EXPECT_EQ(out[11], 0xFF);
  EXPECT_EQ(control->checksumErrorArmed.load(), 0);
  TarbusLink_DisableMSTPFraming(fakeline::kPortName, 1);
  node->SilenceTimer.store(10);
  EXPECT_EQ(TarbusLink_SendFrame(fakeline::kPortName, 9, data, 2, 0), 0);
  EXPECT_EQ(TakeOutput(), (std::vector<uint8_t>{1, 2}));
}

}  // namespace
