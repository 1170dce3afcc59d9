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

// Moves a chunk from one status to another unless something else moved it
// first (an acknowledgement is for good).
bool MoveStatus(uint32_t index, uint8_t from, uint8_t to) {
  return transfer.status[index & 0xFFFF].compare_exchange_strong(from, to,
                                                                 std::memory_order_acq_rel);
}

// The first chunk to send: one whose request failed, from the first
// unacknowledged chunk on, before one not sent yet; none (the total) while
// everything sent is in flight or acknowledged, or while the chunks not yet
// sent lie beyond the window ahead of the first unacknowledged one.
uint32_t NextToSend(uint32_t total) {
  const uint32_t acked = transfer.chunksAcked.load(std::memory_order_acquire);
  const uint32_t sent = transfer.chunksSent.load(std::memory_order_acquire);
  for (uint32_t i = acked; i < sent && i < total; ++i)
    if (transfer.status[i & 0xFFFF].load(std::memory_order_acquire) == CHUNK_TO_SEND) return i;
  if (sent < total && sent <= acked + kChunkWindow) return sent;
  return total;
}

// The chunk whose target address an acknowledgement names: the completed
// request's own chunk, or another of the window; the total when it names none.
uint32_t ChunkAt(uint32_t address, bool known, uint32_t own, uint32_t total) {
  const int product = transfer.product.load(std::memory_order_relaxed);
  const FirmwareChunk* mine = known && own < total ? PackageChunk(product, static_cast<uint16_t>(own))
                                                   : nullptr;
  if (mine != nullptr && mine->targetAddress == address) return own;
  const uint32_t acked = transfer.chunksAcked.load(std::memory_order_acquire);
  const uint32_t sent = transfer.chunksSent.load(std::memory_order_acquire);
  for (uint32_t i = acked; i < sent && i < total; ++i) {
    // Another chunk's acknowledgement is a late reply only when that chunk
    // went again; otherwise it comes early and proves nothing.
    if (transfer.resent[i & 0xFFFF].load(std::memory_order_acquire) == 0) continue;
    const FirmwareChunk* chunk = PackageChunk(product, static_cast<uint16_t>(i));
    if (chunk != nullptr && chunk->targetAddress == address) return i;
  }
  return total;
}

// chunksAcked over every chunk acknowledged in order. Only the completing
// thread advances it; the compare keeps a second one from counting twice.
void AdvanceAcked(uint32_t total) {
  uint32_t acked = transfer.chunksAcked.load(std::memory_order_acquire);
  while (acked < total &&
         transfer.status[acked & 0xFFFF].load(std::memory_order_acquire) == CHUNK_ACKNOWLEDGED) {
    if (transfer.chunksAcked.compare_exchange_weak(acked, acked + 1, std::memory_order_acq_rel))
      ++acked;
  }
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
  transfer.requestsPosted.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < chunkTotal; ++i) {
    transfer.status[i].store(CHUNK_TO_SEND, std::memory_order_relaxed);
    transfer.resent[i].store(0, std::memory_order_relaxed);
  }
  // Nothing is in flight here: the ring starts empty where it stands.
  transfer.postedTail.store(transfer.postedHead.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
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
  // Nothing to send while every chunk sent is in flight or acknowledged:
  // the worker waits for completions without taking a unit of the window.
  if (NextToSend(total) >= total) return ProgrammingState::TRANSFER;
  if (platform::SemaphoreWait(progSemaphore, kChunkWindowWaitMs) != platform::WAIT_SIGNALED)
    return ProgrammingState::TRANSFER;

  // Chosen again: an acknowledgement may have come meanwhile.
  const uint32_t index = NextToSend(total);
  const int product = transfer.product.load(std::memory_order_relaxed);
  uint8_t request[kMaxChunkRequest];
  const uint16_t length =
      index < total ? BuildChunkRequest(product, static_cast<uint16_t>(index), request) : 0;
  if (length == 0 || !MoveStatus(index, CHUNK_TO_SEND, CHUNK_IN_FLIGHT)) {
    platform::SemaphoreRelease(progSemaphore);
    if (index < total && length == 0) return ProgrammingState::TRANSFER_DONE;  // no such chunk
    return ProgrammingState::TRANSFER;
  }
  if (index < transfer.chunksSent.load(std::memory_order_acquire))
    transfer.resent[index & 0xFFFF].store(1, std::memory_order_release);
  // The ring entry goes first: the completion may come before the post returns.
  const uint32_t head = transfer.postedHead.load(std::memory_order_relaxed);
  transfer.posted[head % kPostedRing].store(static_cast<uint16_t>(index),
                                            std::memory_order_relaxed);
  transfer.postedHead.store(head + 1, std::memory_order_release);
  transfer.inFlight.fetch_add(1, std::memory_order_acq_rel);
  if (Upgrade().postRequest(targetPort, targetAddress, request, length, 1, OnChunkReply) != 0) {
    // Not posted, so never completed: the entry is the newest and nobody
    // reads it.
    transfer.postedHead.store(head, std::memory_order_release);
    transfer.inFlight.fetch_sub(1, std::memory_order_acq_rel);
    MoveStatus(index, CHUNK_IN_FLIGHT, CHUNK_TO_SEND);
    platform::SemaphoreRelease(progSemaphore);
    return ProgrammingState::TRANSFER;
  }
  transfer.requestsPosted.fetch_add(1, std::memory_order_relaxed);
  if (index == transfer.chunksSent.load(std::memory_order_acquire))
    transfer.chunksSent.fetch_add(1, std::memory_order_acq_rel);
  return ProgrammingState::TRANSFER;
}

int OnChunkReply(const char*, int, const uint8_t* reply, uint8_t, uint16_t replyLength,
                 uint8_t code) {
  // The chunk this completion belongs to: the oldest one posted.
  const uint32_t tail = transfer.postedTail.load(std::memory_order_relaxed);
  const bool known = tail != transfer.postedHead.load(std::memory_order_acquire);
  const uint32_t own = known ? transfer.posted[tail % kPostedRing].load(std::memory_order_relaxed)
                             : 0;
  if (known) transfer.postedTail.store(tail + 1, std::memory_order_release);
  platform::SemaphoreRelease(progSemaphore);
  const uint32_t total = transfer.chunkTotal.load(std::memory_order_acquire);
  if (transfer.halted.load(std::memory_order_acquire) == 0) {
    const bool delivered = code == 0 && reply != nullptr;
    if (delivered && replyLength >= 2 && reply[1] == kProgrammingError) {
      Halt(reply[1]);
    } else {
      // The chunk the reply acknowledges: its own, or one whose reply came
      // late (a chunk already sent again); a repeat changes nothing.
      const bool accepted = delivered && replyLength >= 6 && reply[1] == kServiceChunk;
      const uint32_t named =
          accepted ? ChunkAt(ReadAddress(reply + 2), known, own, total) : total;
      if (named < total)
        transfer.status[named & 0xFFFF].store(CHUNK_ACKNOWLEDGED, std::memory_order_release);
      // A chunk whose own request failed, was refused or was answered for
      // another chunk goes again; only it.
      if (known && named != own) MoveStatus(own, CHUNK_IN_FLIGHT, CHUNK_TO_SEND);
      AdvanceAcked(total);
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
