// The chunk transfer: window, in-order acknowledgements, rewinds, the
// programming error and the progress figure. Posting is recorded by a double
// and completions are delivered by hand, or by a fake link on a thread of its
// own for the race between the worker's advance and the handler's rewind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fake_link.h"
#include "package/package.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"
#include "upgrade/upgrade_ops.h"

namespace {

using upgradetest::Bytes;
using S = ProgrammingState;

constexpr int kProduct = 20;

// Posted chunk requests, by index, in the order posted.
std::vector<uint32_t> posted;

uint32_t IndexOf(const uint8_t* request) {
  const uint32_t address = (uint32_t(request[2]) << 24) | (uint32_t(request[3]) << 16) |
                           (uint32_t(request[4]) << 8) | request[5];
  return (address - PackageChunk(kProduct, 0)->targetAddress) / kChunkSize;
}

int RecordPost(const char*, uint8_t, const uint8_t* data, uint16_t, uint8_t,
               service::CompletionCallback) {
  posted.push_back(IndexOf(data));
  return 0;
}

Bytes Ack(uint32_t index) {
  const uint32_t a = PackageChunk(kProduct, static_cast<uint16_t>(index))->targetAddress;
  return {0x01, kServiceChunk, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

void Complete(const Bytes& reply) {
  OnChunkReply("p", 1, reply.data(), 16, static_cast<uint16_t>(reply.size()), UPCALL_DATA);
}
void Fail() { OnChunkReply("p", 1, nullptr, 0, 0, UPCALL_NO_REPLY); }

class ChunkTransfer : public testing::Test {
 protected:
  void SetUp() override {
    InitProgrammingWorker();
    ops_ = Upgrade();
    ops_.postRequest = RecordPost;
    SetUpgradeOps(&ops_);
    posted.clear();
    SetTransferTarget("p", 16);
    ResetTransfer(kProduct, PackageChunkCount(kProduct));
    ASSERT_GT(transfer.chunkTotal.load(), 40);
  }
  void TearDown() override {
    // Every request completes once: give back the window's units still out.
    while (transfer.inFlight.load() > 0) Fail();
    SetUpgradeOps(nullptr);
  }
  void Send(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(SendNextChunk(), S::TRANSFER);
  }
  UpgradeOps ops_;
};

TEST_F(ChunkTransfer, RequestCarriesAddressLengthAndData) {
  uint8_t request[kMaxChunkRequest];
  const uint16_t last = static_cast<uint16_t>(PackageChunkCount(kProduct) - 1);
  for (uint16_t index : {uint16_t(0), last}) {
    const FirmwareChunk* chunk = PackageChunk(kProduct, index);
    ASSERT_EQ(BuildChunkRequest(kProduct, index, request), 8 + chunk->length);
    const uint32_t a = chunk->targetAddress;
    const uint8_t header[] = {0x01, 0xED, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                              uint8_t(a), 0x00, uint8_t(chunk->length)};
    EXPECT_EQ(std::memcmp(request, header, 8), 0);
    EXPECT_EQ(std::memcmp(request + 8, chunk->data, chunk->length), 0);
  }
  EXPECT_EQ(BuildChunkRequest(kProduct, PackageChunkCount(kProduct), request), 0);
  EXPECT_EQ(BuildChunkRequest(99, 0, request), 0);
}

TEST_F(ChunkTransfer, NoChunksEndsAtOnceAndReportsNothing) {
  ResetTransfer(99, 0);
  EXPECT_EQ(SendNextChunk(), S::TRANSFER_DONE);
  EXPECT_EQ(ProgrammingPercent(), 0);
  EXPECT_TRUE(posted.empty());
}

TEST_F(ChunkTransfer, PercentTruncatesAndReachesHundredOnlyAtTheEnd) {
  const uint32_t total = transfer.chunkTotal.load();
  transfer.chunksAcked.store(total - 1);
  EXPECT_EQ(ProgrammingPercent(), static_cast<int>((total - 1) * 100.0 / total));
  EXPECT_LT(ProgrammingPercent(), 100);
  transfer.chunksAcked.store(total);
  EXPECT_EQ(ProgrammingPercent(), 100);
}

TEST_F(ChunkTransfer, WindowHoldsTwentyInFlight) {
  Send(kChunkWindow);
  EXPECT_EQ(posted.size(), 20u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendNextChunk(), S::TRANSFER);  // no unit free: waits for one, then gives up
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(posted.size(), 20u);
  Complete(Ack(0));
  Send(1);
  EXPECT_EQ(posted.back(), 20u);
  EXPECT_EQ(transfer.chunksAcked.load(), 1u);
}

// Completions come in the order of the posts; what each one carries may
// name another chunk. chunksAcked counts only in order, yet an
// early acknowledgement proves nothing (the chunk it names may not have been
// heard) and only the chunk whose own request went unanswered goes again.
TEST_F(ChunkTransfer, AcknowledgementsOutOfOrderAreKeptAndOnlyTheMissingChunkGoesAgain) {
  Send(3);
  Complete(Ack(1));  // chunk 0's completion names chunk 1, early: chunk 0 goes again
  EXPECT_EQ(transfer.chunksAcked.load(), 0u);
  Complete(Ack(1));  // chunk 1's own
  Complete(Ack(2));
  EXPECT_EQ(transfer.chunksAcked.load(), 0u);
  Send(2);
  EXPECT_EQ(posted, (std::vector<uint32_t>{0, 1, 2, 0, 3}));
  Complete(Ack(0));
  EXPECT_EQ(transfer.chunksAcked.load(), 3u);
  Complete(Ack(3));
  EXPECT_EQ(transfer.chunksAcked.load(), 4u);
}

TEST_F(ChunkTransfer, FailedOrRefusedChunksAloneGoAgain) {
  Send(6);
  Complete(Ack(0));
  Fail();                  // chunk 1
  Complete(Ack(2));
  Complete({0x01, 0x84});  // chunk 3 refused
  Complete(Ack(4));
  EXPECT_EQ(transfer.chunksAcked.load(), 1u);
  Send(3);
  EXPECT_EQ(posted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 1, 3, 6}));
  Complete(Ack(5));
  Complete(Ack(1));
  EXPECT_EQ(transfer.chunksAcked.load(), 3u);
  Complete(Ack(3));
  Complete(Ack(6));
  EXPECT_EQ(transfer.chunksAcked.load(), 7u);
}

// A reply that comes late lands on the completion of a later request: it
// counts for the chunk it names even though that chunk was sent again, and
// the later request's own chunk goes again.
TEST_F(ChunkTransfer, LateAcknowledgementOfAChunkSentAgainCounts) {
  Send(2);
  Fail();  // chunk 0: its reply is late
  Send(1);
  Complete(Ack(0));  // chunk 1's completion carries chunk 0's late reply
  EXPECT_EQ(transfer.chunksAcked.load(), 1u);
  Complete(Ack(0));  // the repeat's own reply: nothing new
  Send(2);
  EXPECT_EQ(posted, (std::vector<uint32_t>{0, 1, 0, 1, 2}));
  Complete(Ack(1));
  Complete(Ack(2));
  EXPECT_EQ(transfer.chunksAcked.load(), 3u);
}

// The first unacknowledged chunk holds new chunks to the window ahead of it
// while it goes again.
TEST_F(ChunkTransfer, NewChunksStayWithinTheWindowOfTheFirstUnacknowledged) {
  Send(kChunkWindow);
  Fail();  // chunk 0
  for (uint32_t i = 1; i < kChunkWindow; ++i) Complete(Ack(i));
  Send(2);
  EXPECT_EQ(posted[kChunkWindow], 0u);
  EXPECT_EQ(posted[kChunkWindow + 1], uint32_t(kChunkWindow));
  EXPECT_EQ(SendNextChunk(), S::TRANSFER);  // chunk 21 would run too far ahead
  EXPECT_EQ(posted.size(), kChunkWindow + 2u);
  Complete(Ack(0));
  EXPECT_EQ(transfer.chunksAcked.load(), uint32_t(kChunkWindow));
  Send(1);
  EXPECT_EQ(posted.back(), kChunkWindow + 1u);
}

TEST_F(ChunkTransfer, AllSentWaitsForAcknowledgementsWithoutSending) {
  const uint32_t total = transfer.chunkTotal.load();
  transfer.chunksSent.store(total);
  transfer.chunksAcked.store(total - 3);
  for (uint32_t i = total - 3; i < total; ++i) transfer.status[i].store(CHUNK_IN_FLIGHT);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SendNextChunk(), S::TRANSFER);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(posted.empty());
}

// An acknowledgement that names a chunk outside the window (a repeat of one
// acknowledged before) among the last chunks: the chunk it completed goes
// again rather than leave the transfer waiting for ever.
TEST_F(ChunkTransfer, ChunkNeverAcknowledgedNearTheEndIsSentAgain) {
  const uint32_t total = transfer.chunkTotal.load();
  transfer.chunksAcked.store(total - 5);
  transfer.chunksSent.store(total - 5);
  Send(5);
  Complete(Ack(total - 6));  // repeats the one before
  for (uint32_t i = total - 4; i < total; ++i) Complete(Ack(i));
  EXPECT_EQ(transfer.chunksAcked.load(), total - 5);
  Send(1);
  EXPECT_EQ(posted.back(), total - 5);
  EXPECT_EQ(posted.size(), 6u);
  Complete(Ack(total - 5));
  EXPECT_EQ(SendNextChunk(), S::TRANSFER_DONE);
}

TEST_F(ChunkTransfer, ProgrammingErrorStopsEverythingWithItsMessages) {
  Send(3);
  testing::internal::CaptureStdout();
  Complete({0x01, kProgrammingError});
  Complete({0x01, kProgrammingError});  // said once
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\r\nPROGRAMMING ERROR (0x8A)\r\n"
            "Please Power Cycle The Unit and Restart This Application.\r\n");
  Complete(Ack(2));
  EXPECT_EQ(transfer.chunksAcked.load(), 0u);  // nothing is processed any more
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendNextChunk(), S::TRANSFER);
  EXPECT_EQ(posted.size(), 3u);
}

// The worker advances chunksSent while the link thread rewinds it: a lost
// rewind would leave a chunk that is never sent again and a transfer that
// never ends. A device that fails one request in eight, on a thread of its
// own, against the worker's own loop.
TEST(ChunkTransferRace, EveryChunkIsAcknowledgedThroughFailures) {
  InitProgrammingWorker();
  SetTransferTarget("p", 16);
  UpgradeOps ops = Upgrade();
  ops.postRequest = upgradetest::FakeLink::Post;
  SetUpgradeOps(&ops);
  std::mt19937 random(7);
  std::vector<int> heard(PackageChunkCount(kProduct), 0);
  upgradetest::FakeLink link;
  link.Start([&](const Bytes& request, uint8_t) {
    if (random() % 8 == 0) return upgradetest::FakeReply{UPCALL_NO_REPLY, {}};
    ++heard[IndexOf(request.data())];
    return upgradetest::FakeReply{UPCALL_DATA, Ack(IndexOf(request.data()))};
  });
  ResetTransfer(kProduct, PackageChunkCount(kProduct));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  S state = S::TRANSFER;
  while (state == S::TRANSFER && std::chrono::steady_clock::now() < deadline)
    state = SendNextChunk();
  link.Stop();
  SetUpgradeOps(nullptr);
  EXPECT_EQ(state, S::TRANSFER_DONE);
  EXPECT_EQ(transfer.chunksAcked.load(), transfer.chunkTotal.load());
  for (size_t i = 0; i < heard.size(); ++i) ASSERT_GT(heard[i], 0) << "chunk " << i;
}

// A device that loses requests, loses replies, answers late (on the next
// request's completion) and repeats its last acknowledgement, over the whole
// image on a thread of its own: every chunk ends up in its flash, and no
// chunk goes again without cause.
TEST(ChunkTransferRace, WholeImageThroughLostRepeatedAndLateAcknowledgements) {
  InitProgrammingWorker();
  SetTransferTarget("p", 16);
  UpgradeOps ops = Upgrade();
  ops.postRequest = upgradetest::FakeLink::Post;
  SetUpgradeOps(&ops);
  const uint16_t total = PackageChunkCount(kProduct);
  const uint32_t base = PackageChunk(kProduct, 0)->targetAddress;
  const FirmwareChunk* last = PackageChunk(kProduct, static_cast<uint16_t>(total - 1));
  std::vector<uint8_t> flash(last->targetAddress + last->length - base, 0xFF);
  std::vector<int> heard(total, 0);
  std::mt19937 random(11);
  Bytes late;     // a reply held back: it comes with the next completion
  Bytes lastAck;  // the device's last acknowledgement
  int posts = 0;
  upgradetest::FakeLink link;
  link.Start([&](const Bytes& request, uint8_t) {
    ++posts;
    const uint32_t draw = random() % 100;
    if (draw < 5) return upgradetest::FakeReply{UPCALL_NO_REPLY, {}};  // request lost
    const uint32_t index = IndexOf(request.data());
    ++heard[index];
    std::memcpy(&flash[PackageChunk(kProduct, static_cast<uint16_t>(index))->targetAddress - base],
                request.data() + kChunkHeaderSize, request[7]);
    Bytes reply = Ack(index);
    if (!late.empty()) {  // the late one goes out in place of this one's own
      reply = late;
      late.clear();
    }
    if (draw < 10) return upgradetest::FakeReply{UPCALL_NO_REPLY, {}};  // reply lost
    if (draw < 14 && late.empty()) {
      late = reply;  // answered after the wait for it is over
      return upgradetest::FakeReply{UPCALL_NO_REPLY, {}};
    }
    if (draw < 18 && !lastAck.empty()) return upgradetest::FakeReply{UPCALL_DATA, lastAck};
    lastAck = reply;
    return upgradetest::FakeReply{UPCALL_DATA, reply};
  });
  ResetTransfer(kProduct, total);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  S state = S::TRANSFER;
  while (state == S::TRANSFER && std::chrono::steady_clock::now() < deadline)
    state = SendNextChunk();
  while (transfer.inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline)
    platform::SleepMs(1);
  link.Stop();
  SetUpgradeOps(nullptr);
  EXPECT_EQ(state, S::TRANSFER_DONE);
  EXPECT_EQ(transfer.chunksAcked.load(), total);
  for (uint16_t i = 0; i < total; ++i) {
    const FirmwareChunk* chunk = PackageChunk(kProduct, i);
    ASSERT_EQ(std::memcmp(&flash[chunk->targetAddress - base], chunk->data, chunk->length), 0)
        << "chunk " << i << " heard " << heard[i] << " times";
  }
  // About one exchange in five goes wrong here; a resend of the window
  // behind each would post several times the image.
  EXPECT_LT(posts, total * 3 / 2) << posts << " chunk requests for " << total << " chunks";
}

}  // namespace
