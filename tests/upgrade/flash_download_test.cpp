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

TEST_F(ChunkTransfer, OnlyTheNextChunkInOrderIsAcknowledged) {
  Send(3);
  Complete(Ack(1));  // early: chunk 0 is still out
  EXPECT_EQ(transfer.chunksAcked.load(), 0u);
  EXPECT_EQ(transfer.chunksSent.load(), 3u);  // neither counted nor resent
  Complete(Ack(0));
  Complete(Ack(0));  // repeated
  EXPECT_EQ(transfer.chunksAcked.load(), 1u);
  // Chunk 1's own acknowledgement was taken early and is gone; its failure
  // would rewind, here a refusal does.
  Complete({0x01, 0x84});
  EXPECT_EQ(transfer.chunksSent.load(), 1u);
  Send(2);
  EXPECT_EQ(posted, (std::vector<uint32_t>{0, 1, 2, 1, 2}));
}

TEST_F(ChunkTransfer, FailureRewindsWhileLaterChunksAreInFlight) {
  Send(5);
  Complete(Ack(0));
  Fail();  // chunk 1
  EXPECT_EQ(transfer.chunksSent.load(), 1u);
  Complete(Ack(1));  // a late acknowledgement in order still counts
  Complete(Ack(2));
  EXPECT_EQ(transfer.chunksAcked.load(), 3u);
  EXPECT_EQ(transfer.chunksSent.load(), 1u);  // the rewind never moves forward by itself
  Send(1);
  EXPECT_EQ(posted.back(), 1u);
}

TEST_F(ChunkTransfer, AllSentWaitsForAcknowledgementsWithoutSending) {
  const uint32_t total = transfer.chunkTotal.load();
  transfer.chunksSent.store(total);
  transfer.chunksAcked.store(total - 3);
  transfer.inFlight.store(3);  // three acknowledgements to come
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SendNextChunk(), S::TRANSFER);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(posted.empty());
  transfer.inFlight.store(0);
}

// An acknowledgement that names another chunk among the last twenty leaves
// that chunk unacknowledged with nothing left to send: once nothing is in
// flight the transfer sends it again instead of waiting for ever.
TEST_F(ChunkTransfer, ChunkNeverAcknowledgedNearTheEndIsSentAgain) {
  const uint32_t total = transfer.chunkTotal.load();
  transfer.chunksAcked.store(total - 5);
  transfer.chunksSent.store(total - 5);
  Send(5);
  Complete(Ack(total - 6));  // repeats the one before
  for (uint32_t i = total - 4; i < total; ++i) Complete(Ack(i));
  EXPECT_EQ(transfer.chunksAcked.load(), total - 5);
  EXPECT_EQ(SendNextChunk(), S::TRANSFER);  // rewinds
  Send(1);
  EXPECT_EQ(posted.back(), total - 5);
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

}  // namespace
