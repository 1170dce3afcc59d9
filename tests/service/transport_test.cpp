// The transport over a recording double of the link: the test plays the link
// thread, handing out the token and delivering outcomes, so that the order of
// events is exact. Station listening runs on real ptys.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "platform/sync.h"
#include "service/transport.h"
#include "support/pty_pair.h"

// Allocation failure on demand, for the posted request's allocations.
namespace {
std::atomic<int> failNothrowAllocations{0};
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowAllocations.load() > 0) {
    failNothrowAllocations.fetch_sub(1);
    return nullptr;
  }
  return ::operator new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowAllocations.load() > 0) {
    failNothrowAllocations.fetch_sub(1);
    return nullptr;
  }
  return ::operator new[](size);
}

namespace {

using namespace service;
using Octets = std::vector<uint8_t>;

struct SentFrame {
  std::string port;
  uint8_t destination;
  Octets data;
  uint8_t expectReply;
};

struct FakeLink {
  std::mutex mutex;
  std::vector<LinkConfig> inits;
  std::vector<std::string> initNames;
  std::vector<SentFrame> sent;
  std::vector<std::string> unInits;
  unsigned char initResult = 0;
  unsigned char sendResult = 0;
  unsigned char unInitResult = 0;
} fake;

unsigned char FakeInit(const LinkConfig* config) {
  std::lock_guard<std::mutex> hold(fake.mutex);
  fake.inits.push_back(*config);
  fake.initNames.emplace_back(config->portName);
  return fake.initResult;
}
unsigned char FakeUnInit(const char* portName) {
  std::lock_guard<std::mutex> hold(fake.mutex);
  fake.unInits.emplace_back(portName);
  return fake.unInitResult;
}
unsigned char FakeSendFrame(const char* portName, unsigned char destination,
                            const unsigned char* data, unsigned short length,
                            unsigned char expectReply) {
  std::lock_guard<std::mutex> hold(fake.mutex);
  fake.sent.push_back({portName, destination, Octets(data, data + length), expectReply});
  return fake.sendResult;
}
const BusLinkOps kFakeOps = {FakeInit, FakeUnInit, FakeSendFrame};

size_t SentCount() {
  std::lock_guard<std::mutex> hold(fake.mutex);
  return fake.sent.size();
}

// What posted requests' completions saw.
struct Completion {
  std::string port;
  int portLength;
  Octets reply;
  bool nullReply;
  uint8_t source;
  uint8_t code;
};
std::mutex completionsMutex;
std::vector<Completion> completions;
platform::Semaphore* window = nullptr;  // a caller's window of posted requests

int RecordCompletion(const char* port, int portLength, const uint8_t* reply, uint8_t source,
                     uint16_t length, uint8_t code) {
  std::lock_guard<std::mutex> hold(completionsMutex);
  completions.push_back({port, portLength, reply ? Octets(reply, reply + length) : Octets{},
                         reply == nullptr, source, code});
  if (window != nullptr) platform::SemaphoreRelease(window);
  return 0;
}

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    SetBusLinkOps(&kFakeOps);
    std::lock_guard<std::mutex> hold(fake.mutex);
    fake.inits.clear();
    fake.initNames.clear();
    fake.sent.clear();
    fake.unInits.clear();
    fake.initResult = fake.sendResult = fake.unInitResult = 0;
    completions.clear();
  }
  void TearDown() override {
    fake.unInitResult = 0;
    for (auto& pty : ptys) CloseBusPort(pty->slavePath().c_str());
    SetBusLinkOps(nullptr);
  }
  const char* NewPort() {
    ptys.push_back(std::make_unique<testsupport::PtyPair>());
    return ptys.back()->slavePath().c_str();
  }
  std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
};

const uint8_t kPing[] = {0x01, 0x01};

TEST_F(Transport, OpenStartsTheLinkWithTheBusConfigurationOnce) {
  const char* port = NewPort();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(OpenBusPort(port), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 190);  // one read time-out of silence
  ASSERT_EQ(fake.inits.size(), 1u);
  const LinkConfig& config = fake.inits[0];
  EXPECT_EQ(fake.initNames[0], port);
  EXPECT_EQ(config.baudRate, 38400);
  EXPECT_EQ(config.maxMaster, 15);
  EXPECT_EQ(config.maxInfoFrames, 20);  // the chunk window: a sole master polls less often
  EXPECT_EQ(config.stationAddress, 0);
  EXPECT_EQ(config.tokenObtained, &OnTokenObtained);
  EXPECT_EQ(config.upcall, &OnUpcall);
  // Listening gave the line back: it opens exclusively again.
  platform::SerialPort* holder = platform::SerialOpen(port, platform::SERIAL_READ);
  ASSERT_NE(holder, nullptr);
  // Open already: nothing happens, not even listening, which could not even
  // open the line now that it is held.
  testing::internal::CaptureStdout();
  EXPECT_EQ(OpenBusPort(port), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fake.inits.size(), 1u);
  platform::SerialClose(holder);
}

TEST_F(Transport, EightPortsOpenAndANinthIsRefused) {
  for (int i = 0; i < kPortSlots; ++i) ASSERT_EQ(OpenBusPort(NewPort()), 0) << i;
  EXPECT_EQ(OpenBusPort(NewPort()), TRANSPORT_NO_STATION);
  EXPECT_EQ(fake.inits.size(), 8u);
  // Closing one frees its slot for the ninth.
  EXPECT_EQ(CloseBusPort(ptys[0]->slavePath().c_str()), 0);
  EXPECT_EQ(OpenBusPort(ptys[8]->slavePath().c_str()), 0);
}

TEST_F(Transport, NamesLongerThanTheSlotAreRefused) {
  char dir[] = "/tmp/flsXXXXXX";  // 14 characters
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* target = NewPort();
  const std::string exact = std::string(dir) + "/abcde";   // 20 characters
  const std::string longer = std::string(dir) + "/abcdef"; // 21 characters
  ASSERT_EQ(exact.size(), kMaxPortName);
  ASSERT_EQ(symlink(target, exact.c_str()), 0);
  ASSERT_EQ(symlink(target, longer.c_str()), 0);

  EXPECT_EQ(OpenBusPort(longer.c_str()), TRANSPORT_NO_STATION);
  EXPECT_TRUE(fake.inits.empty());
  ASSERT_EQ(OpenBusPort(exact.c_str()), 0);
  EXPECT_EQ(fake.initNames.at(0), exact);
  EXPECT_EQ(CloseBusPort(exact.c_str()), 0);
  EXPECT_EQ(OpenBusPort(nullptr), TRANSPORT_NO_STATION);
  EXPECT_EQ(OpenBusPort(""), TRANSPORT_NO_STATION);
  unlink(exact.c_str());
  unlink(longer.c_str());
  rmdir(dir);
}

TEST_F(Transport, LinkThatDoesNotStartLeavesNothingClaimed) {
  const char* port = NewPort();
  fake.initResult = 255;
  EXPECT_EQ(OpenBusPort(port), TRANSPORT_LINK_FAILED);
  EXPECT_EQ(PostRequest(port, 5, kPing, 2, 1, RecordCompletion), TRANSPORT_NOT_OPEN);
  EXPECT_EQ(CloseBusPort(port), TRANSPORT_LINK_FAILED);
  fake.initResult = 0;
  EXPECT_EQ(OpenBusPort(port), 0);
}

TEST_F(Transport, UnopenedPortsAndMissingArguments) {
  const char* port = NewPort();
  uint8_t code = 9;
  EXPECT_EQ(SendRequest(port, 5, kPing, 2, 1, nullptr, nullptr, nullptr, &code),
            TRANSPORT_NOT_OPEN);
  EXPECT_EQ(PostRequest(port, 5, kPing, 2, 1, RecordCompletion), TRANSPORT_NOT_OPEN);
  EXPECT_EQ(CloseBusPort(port), TRANSPORT_LINK_FAILED);
  ASSERT_EQ(OpenBusPort(port), 0);
  EXPECT_EQ(SendRequest(nullptr, 5, kPing, 2, 1, nullptr, nullptr, nullptr, nullptr),
            TRANSPORT_NOT_OPEN);
  EXPECT_EQ(SendRequest(port, 5, nullptr, 2, 1, nullptr, nullptr, nullptr, nullptr),
            TRANSPORT_NOT_OPEN);
  EXPECT_EQ(PostRequest(port, 5, nullptr, 2, 1, RecordCompletion), TRANSPORT_NOT_OPEN);
  // Nothing to send: the link is told so.
  EXPECT_EQ(OnTokenObtained(port), 0);
  EXPECT_EQ(OnTokenObtained("not a port"), 0);
}

TEST_F(Transport, CloseThatTheLinkRefusesKeepsThePort) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  fake.unInitResult = 1;
  EXPECT_EQ(CloseBusPort(port), TRANSPORT_LINK_FAILED);
  EXPECT_EQ(PostRequest(port, 5, kPing, 2, 1, RecordCompletion), 0);
  fake.unInitResult = 0;
  EXPECT_EQ(CloseBusPort(port), 0);
}

TEST_F(Transport, BlockingRequestGetsItsReplyAndOneFrameIsInFlight) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  uint8_t reply[kReplyBufferSize] = {};
  uint8_t source = 0, code = 9;
  uint16_t length = 0;
  int result = 99;
  std::thread caller([&] {
    result = SendRequest(port, 17, kPing, 2, 1, &source, reply, &length, &code);
  });
  // Play the link: wait for the request, then hand out the token.
  while (OnTokenObtained(port) == 0) std::this_thread::yield();
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(fake.sent[0].destination, 17);
  EXPECT_EQ(fake.sent[0].data, (Octets{0x01, 0x01}));
  EXPECT_EQ(fake.sent[0].expectReply, 1);
  const uint8_t answer[] = {0x00, 0x01, 0x00, 0xCC};
  OnUpcall(port, answer, 17, sizeof answer, UPCALL_DATA);
  caller.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, UPCALL_DATA);
  EXPECT_EQ(source, 17);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Octets(reply, reply + 4), Octets(answer, answer + 4));
  EXPECT_EQ(OnTokenObtained(port), 0);  // the queue is empty again
}

TEST_F(Transport, TwoQueuedRequestsGoOutInOrderOneOutcomeApart) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  const uint8_t first[] = {0x01, 0x03, 0x01, 0x10, 0x09, 0x01};
  const uint8_t second[] = {0x01, 0xEB};
  ASSERT_EQ(PostRequest(port, 20, first, sizeof first, 1, RecordCompletion), 0);
  ASSERT_EQ(PostRequest(port, 21, second, sizeof second, 1, RecordCompletion), 0);

  EXPECT_EQ(OnTokenObtained(port), 1);
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(fake.sent[0].destination, 20);
  // Until its outcome arrives the first stays at the head: a new token
  // offers it again, never the second.
  fake.sendResult = 1;  // and the link refuses it this time
  EXPECT_EQ(OnTokenObtained(port), 1);
  EXPECT_EQ(fake.sent[1].destination, 20);
  fake.sendResult = 0;

  OnUpcall(port, nullptr, 0, 0, UPCALL_NO_REPLY);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].code, UPCALL_NO_REPLY);
  EXPECT_TRUE(completions[0].nullReply);
  EXPECT_EQ(completions[0].port, port);
  EXPECT_EQ(completions[0].portLength, static_cast<int>(std::strlen(port)));

  EXPECT_EQ(OnTokenObtained(port), 1);
  EXPECT_EQ(fake.sent[2].destination, 21);
  EXPECT_EQ(fake.sent[2].data, (Octets{0x01, 0xEB}));
  const uint8_t answer[] = {0x00, 0xEB, 25, 'M', 0};
  OnUpcall(port, answer, 21, sizeof answer, UPCALL_DATA);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1].reply, Octets(answer, answer + sizeof answer));
  EXPECT_EQ(completions[1].source, 21);
}

TEST_F(Transport, OutcomeBeforeTheHeadWasHandedToTheLinkIsDropped) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  const uint8_t stray[] = {0x00, 0x05, 0x01, 0x01, 0x00};
  // Empty queue: dropped.
  OnUpcall(port, stray, 40, sizeof stray, UPCALL_DATA);

  ASSERT_EQ(PostRequest(port, 20, kPing, 2, 1, RecordCompletion), 0);
  // A data frame from another station before the request went out must not
  // complete it with that station's data.
  OnUpcall(port, stray, 40, sizeof stray, UPCALL_DATA);
  EXPECT_TRUE(completions.empty());
  // Nor after the link refused to send it.
  fake.sendResult = 1;
  EXPECT_EQ(OnTokenObtained(port), 1);
  OnUpcall(port, stray, 40, sizeof stray, UPCALL_DATA);
  EXPECT_TRUE(completions.empty());
  fake.sendResult = 0;

  EXPECT_EQ(OnTokenObtained(port), 1);
  const uint8_t answer[] = {0x00, 0x01, 0x00, 0x00};
  OnUpcall(port, answer, 20, sizeof answer, UPCALL_DATA);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].source, 20);
  EXPECT_EQ(completions[0].reply, Octets(answer, answer + 4));
}

TEST_F(Transport, AnswerNamingAnotherServiceSendsTheRequestAgain) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  const uint8_t readAll[] = {0x01, 0x05, 0x01, 0x01};
  const uint8_t lateListReply[] = {0x00, 0x02, 0x02, 0x01, 0x07};  // an earlier request's
  const uint8_t readAllReply[] = {0x00, 0x05, 0x01, 0x01, 0x00};
  const uint8_t refused[] = {0x00, 0x85};
  struct Case {
    const char* what;
    std::vector<Octets> answers;  // one per sending of the request
    size_t sends;
    uint8_t code;
    Octets reply;
  } cases[] = {
      {"its own answer", {Octets(readAllReply, readAllReply + 5)}, 1, UPCALL_DATA,
       Octets(readAllReply, readAllReply + 5)},
      {"a refusal is its own",
       {Octets(refused, refused + 2)}, 1, UPCALL_DATA, Octets(refused, refused + 2)},
      {"a late answer to another service, then its own",
       {Octets(lateListReply, lateListReply + 5), Octets(readAllReply, readAllReply + 5)}, 2,
       UPCALL_DATA, Octets(readAllReply, readAllReply + 5)},
      {"another service at every sending",
       {Octets(lateListReply, lateListReply + 5), Octets(lateListReply, lateListReply + 5),
        Octets(lateListReply, lateListReply + 5)},
       3, UPCALL_UNEXPECTED_FRAME, Octets{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    completions.clear();
    fake.sent.clear();
    ASSERT_EQ(PostRequest(port, 20, readAll, sizeof readAll, 1, RecordCompletion), 0);
    for (const Octets& answer : c.answers) {
      ASSERT_EQ(OnTokenObtained(port), 1) << "the request is offered again";
      OnUpcall(port, answer.data(), 20, static_cast<uint16_t>(answer.size()), UPCALL_DATA);
    }
    EXPECT_EQ(SentCount(), c.sends);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].code, c.code);
    EXPECT_EQ(completions[0].reply, c.reply);
    EXPECT_EQ(OnTokenObtained(port), 0) << "nothing left to send";
  }
  // The boot loader's services answer with codes of their own.
  completions.clear();
  const uint8_t ready[] = {0x01, 0xEE};
  const uint8_t readyReply[] = {0x00, 0xED};
  ASSERT_EQ(PostRequest(port, 20, ready, sizeof ready, 1, RecordCompletion), 0);
  ASSERT_EQ(OnTokenObtained(port), 1);
  OnUpcall(port, readyReply, 20, sizeof readyReply, UPCALL_DATA);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].reply, Octets(readyReply, readyReply + 2));
}

// A late answer from another station, come while a request waits, ends the
// link's wait but is not the request's: the request goes out again and gets
// its own device's answer or none. A failure outcome is always its own.
TEST_F(Transport, AnswerFromAnotherStationIsNotTheRequestsOwn) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  struct Outcome {
    uint8_t source;
    Octets reply;  // empty: no reply within the wait
  };
  const Octets pingReply = {0x00, 0x01, 0x00, 0x00};
  const Octets readReply = {0x00, 0x03, 0x01, 0x10, 0x09, 0x01, 0x01, 0x2A};
  const Octets writeReply = {0x00, 0x0A, 0x11, 0x01};
  const Octets moveReply = {0x00, 0x04, 0x11, 0x01, 0x01};
  const Octets none;
  // Device 18 is told its user address 5: bus address 20.
  const Octets move = {0x01, 0x04, 0x11, 0x01, 0x01, 0x01, 0x05};
  struct Case {
    const char* what;
    Octets request;                // to device 18
    std::vector<Outcome> answers;  // one per sending of the request
    uint8_t code;
    uint8_t source;
    Octets reply;
  } cases[] = {
      {"ping: 17's late answer, then nobody",
       {0x01, 0x01}, {{17, pingReply}, {0, none}}, UPCALL_NO_REPLY, 0, none},
      {"ping: 17's late answer, then 18's own",
       {0x01, 0x01}, {{17, pingReply}, {18, pingReply}}, UPCALL_DATA, 18, pingReply},
      {"single-member read: 17's late answer, then 18's own",
       {0x01, 0x03, 0x01, 0x10, 0x09, 0x01}, {{17, readReply}, {18, readReply}}, UPCALL_DATA,
       18, readReply},
      {"record write: 17's late answer, then nobody",
       {0x01, 0x0A, 0x11, 0x01, 0x01, 0x01, 0x01, 0x05}, {{17, writeReply}, {0, none}},
       UPCALL_NO_REPLY, 0, none},
      {"address change answered from the old address", move, {{18, moveReply}}, UPCALL_DATA, 18,
       moveReply},
      {"address change answered from the new address", move, {{20, moveReply}}, UPCALL_DATA, 20,
       moveReply},
      {"address change: a third station's answer, then the new address's", move,
       {{17, moveReply}, {20, moveReply}}, UPCALL_DATA, 20, moveReply},
      {"another station at every sending",
       {0x01, 0x01}, {{17, pingReply}, {19, pingReply}, {17, pingReply}},
       UPCALL_UNEXPECTED_FRAME, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    completions.clear();
    fake.sent.clear();
    ASSERT_EQ(PostRequest(port, 18, c.request.data(), static_cast<uint16_t>(c.request.size()), 1,
                          RecordCompletion),
              0);
    for (const Outcome& answer : c.answers) {
      ASSERT_TRUE(completions.empty()) << "completed before its own outcome";
      ASSERT_EQ(OnTokenObtained(port), 1) << "the request is offered again";
      if (answer.reply.empty()) {
        OnUpcall(port, nullptr, 0, 0, UPCALL_NO_REPLY);
      } else {
        OnUpcall(port, answer.reply.data(), answer.source,
                 static_cast<uint16_t>(answer.reply.size()), UPCALL_DATA);
      }
    }
    ASSERT_EQ(SentCount(), c.answers.size());
    for (const SentFrame& frame : fake.sent) {
      EXPECT_EQ(frame.destination, 18);
      EXPECT_EQ(frame.data, c.request);
    }
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].code, c.code);
    EXPECT_EQ(completions[0].source, c.source);
    EXPECT_EQ(completions[0].reply, c.reply);
    EXPECT_EQ(completions[0].nullReply, c.reply.empty());
    EXPECT_EQ(OnTokenObtained(port), 0) << "nothing left to send";
  }
}

TEST_F(Transport, RequestWithoutReplyLeavesWhenOfferedWithoutCompletion) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  const uint8_t exitLoader[] = {0x01, 0xEF, 1, 2, 3, 4};
  ASSERT_EQ(PostRequest(port, 16, exitLoader, sizeof exitLoader, 0, RecordCompletion), 0);
  ASSERT_EQ(PostRequest(port, 16, kPing, 2, 1, RecordCompletion), 0);
  fake.sendResult = 1;  // gone even when refused
  EXPECT_EQ(OnTokenObtained(port), 1);
  fake.sendResult = 0;
  EXPECT_EQ(fake.sent[0].expectReply, 0);
  EXPECT_EQ(OnTokenObtained(port), 1);
  EXPECT_EQ(fake.sent[1].data, (Octets{0x01, 0x01}));
  EXPECT_TRUE(completions.empty());
}

TEST_F(Transport, FullQueueRefusesBothKinds) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  for (int i = 0; i < kRequestQueueCapacity; ++i)
    ASSERT_EQ(PostRequest(port, 30, kPing, 2, 1, RecordCompletion), 0) << i;
  EXPECT_EQ(PostRequest(port, 30, kPing, 2, 1, RecordCompletion), TRANSPORT_QUEUE_FULL);
  EXPECT_EQ(SendRequest(port, 30, kPing, 2, 1, nullptr, nullptr, nullptr, nullptr),
            TRANSPORT_QUEUE_FULL);
  EXPECT_EQ(CloseBusPort(port), 0);
  EXPECT_EQ(completions.size(), static_cast<size_t>(kRequestQueueCapacity));
}

// A request longer than one frame carries could never be sent: it is
// refused at once, and what follows on the port still goes out.
TEST_F(Transport, RequestLongerThanAFrameIsRefusedAndNothingQueued) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  std::vector<uint8_t> record(kMaxRequestLength + 11, 0x0A);  // a restore record of 512 octets
  for (uint16_t length : {static_cast<uint16_t>(kMaxRequestLength + 1),
                          static_cast<uint16_t>(record.size())}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(PostRequest(port, 30, record.data(), length, 1, RecordCompletion),
              TRANSPORT_TOO_LONG);
    EXPECT_EQ(SendRequest(port, 30, record.data(), length, 1, nullptr, nullptr, nullptr, nullptr),
              TRANSPORT_TOO_LONG);
    EXPECT_EQ(OnTokenObtained(port), 0) << "something was queued";
  }
  ASSERT_EQ(PostRequest(port, 30, record.data(), kMaxRequestLength, 1, RecordCompletion), 0);
  EXPECT_EQ(OnTokenObtained(port), 1);
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(fake.sent[0].data.size(), kMaxRequestLength);
}

TEST_F(Transport, PostThatCannotAllocateQueuesNothing) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  for (int failing = 1; failing <= 2; ++failing) {  // the request, then its data copy
    failNothrowAllocations = failing;
    EXPECT_EQ(PostRequest(port, 30, kPing, 2, 1, RecordCompletion), TRANSPORT_QUEUE_FULL);
    failNothrowAllocations = 0;
    EXPECT_EQ(OnTokenObtained(port), 0) << "something was queued";
  }
}

TEST_F(Transport, CloseCompletesEveryQueuedRequestAsNoReply) {
  const char* port = NewPort();
  ASSERT_EQ(OpenBusPort(port), 0);
  window = platform::SemaphoreCreate(0, 3);
  int result = 99;
  uint8_t code = 0;
  uint16_t length = 7;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    result = SendRequest(port, 40, kPing, 2, 1, nullptr, nullptr, &length, &code);
    returned = true;
  });
  // The blocking request is in flight when the port closes, the posted ones
  // queued behind it.
  while (OnTokenObtained(port) == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PostRequest(port, 30 + i, kPing, 2, 1, RecordCompletion), 0);
  EXPECT_FALSE(returned);
  ASSERT_EQ(CloseBusPort(port), 0);
  caller.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, UPCALL_NO_REPLY);
  EXPECT_EQ(length, 0);
  ASSERT_EQ(completions.size(), 3u);
  for (const auto& c : completions) {
    EXPECT_EQ(c.code, UPCALL_NO_REPLY);
    EXPECT_TRUE(c.nullReply);
  }
  // Each posted request gave its window unit back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::SemaphoreWait(window, 0), platform::WAIT_SIGNALED);
  platform::SemaphoreClose(window);
  window = nullptr;
  EXPECT_EQ(OnTokenObtained(port), 0);
}

TEST_F(Transport, StationChosenByListeningToTheBus) {
  struct Case {
    std::vector<uint8_t> tokensTo;
    int result;
    int station;
  } cases[] = {
      {{0, 1, 2}, 0, 3},
      {{0, 1, 2, 3}, TRANSPORT_NO_STATION, -1},
  };
  for (const auto& c : cases) {
    const char* port = NewPort();
    testsupport::PtyPair& peer = *ptys.back();
    fake.inits.clear();
    // A master at 9 passes the token round the stations in the list, over
    // and over, as long as the port listens. Each burst of five rounds is
    // enough to decide, and the first is on the line before listening
    // begins, so a master held up between bursts changes nothing.
    std::vector<uint8_t> burst;
    uint8_t from = 9;
    for (int round = 0; round < 5; ++round) {
      for (uint8_t to : c.tokensTo) {
        burst.insert(burst.end(), {0x55, 0xFF, 0x00, to, from, 0x00, 0x00, 0x00});
        from = to;
      }
    }
    peer.write(burst);
    std::atomic<bool> stop{false};
    std::thread master([&] {
      for (int round = 0; !stop && round < 200; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peer.write(burst);
      }
    });
    EXPECT_EQ(OpenBusPort(port), c.result);
    stop = true;
    master.join();
    if (c.station >= 0) {
      ASSERT_EQ(fake.inits.size(), 1u);
      EXPECT_EQ(fake.inits[0].stationAddress, c.station);
    } else {
      EXPECT_TRUE(fake.inits.empty());
    }
  }
}

TEST_F(Transport, InvalidListeningRange) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(FindFreeStation(NewPort(), 0, 16), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid Address Range 0 to 16.\r\n");
}

TEST_F(Transport, PortThatCannotBeOpenedForListening) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(OpenBusPort("/nonexistent/tty"), TRANSPORT_NO_STATION);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Opening port /nonexistent/tty Failed\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to open the comm port with error code "), std::string::npos) << out;
}

}  // namespace

namespace {

// Two threads opening and closing their own ports while a third sends on a
// port of its own, as the screens and a worker do: every claim and release
// is whole, so no queue is destroyed twice, no open port is left without
// one, and every slot is free again at the end.
TEST_F(Transport, ThreadsOpeningAndClosingTheirOwnPorts) {
  const char* steady = NewPort();
  ASSERT_EQ(OpenBusPort(steady), 0);
  const char* mine[2] = {NewPort(), NewPort()};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread sender([&] {
    while (!stop.load()) {
      if (PostRequest(steady, 9, kPing, 2, 1, RecordCompletion) != 0) failures++;
      OnTokenObtained(steady);
      OnUpcall(steady, nullptr, 0, 0, UPCALL_NO_REPLY);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> openers;
  for (const char* port : mine) {
    openers.emplace_back([&, port] {
      for (int round = 0; round < 4; ++round) {
        if (OpenBusPort(port) != 0) failures++;
        if (PostRequest(port, 5, kPing, 2, 1, RecordCompletion) != 0) failures++;
        if (CloseBusPort(port) != 0) failures++;
      }
    });
  }
  for (auto& t : openers) t.join();
  stop = true;
  sender.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CloseBusPort(steady), 0);
  // Every slot is free again: eight ports open.
  for (int i = 0; i < kPortSlots; ++i) EXPECT_EQ(OpenBusPort(NewPort()), 0) << i;
}

// Two threads opening the same port at once: one link, both told it is open.
TEST_F(Transport, TwoThreadsOpeningOnePortStartOneLink) {
  const char* port = NewPort();
  int results[2] = {99, 99};
  std::thread a([&] { results[0] = OpenBusPort(port); });
  std::thread b([&] { results[1] = OpenBusPort(port); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(fake.inits.size(), 1u);
  EXPECT_EQ(CloseBusPort(port), 0);
  EXPECT_EQ(CloseBusPort(port), TRANSPORT_LINK_FAILED);
}

// A port's recovery lock: the recovery of one thread never closes the port
// or speaks Modbus on it while another thread has a device in its loader
// there, nor while another recovery has it; the owner of the loader may.
// Each case has a port name of its own: the locks live for the run.
TEST(PortRecoveryLock, WaitsForAnotherThreadsLoaderAndForAnotherRecovery) {
  const char* port = "/test/recovery-a";
  std::atomic<bool> begun{false}, ending{false}, tookAfterEnd{false};
  std::thread worker([&] {
    PortLoaderBegins(port);
    // Its own recovery passes while its device is in the loader.
    EXPECT_TRUE(TakePortRecovery(port, 0));
    GivePortRecovery(port);
    begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ending = true;
    PortLoaderEnds(port, false);
  });
  while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(TakePortRecovery(port, 600000));
  tookAfterEnd = ending.load();
  // A second recovery waits for this one; a loader entry too.
  std::atomic<bool> given{false}, secondAfterGive{false}, loaderAfterGive{false};
  std::thread second([&] {
    EXPECT_TRUE(TakePortRecovery(port, 600000));
    secondAfterGive = given.load();
    GivePortRecovery(port);
  });
  std::thread loader([&] {
    PortLoaderBegins(port);
    loaderAfterGive = given.load();
    PortLoaderEnds(port, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  given = true;
  GivePortRecovery(port);
  worker.join();
  second.join();
  loader.join();
  EXPECT_TRUE(tookAfterEnd);
  EXPECT_TRUE(secondAfterGive);
  EXPECT_TRUE(loaderAfterGive);
}

TEST(PortRecoveryLock, GivesUpAtItsBoundAndNeverSwitchesUnderALoaderLeftAlone) {
  const char* port = "/test/recovery-b";
  std::atomic<int> step{0};
  std::thread worker([&] {
    PortLoaderBegins(port);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The job ends without seeing its device run.
    PortLoaderEnds(port, true);
    step = 3;
    while (step != 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker may still switch the port of its own device.
    EXPECT_TRUE(TakePortRecovery(port, 0));
    GivePortRecovery(port);
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(TakePortRecovery(port, 50));  // the job runs: the bound runs out
  step = 2;
  while (step != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(TakePortRecovery(port, 600000));  // at once: nobody will end it
  step = 4;
  worker.join();
  // Found running: the port is free for a recovery again.
  PortLoaderLeft(port);
  EXPECT_TRUE(TakePortRecovery(port, 0));
  GivePortRecovery(port);
  // Another port was never held.
  EXPECT_TRUE(TakePortRecovery("/test/recovery-c", 0));
  GivePortRecovery("/test/recovery-c");
}

}  // namespace
