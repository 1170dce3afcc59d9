#include "upgrade/flash_download.h"

#include <cstdio>
#include <cstring>

#include "package/package.h"
#include "upgrade/programming_worker.h"
#include "upgrade/upgrade_ops.h"

TransferState transfer = {};
platform::Semaphore* progSemaphore = nullptr;

namespace {

// Where chunks go; written by the worker while no chunk is in flight.
char targetPort[32] = {};
uint8_t targetAddress = 0;

// Sets chunksSent back to `to` unless it already lies there or before:
// a rewind never moves the transfer forward past chunks not yet sent.
void RewindTo(uint32_t to) {
  uint32_t sent = transfer.chunksSent.load(std::memory_order_acquire);
  while (sent > to &&
         !transfer.chunksSent.compare_exchange_weak(sent, to, std::memory_order_acq_rel)) {
  }
}

void Halt(uint8_t code) {
  if (transfer.halted.exchange(1, std::memory_order_acq_rel) != 0) return;
  std::printf("\r\n");
  std::printf("PROGRAMMING ERROR (0x%02X)\r\n", code);
  std::printf("Please Power Cycle The Unit and Restart This Application.\r\n");
  std::fflush(stdout);
}

uint32_t ReadAddress(const uint8_t* octets) {
  return (uint32_t(octets[0]) << 24) | (uint32_t(octets[1]) << 16) | (uint32_t(octets[2]) << 8) |
         octets[3];
}

}  // namespace

void SetTransferTarget(const char* portName, uint8_t address) {
  std::snprintf(targetPort, sizeof targetPort, "%s", portName);
  targetAddress = address;
}

void ResetTransfer(int product, uint16_t chunkTotal) {
  transfer.product.store(product, std::memory_order_relaxed);
  transfer.chunksAcked.store(0, std::memory_order_relaxed);
  transfer.chunksSent.store(0, std::memory_order_relaxed);
  transfer.chunkTotal.store(chunkTotal, std::memory_order_release);
}

uint16_t BuildChunkRequest(int product, uint16_t index, uint8_t* out) {
  const FirmwareChunk* chunk = PackageChunk(product, index);
  if (chunk == nullptr || chunk->length == 0 || chunk->length > 255) return 0;
  out[0] = 0x01;
  out[1] = kServiceChunk;
  out[2] = static_cast<uint8_t>(chunk->targetAddress >> 24);
  out[3] = static_cast<uint8_t>(chunk->targetAddress >> 16);
  out[4] = static_cast<uint8_t>(chunk->targetAddress >> 8);
  out[5] = static_cast<uint8_t>(chunk->targetAddress);
  out[6] = 0x00;
  out[7] = static_cast<uint8_t>(chunk->length);
  std::memcpy(out + kChunkHeaderSize, chunk->data, chunk->length);
  return static_cast<uint16_t>(kChunkHeaderSize + chunk->length);
}

ProgrammingState SendNextChunk() {
  if (transfer.halted.load(std::memory_order_acquire) != 0) return ProgrammingState::TRANSFER;
  const uint32_t total = transfer.chunkTotal.load(std::memory_order_acquire);
  if (transfer.chunksAcked.load(std::memory_order_acquire) >= total)
    return ProgrammingState::TRANSFER_DONE;
  if (transfer.chunksSent.load(std::memory_order_acquire) >= total) {
    // Everything was sent, yet some chunk was never acknowledged in order
    // (its acknowledgement named another chunk) and nothing failed to rewind
    // the transfer: once nothing is in flight, send again from the first
    // chunk still unacknowledged, or the transfer would wait for ever.
    if (transfer.inFlight.load(std::memory_order_acquire) == 0)
      RewindTo(transfer.chunksAcked.load(std::memory_order_acquire));
    return ProgrammingState::TRANSFER;
  }
  if (platform::SemaphoreWait(progSemaphore, kChunkWindowWaitMs) != platform::WAIT_SIGNALED)
    return ProgrammingState::TRANSFER;

  const uint32_t acked = transfer.chunksAcked.load(std::memory_order_acquire);
  uint32_t sent = transfer.chunksSent.load(std::memory_order_acquire);
  if (sent > acked + kChunkWindow) {
    RewindTo(acked);
    sent = transfer.chunksSent.load(std::memory_order_acquire);
  }
  const int product = transfer.product.load(std::memory_order_relaxed);
  uint8_t request[kMaxChunkRequest];
  const uint16_t length =
      sent <= 0xFFFF ? BuildChunkRequest(product, static_cast<uint16_t>(sent), request) : 0;
  if (length == 0) {
    platform::SemaphoreRelease(progSemaphore);
    return ProgrammingState::TRANSFER_DONE;
  }
  transfer.inFlight.fetch_add(1, std::memory_order_acq_rel);
  if (Upgrade().postRequest(targetPort, targetAddress, request, length, 1, OnChunkReply) != 0) {
    transfer.inFlight.fetch_sub(1, std::memory_order_acq_rel);
    platform::SemaphoreRelease(progSemaphore);
    return ProgrammingState::TRANSFER;
  }
  // Advance past the chunk just posted, unless a failure has rewound the
  // transfer meanwhile: then the rewind stands and this chunk goes again.
  transfer.chunksSent.compare_exchange_strong(sent, sent + 1, std::memory_order_acq_rel);
  return ProgrammingState::TRANSFER;
}

int OnChunkReply(const char*, int, const uint8_t* reply, uint8_t, uint16_t replyLength,
                 uint8_t code) {
  platform::SemaphoreRelease(progSemaphore);
  if (transfer.halted.load(std::memory_order_acquire) == 0) {
    const bool delivered = code == 0 && reply != nullptr;
    if (delivered && replyLength >= 2 && reply[1] == kProgrammingError) {
      Halt(reply[1]);
    } else if (!delivered || replyLength < 2 || reply[1] != kServiceChunk) {
      RewindTo(transfer.chunksAcked.load(std::memory_order_acquire));
    } else if (replyLength >= 6) {
      const uint32_t acked = transfer.chunksAcked.load(std::memory_order_acquire);
      const FirmwareChunk* expected =
          acked <= 0xFFFF
              ? PackageChunk(transfer.product.load(std::memory_order_relaxed),
                             static_cast<uint16_t>(acked))
              : nullptr;
      // Only the acknowledgement of the next chunk in order counts; one that
      // names another chunk (early, repeated) changes nothing.
      uint32_t expectedIndex = acked;
      if (expected != nullptr && ReadAddress(reply + 2) == expected->targetAddress)
        transfer.chunksAcked.compare_exchange_strong(expectedIndex, acked + 1,
                                                     std::memory_order_acq_rel);
    }
  }
  transfer.inFlight.fetch_sub(1, std::memory_order_acq_rel);
  return 1;
}

int ProgrammingPercent() {
  const uint32_t total = transfer.chunkTotal.load(std::memory_order_acquire);
  if (total == 0) return 0;
  const double percent =
      transfer.chunksAcked.load(std::memory_order_acquire) * 100.0 / static_cast<double>(total);
  return static_cast<int>(percent);
}
