// Bus ports and request/reply transactions over the token-passing link. Up to
// eight ports are open at once, each with its own request queue and its own
// link; a port's requests go out one at a time, in order, and each stays at
// the head of its queue until its outcome arrives. A reply is a request's
// outcome only when it comes from the device asked (an address change: from
// its old or its new address); another station's is dropped and the request
// goes out again.
//
// Threads: any application thread may open, close and send on any port at
// the same time as the others; a port's slot is claimed and given back under
// one table lock, and a port being opened or closed is invisible to requests.
// The link's callbacks run on that port's link thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/tarbus_link.h"

namespace platform {
struct Semaphore;
}

namespace service {

struct RequestQueue;

constexpr int kPortSlots = 8;
constexpr size_t kMaxPortName = 20;
constexpr int32_t kRequestQueueCapacity = 244;
constexpr size_t kReplyBufferSize = 512;
// The most data one link frame carries: a longer request can never be sent.
constexpr uint16_t kMaxRequestLength = 501;

// Transport results.
enum TransportResult : int {
  TRANSPORT_OK = 0,
  TRANSPORT_NOT_OPEN = -1,     // port name or data missing, or port not open
  TRANSPORT_WAIT_FAILED = -2,
  TRANSPORT_QUEUE_FULL = -3,   // also: a posted request could not be allocated
  TRANSPORT_LINK_FAILED = -4,  // the link did not start, or not stop
  TRANSPORT_NO_STATION = -5,   // no free station, port not openable, no free slot, name too long
  TRANSPORT_TOO_LONG = -6,     // the request is longer than one frame carries; nothing queued
};

// The outcome of a posted request, on the link's thread: port name, its
// length in characters, reply bytes (null for a failure outcome, valid only
// during the call), source address, reply length, up-call code.
using CompletionCallback = int (*)(const char* portName, int portNameLength,
                                   const uint8_t* reply, uint8_t source,
                                   uint16_t replyLength, uint8_t code);

// What a port slot is doing. Requests are taken only by an OPEN slot; the
// link's callbacks find a slot in every state but FREE.
enum class PortSlotState : uint8_t {
  FREE = 0,
  OPENING = 1,  // claimed: listening for a station, starting the link
  OPEN = 2,
  CLOSING = 3,  // its link is being stopped; then its queue is emptied
};
const char* PortSlotStateName(PortSlotState state);

// Each field is written under the table lock by the thread that opens or
// closes the port; the link thread reads name and queue without the lock,
// which is sound because they are set before its link starts and cleared
// only after its link has stopped.
struct PortSlot {
  PortSlotState state;              // see PortSlotState
  char portName[kMaxPortName + 1];  // the name the port was opened with
  RequestQueue* queue;              // capacity kRequestQueueCapacity while not FREE
};

struct BusRequest {
  uint8_t destination;
  const uint8_t* data;
  uint16_t length;
  uint8_t expectReply;
  uint8_t replySource;
  uint8_t* replyBuffer;             // blocking requests: where the reply goes
  uint16_t replyBufferSize;
  uint16_t replyLength;
  uint8_t code;
  int32_t blocking;                 // 1: SendRequest, 0: PostRequest
  int32_t handedToLink;             // 1 once the link accepted the frame: an outcome
                                    // before that belongs to some other exchange
  int32_t strayAnswers;             // replies that were not its own (another station's,
                                    // or naming another service), so far
  CompletionCallback callback;
  platform::Semaphore* doneSignal;  // blocking requests only: released at completion
};

int OpenBusPort(const char* portName);
int CloseBusPort(const char* portName);
int SendRequest(const char* portName, uint8_t destination, const uint8_t* data, uint16_t length,
                uint8_t expectReply, uint8_t* replySource, uint8_t* replyBuffer,
                uint16_t* replyLength, uint8_t* code);
int PostRequest(const char* portName, uint8_t destination, const uint8_t* data, uint16_t length,
                uint8_t expectReply, CompletionCallback callback);

// A port's recovery lock. The device recovery closes the port, switches a
// device from Modbus at 9600 baud and reopens it: under this lock, one at a
// time on a port, and never while another thread has a device of the port in
// its boot loader (its transfer included), which a closed link or a Modbus
// frame would lose. The lock is the port's by its name, so it outlives the
// port's opening and closing.
//
// The calling thread has a device of the port in its boot loader: until
// PortLoaderEnds, another thread's recovery waits. Waits first for a
// recovery under way on the port.
void PortLoaderBegins(const char* portName);
// The job of the calling thread has ended. With `mayStayInLoader` the device
// may still answer from its loader: no recovery of another thread switches
// the port until PortLoaderBegins or PortLoaderLeft says otherwise.
void PortLoaderEnds(const char* portName, bool mayStayInLoader);
// The device left behind in its loader has been found running.
void PortLoaderLeft(const char* portName);
// Takes the port's recovery lock: waits, at most `limitMs`, while another
// recovery holds it or another thread's device is in its loader. False (the
// lock not taken) when the wait ran out or a device may still be in its
// loader with nobody working on it.
bool TakePortRecovery(const char* portName, uint32_t limitMs);
void GivePortRecovery(const char* portName);

// The lowest address in first..last that no station used while listening
// (at most 1000 ms), or -1.
int FindFreeStation(const char* portName, int first, int last);

// One step of the listening recogniser: it counts tokens passed to each
// address below 16 and remembers the source of the last frame heard.
struct StationListener {
  int state;
  uint8_t frameType;
  uint8_t destination;
  uint8_t lastSource;       // 16: none
  uint8_t tokenCount[16];
};
void StationListenerReset(StationListener& listener);
// Returns true when some address has been passed the token four times.
bool StationListenerStep(StationListener& listener, uint8_t octet);
// The lowest free address of first..last after listening, or -1.
int StationListenerResult(StationListener& listener, int first, int last);

// The link's two callbacks.
unsigned char OnTokenObtained(const char* portName);
unsigned char OnUpcall(const char* portName, const unsigned char* data, unsigned char source,
                       unsigned short length, unsigned char code);

// The link entry points the transport calls; the real link unless a unit test
// puts a double in its place (null restores the real one).
struct BusLinkOps {
  unsigned char (*init)(const LinkConfig* config);
  unsigned char (*unInit)(const char* portName);
  unsigned char (*sendFrame)(const char* portName, unsigned char destination,
                             const unsigned char* data, unsigned short length,
                             unsigned char expectReply);
};
void SetBusLinkOps(const BusLinkOps* ops);

}  // namespace service
