#include "service/transport.h"

#include <array>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include "link/link_wake.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "platform/port_names.h"
#include "platform/sync.h"
#include "service/device_services.h"
#include "service/port_identity.h"
#include "service/request_queue.h"

namespace service {
namespace {

constexpr BusLinkOps kRealLink = {TarbusLink_Init, TarbusLink_UnInit, TarbusLink_SendFrame};
constexpr int kListenTimeoutMs = 200;
constexpr uint32_t kListenLimitMs = 1000;
constexpr uint32_t kBusySlotPollMs = 5;  // while another thread opens or closes the same port
constexpr int32_t kStrayAnswerLimit = 2;

const BusLinkOps* linkOps = &kRealLink;

// Every slot starts free. Claims, releases and the lookups of every thread
// run under tableLock, and only briefly: nothing that waits happens under it.
std::mutex tableLock;
PortSlot portTable[kPortSlots] = {};

bool SameName(const PortSlot& slot, const char* portName) {
  return slot.state != PortSlotState::FREE && std::strcmp(slot.portName, portName) == 0;
}

// The slot of that name in any state but FREE. Caller holds tableLock.
PortSlot* FindSlotLocked(const char* portName) {
  if (portName == nullptr) return nullptr;
  for (auto& slot : portTable) {
    if (SameName(slot, portName)) return &slot;
  }
  return nullptr;
}

// For the link's callbacks: the slot of their port, whatever it is doing.
PortSlot* FindLinkSlot(const char* portName) {
  std::lock_guard<std::mutex> hold(tableLock);
  return FindSlotLocked(portName);
}

// Takes the lowest free slot for the name, OPENING, with a new queue.
// Caller holds tableLock.
PortSlot* ClaimPortSlotLocked(const char* portName, int32_t capacity) {
  for (auto& slot : portTable) {
    if (slot.state != PortSlotState::FREE) continue;
    std::snprintf(slot.portName, sizeof slot.portName, "%s", portName);
    QueueDestroy(slot.queue);
    slot.queue = QueueCreate(capacity);
    slot.state = PortSlotState::OPENING;
    return &slot;
  }
  return nullptr;
}

// Caller holds tableLock; the slot's link is not running.
void ReleasePortSlotLocked(PortSlot* slot) {
  QueueDestroy(slot->queue);
  slot->queue = nullptr;
  slot->portName[0] = '\0';
  slot->state = PortSlotState::FREE;
}

// Queues a request on an open port, or says why not.
int EnqueueOnOpenPort(const char* portName, BusRequest* request) {
  std::lock_guard<std::mutex> hold(tableLock);
  PortSlot* slot = FindSlotLocked(portName);
  if (slot == nullptr || slot->state != PortSlotState::OPEN || slot->queue == nullptr)
    return TRANSPORT_NOT_OPEN;
  if (QueueIsFull(slot->queue)) return TRANSPORT_QUEUE_FULL;
  QueueEnqueue(request, slot->queue);
  return TRANSPORT_OK;
}

void FreePosted(BusRequest* request) {
  delete[] request->data;
  delete request;
}

// Delivers an outcome to the request that has left the queue.
void CompleteRequest(BusRequest* request, const char* portName, const uint8_t* data,
                     uint8_t source, uint16_t length, uint8_t code) {
  if (request->blocking) {
    uint16_t copied = 0;
    if (data != nullptr && request->replyBuffer != nullptr) {
      copied = length < request->replyBufferSize ? length : request->replyBufferSize;
      std::memcpy(request->replyBuffer, data, copied);
    }
    request->replyLength = copied;
    request->replySource = source;
    request->code = code;
    // The caller may return and drop the record as soon as this is released.
    platform::SemaphoreRelease(request->doneSignal);
    return;
  }
  if (request->callback != nullptr) {
    request->callback(portName, static_cast<int>(std::strlen(portName)), data, source, length,
                      code);
  }
  FreePosted(request);
}

platform::SerialPort* OpenListenPort(const char* portName) {
  char path[256];
  if (!platform::PortDevicePath(portName, path, sizeof path)) {
    std::printf("Opening port %s Failed\r\n", portName);
    return nullptr;
  }
  platform::SerialPort* port = platform::SerialOpen(path, platform::SERIAL_READ);
  if (port == nullptr) {
    std::printf("Opening port %s Failed\r\n", path);
    return nullptr;
  }
  if (!platform::SerialConfigure(port, 38400)) {
    std::printf("Setting comm port %s status failed.\r\n", path);
    platform::SerialClose(port);
    return nullptr;
  }
  platform::SerialTimeouts timeouts;
  if (!platform::SerialGetTimeouts(port, &timeouts)) {
    std::printf("Getting Comm Port %s TimeOut failed.\r\n", path);
    platform::SerialClose(port);
    return nullptr;
  }
  timeouts.readInterval = 0;
  timeouts.readTotalMultiplier = 0;
  timeouts.readTotalConstant = kListenTimeoutMs;
  if (!platform::SerialSetTimeouts(port, timeouts)) {
    std::printf("Setting timeout for %s failed\n", path);
    platform::SerialClose(port);
    return nullptr;
  }
  return port;
}

// A device's reply carries the service code of the request it answers in
// byte 1, or a refusal (0x80 and up). The boot loader's services are 0x80 and
// up themselves and answer with other codes, so only the others are judged.
bool AnswersAnotherService(const BusRequest& request, const uint8_t* data, uint16_t length) {
  if (data == nullptr || length < 2 || request.length < 2 || request.data[0] != 0x01) return false;
  const uint8_t asked = request.data[1];
  if (asked >= kRefusedMark) return false;
  return data[1] != asked && data[1] < kRefusedMark;
}

// A device answers from its own address; one told a new address may answer
// from that one already. Any other station's answer is not this request's.
bool FromAnotherStation(const BusRequest& request, uint8_t source) {
  if (source == request.destination) return false;
  const int moved = AddressChangeTarget(std::span(request.data, request.length));
  return moved < 0 || source != moved;
}

}  // namespace

namespace {

// The code above is the system's; a person is told in words, as every mode
// names a port that did not open: "PORT (TERMINAL): why" on standard error.
void SayWhyNotOpened(const char* portName, int error) {
  char given[kPortIdentitySize], why[128];
  PortIdentity(portName, given, sizeof given);
  platform::SerialNotOpenedText(portName, error, why, sizeof why);
  for (char* c = given; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7F) *c = '?';
  if (std::strcmp(given, portName) != 0)
    std::fprintf(stderr, "%s (%s): %s\r\n", given, portName, why);
  else
    std::fprintf(stderr, "%s: %s\r\n", given, why);
}

}  // namespace

void SetBusLinkOps(const BusLinkOps* ops) { linkOps = ops != nullptr ? ops : &kRealLink; }

int FindFreeStation(const char* portName, int first, int last) {
  if (first >= 16 || last >= 16 || first < 0 || last < 0) {
    std::printf("Invalid Address Range %d to %d.\r\n", first, last);
    return -1;
  }
  // Windows asks for a 1 ms timer resolution here; POSIX timers need nothing.
  platform::SerialPort* port = OpenListenPort(portName);
  if (port == nullptr) {
    const int error = platform::LastError();
    std::printf("Failed to open the comm port with error code %d\r\n", error);
    SayWhyNotOpened(portName, error);
    return -1;
  }
  StationListener listener;
  StationListenerReset(listener);
  const uint32_t start = platform::MonotonicMs();
  while (platform::MonotonicMs() - start < kListenLimitMs) {
    uint8_t octet = 0;
    if (platform::SerialRead(port, &octet, 1) != 1) break;
    if (StationListenerStep(listener, octet)) break;
  }
  platform::SerialClose(port);
  return StationListenerResult(listener, first, last);
}

const char* PortSlotStateName(PortSlotState state) {
  switch (state) {
    case PortSlotState::FREE: return "FREE";
    case PortSlotState::OPENING: return "OPENING";
    case PortSlotState::OPEN: return "OPEN";
    case PortSlotState::CLOSING: return "CLOSING";
  }
  return "?";
}

int OpenBusPort(const char* portName) {
  // A name is kept in its slot whole or not at all: a cut name could never
  // be found again.
  if (portName == nullptr || portName[0] == '\0' || std::strlen(portName) > kMaxPortName)
    return TRANSPORT_NO_STATION;
  // The name is claimed before listening, so that two threads opening one
  // port do not both listen and start two links: the second waits for the
  // first to finish opening (or closing) and then sees the outcome.
  PortSlot* slot = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(tableLock);
      PortSlot* existing = FindSlotLocked(portName);
      if (existing == nullptr) {
        slot = ClaimPortSlotLocked(portName, kRequestQueueCapacity);
        if (slot == nullptr) return TRANSPORT_NO_STATION;
        break;
      }
      if (existing->state == PortSlotState::OPEN) return TRANSPORT_OK;
    }
    platform::SleepMs(kBusySlotPollMs);
  }
  const int station = FindFreeStation(portName, 0, 3);
  if (station < 0) {
    std::lock_guard<std::mutex> hold(tableLock);
    ReleasePortSlotLocked(slot);
    return TRANSPORT_NO_STATION;
  }
  LinkConfig config{};
  config.portName = slot->portName;
  config.baudRate = 38400;
  config.maxMaster = 15;
  config.maxInfoFrames = 20;
  config.stationAddress = station;
  config.tokenObtained = OnTokenObtained;
  config.upcall = OnUpcall;
  const bool started = linkOps->init(&config) != 255;
  std::lock_guard<std::mutex> hold(tableLock);
  if (!started) {
    ReleasePortSlotLocked(slot);
    return TRANSPORT_LINK_FAILED;
  }
  slot->state = PortSlotState::OPEN;
  return TRANSPORT_OK;
}

int CloseBusPort(const char* portName) {
  PortSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    slot = FindSlotLocked(portName);
    if (slot == nullptr || slot->state != PortSlotState::OPEN) return TRANSPORT_LINK_FAILED;
    slot->state = PortSlotState::CLOSING;  // no new requests from here on
  }
  // Not under the lock: stopping the link waits for its thread, which looks
  // its slot up.
  if (linkOps->unInit(slot->portName) != 0) {
    std::lock_guard<std::mutex> hold(tableLock);
    slot->state = PortSlotState::OPEN;
    return TRANSPORT_LINK_FAILED;
  }
  // The link has stopped, so no outcome will come for what is still queued:
  // fail each request, so that blocking callers return and posted ones are
  // handed back and freed (outside the lock: a completion may send again).
  char name[kMaxPortName + 1];
  std::array<BusRequest*, kRequestQueueCapacity> left;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    std::memcpy(name, slot->portName, sizeof name);
    while (slot->queue != nullptr && !QueueIsEmpty(slot->queue) && count < left.size())
      left[count++] = static_cast<BusRequest*>(QueueDequeue(slot->queue));
    ReleasePortSlotLocked(slot);
  }
  for (size_t i = 0; i < count; ++i) CompleteRequest(left[i], name, nullptr, 0, 0, UPCALL_NO_REPLY);
  return TRANSPORT_OK;
}

int SendRequest(const char* portName, uint8_t destination, const uint8_t* data, uint16_t length,
                uint8_t expectReply, uint8_t* replySource, uint8_t* replyBuffer,
                uint16_t* replyLength, uint8_t* code) {
  if (portName == nullptr || data == nullptr) return TRANSPORT_NOT_OPEN;
  // The link refuses such a frame every time: queued, it would hold the
  // port's queue for ever.
  if (length > kMaxRequestLength) return TRANSPORT_TOO_LONG;

  std::array<uint8_t, kReplyBufferSize> ownBuffer;
  BusRequest request{};
  request.destination = destination;
  request.data = data;
  request.length = length;
  request.expectReply = expectReply;
  request.replyBuffer = replyBuffer != nullptr ? replyBuffer : ownBuffer.data();
  request.replyBufferSize = kReplyBufferSize;
  request.blocking = 1;
  request.doneSignal = platform::SemaphoreCreate(0, 1);
  if (request.doneSignal == nullptr) return TRANSPORT_WAIT_FAILED;

  const int queued = EnqueueOnOpenPort(portName, &request);
  if (queued != TRANSPORT_OK) {
    platform::SemaphoreClose(request.doneSignal);
    return queued;
  }
  tarbus::WakeLink(portName);
  const int waited = platform::SemaphoreWait(request.doneSignal, platform::kInfinite);
  platform::SemaphoreClose(request.doneSignal);
  if (waited != platform::WAIT_SIGNALED) return TRANSPORT_WAIT_FAILED;

  if (replySource != nullptr) *replySource = request.replySource;
  if (replyLength != nullptr) *replyLength = request.replyLength;
  if (code != nullptr) *code = request.code;
  return TRANSPORT_OK;
}

int PostRequest(const char* portName, uint8_t destination, const uint8_t* data, uint16_t length,
                uint8_t expectReply, CompletionCallback callback) {
  if (portName == nullptr || data == nullptr) return TRANSPORT_NOT_OPEN;
  if (length > kMaxRequestLength) return TRANSPORT_TOO_LONG;

  auto* request = new (std::nothrow) BusRequest{};
  auto* copy = new (std::nothrow) uint8_t[length > 0 ? length : 1];
  if (request == nullptr || copy == nullptr) {
    delete request;
    delete[] copy;
    return TRANSPORT_QUEUE_FULL;
  }
  std::memcpy(copy, data, length);
  request->destination = destination;
  request->data = copy;
  request->length = length;
  request->expectReply = expectReply;
  request->callback = callback;
  request->blocking = 0;
  const int queued = EnqueueOnOpenPort(portName, request);
  if (queued != TRANSPORT_OK) {
    FreePosted(request);
    return queued;
  }
  tarbus::WakeLink(portName);
  return TRANSPORT_OK;
}

unsigned char OnTokenObtained(const char* portName) {
  PortSlot* slot = FindLinkSlot(portName);
  if (slot == nullptr || slot->queue == nullptr || QueueIsEmpty(slot->queue)) return 0;
  auto* request = static_cast<BusRequest*>(QueueFront(slot->queue));
  if (request->expectReply == 0) QueueRemoveFront(slot->queue);
  const unsigned char sent = linkOps->sendFrame(portName, request->destination, request->data,
                                                request->length, request->expectReply);
  if (request->expectReply != 0) {
    // A refused frame stays at the head and is offered again at the next call.
    if (sent == 0) request->handedToLink = 1;
  } else if (request->blocking) {
    // Nothing will answer; the caller learns only that the frame was offered.
    CompleteRequest(request, portName, nullptr, 0, 0, UPCALL_DATA);
  } else {
    FreePosted(request);  // no reply is awaited, so its callback never runs
  }
  return 1;
}


unsigned char OnUpcall(const char* portName, const unsigned char* data, unsigned char source,
                       unsigned short length, unsigned char code) {
  PortSlot* slot = FindLinkSlot(portName);
  if (slot == nullptr || slot->queue == nullptr || QueueIsEmpty(slot->queue)) return 0;
  // Only an outcome that follows the head's own frame is the head's: a frame
  // heard before that (a stray one from another station) is dropped.
  auto* head = static_cast<BusRequest*>(QueueFront(slot->queue));
  if (!head->handedToLink) return 0;
  // A late answer to an earlier request (from another station, or naming
  // another service), come while this one waited: it ended the link's wait
  // but is not this request's answer, so the request goes out again instead.
  // One that keeps being answered so completes without data: an answer that
  // is not its own never reaches it. A failure outcome is always its own.
  if (code == UPCALL_DATA &&
      (FromAnotherStation(*head, source) || AnswersAnotherService(*head, data, length))) {
    if (head->strayAnswers < kStrayAnswerLimit) {
      ++head->strayAnswers;
      head->handedToLink = 0;
      tarbus::WakeLink(portName);
      return 0;
    }
    data = nullptr;
    source = 0;
    length = 0;
    code = UPCALL_UNEXPECTED_FRAME;
  }
  auto* request = static_cast<BusRequest*>(QueueDequeue(slot->queue));
  CompleteRequest(request, portName, data, source, length, code);
  // The link rests after an outcome for the next request; one is waiting.
  if (!QueueIsEmpty(slot->queue)) tarbus::WakeLink(portName);
  return 0;
}

namespace {

// The ports' recovery locks, by name; a name keeps its entry for the run.
struct PortGuard {
  char portName[kMaxPortName + 1];
  bool recovering;                  // a recovery holds the lock
  bool loaderActive;                // loaderOwner's job runs with a device in its loader
  bool loaderLingers;               // a job ended with its device maybe still in its loader
  std::thread::id loaderOwner;
};
constexpr int kPortGuards = 16;
constexpr uint32_t kLoaderWaitsForRecoveryMs = 30000;
std::mutex guardLock;
std::condition_variable guardChanged;
PortGuard guards[kPortGuards];

// The guard of a port, made on first use; null only when the table is full.
PortGuard* GuardOf(const char* portName) {
  PortGuard* free = nullptr;
  for (PortGuard& g : guards) {
    if (g.portName[0] == '\0') {
      if (free == nullptr) free = &g;
      continue;
    }
    if (std::strncmp(g.portName, portName, kMaxPortName) == 0) return &g;
  }
  if (free == nullptr) return nullptr;
  *free = PortGuard{};
  std::snprintf(free->portName, sizeof free->portName, "%s", portName);
  return free;
}

}  // namespace

void PortLoaderBegins(const char* portName) {
  if (portName == nullptr) return;
  std::unique_lock<std::mutex> hold(guardLock);
  PortGuard* g = GuardOf(portName);
  if (g == nullptr) return;
  // A recovery under way ends within its switch (a few seconds): the device
  // is sent into its loader on an open port. The bound only guards against
  // a recovery that never gives the lock back.
  guardChanged.wait_for(hold, std::chrono::milliseconds(kLoaderWaitsForRecoveryMs),
                        [g] { return !g->recovering; });
  g->loaderActive = true;
  g->loaderLingers = false;
  g->loaderOwner = std::this_thread::get_id();
}

void PortLoaderEnds(const char* portName, bool mayStayInLoader) {
  if (portName == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(guardLock);
    PortGuard* g = GuardOf(portName);
    if (g == nullptr || !g->loaderActive || g->loaderOwner != std::this_thread::get_id()) return;
    g->loaderActive = false;
    g->loaderLingers = mayStayInLoader;
  }
  guardChanged.notify_all();
}

void PortLoaderLeft(const char* portName) {
  if (portName == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(guardLock);
    PortGuard* g = GuardOf(portName);
    if (g != nullptr) g->loaderLingers = false;
  }
  guardChanged.notify_all();
}

bool TakePortRecovery(const char* portName, uint32_t limitMs) {
  if (portName == nullptr) return false;
  std::unique_lock<std::mutex> hold(guardLock);
  PortGuard* g = GuardOf(portName);
  if (g == nullptr) return false;
  const std::thread::id self = std::this_thread::get_id();
  auto othersLoader = [g, self] { return g->loaderActive && g->loaderOwner != self; };
  const bool free = guardChanged.wait_for(hold, std::chrono::milliseconds(limitMs), [&] {
    return !g->recovering && !othersLoader();
  });
  if (!free) return false;
  // Nobody works on a device left in its loader: its loader must not hear a
  // Modbus frame, however long the wait.
  if (g->loaderLingers && g->loaderOwner != self) return false;
  g->recovering = true;
  return true;
}

void GivePortRecovery(const char* portName) {
  if (portName == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(guardLock);
    PortGuard* g = GuardOf(portName);
    if (g == nullptr) return;
    assert(g->recovering);
    g->recovering = false;
  }
  guardChanged.notify_all();
}

}  // namespace service
