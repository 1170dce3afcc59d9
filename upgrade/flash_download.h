// The flash download conversation with a device's boot loader: the request
// bytes, the windowed chunk transfer and its progress figure.
//
// Results: SendNextChunk returns the worker's next state; the completion
// handlers always return 1 (the transport ignores it).
//
// Threads: SendNextChunk runs on the programming worker's thread;
// OnChunkReply on whichever thread completes the request (the port's link
// thread, or the thread that closes the port while chunks are still queued);
// ProgrammingPercent on the console thread. They share only the atomic
// counters below and "ProgSem".
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

enum class ProgrammingState : uint8_t;

// Request bytes of the conversation.
constexpr uint8_t kServiceEnterLoader = 0xEA;
constexpr uint8_t kServiceErase = 0xEC;
constexpr uint8_t kServiceChunk = 0xED;
constexpr uint8_t kServiceReady = 0xEE;  // answered with 0xED when ready for chunks
constexpr uint8_t kServiceExitLoader = 0xEF;
constexpr uint8_t kProgrammingError = 0x8A;
constexpr uint8_t kWriteMemberCode = 0x04;

constexpr uint8_t kEnterLoaderRequest[] = {0x01, kServiceEnterLoader, 0x5C, 0x3A, 0x1E, 0x47};
constexpr uint8_t kEraseRequest[] = {0x01, kServiceErase};
constexpr uint8_t kReadyRequest[] = {0x01, kServiceReady};
constexpr uint8_t kExitLoaderRequest[] = {0x01, kServiceExitLoader};
constexpr uint8_t kPingRequest[] = {0x01, 0x01};
// Class 1, member 13, instance 1 := enumeration 31: the device's last step
// after an upgrade.
constexpr uint8_t kFinalWriteRequest[] = {0x01, kWriteMemberCode, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F};

constexpr int kChunkWindow = 20;             // chunk requests in flight at most
constexpr uint32_t kChunkWindowWaitMs = 1000;
constexpr uint32_t kHaltedWaitMs = 1000;
constexpr size_t kChunkHeaderSize = 8;
constexpr size_t kMaxChunkRequest = kChunkHeaderSize + 255;

constexpr int kPostedRing = 32;  // room for every chunk request in flight (kChunkWindow)

// What became of one chunk of the transfer.
enum ChunkStatus : uint8_t {
  CHUNK_TO_SEND = 0,  // never sent, or its request failed or was refused: goes (again)
  CHUNK_IN_FLIGHT = 1,
  CHUNK_ACKNOWLEDGED = 2,  // for good: a later failure of a repeat changes nothing
};

// The transfer's state; one instance in the program.
struct TransferState {
  std::atomic<uint16_t> chunkTotal;   // chunks of the product's package; worker, when EE is posted
  std::atomic<uint32_t> chunksSent;   // chunks sent at least once (all below it were); worker
  std::atomic<uint32_t> chunksAcked;  // chunks acknowledged in order; OnChunkReply (worker resets
                                      // it before the first chunk is posted)
  std::atomic<uint32_t> inFlight;     // chunk requests posted and not yet completed; worker
                                      // (increment) and OnChunkReply (decrement)
  std::atomic<uint32_t> requestsPosted;  // chunk requests posted, repeats included; worker
  std::atomic<int> product;           // whose package is sent; worker, before the first chunk
  std::atomic<int> halted;            // 1 after the device's programming error: nothing more is
                                      // sent or processed; OnChunkReply, cleared only at start-up
  std::atomic<uint8_t> status[65536];  // ChunkStatus by chunk index; the worker (to send, in
                                       // flight, and all back to send when EE is posted) and
                                       // OnChunkReply (to send, acknowledged)
  std::atomic<uint8_t> resent[65536];  // 1 once the chunk was sent a second time, so that a late
                                       // reply to its first request may still come; worker
  // The indices of the chunk requests posted and not yet completed, oldest
  // first: a port completes its requests in the order they were posted, so
  // the oldest entry is the chunk each completion belongs to.
  std::atomic<uint16_t> posted[kPostedRing];  // worker writes the entry at postedHead before
                                              // posting; OnChunkReply reads the one at postedTail
  std::atomic<uint32_t> postedHead;   // entries pushed; worker (push, and pull back a post
                                      // that failed)
  std::atomic<uint32_t> postedTail;   // entries completed; OnChunkReply
};
extern TransferState transfer;
extern platform::Semaphore* progSemaphore;  // "ProgSem": 20 of 20, one unit per chunk in flight

// The port and address the chunks go to; the worker sets them before the
// first chunk (they change only while no chunk is in flight).
void SetTransferTarget(const char* portName, uint8_t address);
// Counters to 0 (the start of an upgrade, and EE posted); the total as given.
void ResetTransfer(int product, uint16_t chunkTotal);

// One step of the transfer: posts the next chunk when the window allows,
// a chunk whose request failed before any chunk not yet sent. TRANSFER while
// chunks remain, TRANSFER_DONE when all are acknowledged.
ProgrammingState SendNextChunk();
// Completion of a chunk request.
int OnChunkReply(const char* portName, int portNameLength, const uint8_t* reply, uint8_t source,
                 uint16_t replyLength, uint8_t code);
// Acknowledged chunks as a whole percentage of the total (0 when there is none).
int ProgrammingPercent();

// The chunk request for chunk `index` of `product` into out (at least
// kMaxChunkRequest octets); its length, or 0 when there is no such chunk.
uint16_t BuildChunkRequest(int product, uint16_t index, uint8_t* out);
