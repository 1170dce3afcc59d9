// The link's records, tables and machines, shared by the link's own files,
// its tests, its fuzz target and its benchmark. Not part of the C interface.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/mstp_frame.h"
#include "link/tarbus_link.h"

namespace platform {
struct SerialPort;
struct Semaphore;
struct RecursiveLock;
struct Thread;
}  // namespace platform

namespace tarbus {

constexpr int kLinkTableSize = 8;
constexpr size_t kPortNameMax = 32;
constexpr uint16_t kMaxDataLength = mstp::kMaxDataLength;

// Result of the port start-up step.
constexpr uint8_t kPortOpenFailed = 253;

// Timing of the master node, in ms unless a count.
constexpr uint8_t Npoll = 50;
constexpr uint8_t Nretry_token = 1;
constexpr uint16_t Nmin_octets = 4;
constexpr uint32_t Tno_token = 500;
constexpr uint32_t Tslot = 10;
constexpr uint32_t Tusage_timeout = 48;
constexpr uint16_t kInitialReplyTimeout = 125;
constexpr uint16_t kInitialFrameAbort = 125;
constexpr uint16_t kMaintenanceInterval = 5000;
constexpr uint32_t kSilenceRestart = 2177;
constexpr uint32_t kTokenAgeLimit = 96;
constexpr uint32_t kAnswerLimit = 45;
constexpr uint32_t kSendGap = 3;
// A device may take 250 ms to answer; its requester waits at least 255 ms,
// measured from the end of the request on the line.
constexpr uint16_t kStandardReplyWait = 255;
// How long the node rests after an up-call that gave a request its outcome,
// for the upper layer to queue its next one: the standard's usage delay.
constexpr uint32_t kRestAfterOutcomeMs = 15;
// Longest sleep of an idle link thread: what no deadline covers (a setter
// that changes a switch) is seen within this.
constexpr uint32_t kLongestLinkSleepMs = 100;

// The link's clock, in microseconds: the monotonic clock, or the clock a
// test installs to run the link on simulated time.
using LinkClock = uint64_t (*)();
extern std::atomic<LinkClock> g_linkClock;
uint64_t LinkNowUs();

// A timer of the link: the milliseconds since it was last set, taken from
// the link's clock whenever it is read, so that its grain is the clock's and
// nothing has to advance it. It reads and writes like the counter it
// replaces: store(ms) makes it read `ms` now; a start that lies ahead (the
// end of a frame still on its way out) reads 0 until then. Written by the
// link thread, read by it and by observers.
template <typename T>
class ClockTimer {
 public:
  T load(std::memory_order order = std::memory_order_relaxed) const {
    const int64_t us = static_cast<int64_t>(LinkNowUs() - startUs_.load(order));
    if (us <= 0) return 0;
    const uint64_t ms = static_cast<uint64_t>(us) / 1000u;
    return static_cast<T>(sizeof(T) >= 4 && ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms);
  }
  void store(T ms, std::memory_order order = std::memory_order_relaxed) {
    startUs_.store(LinkNowUs() - static_cast<uint64_t>(ms) * 1000u, order);
  }
  // Starts the timer at a moment of the link's clock (past or ahead).
  void startAt(uint64_t us) { startUs_.store(us, std::memory_order_relaxed); }
  // The moment of the link's clock at which the timer reads `ms`.
  uint64_t momentOf(uint32_t ms) const {
    return startUs_.load(std::memory_order_relaxed) + static_cast<uint64_t>(ms) * 1000u;
  }

 private:
  std::atomic<uint64_t> startUs_{0};
};

namespace receive_state {
enum : uint8_t { IDLE = 0, PREAMBLE = 1, HEADER = 2, HEADER_CRC = 3, DATA = 4, DATA_CRC = 5 };
}
namespace master_state {
enum : uint8_t {
  IDLE = 1,
  NO_TOKEN = 2,
  POLL_FOR_MASTER = 3,
  PASS_TOKEN = 4,
  USE_TOKEN = 5,
  WAIT_FOR_REPLY = 6,
  DONE_WITH_TOKEN = 7,
};
}

struct LinkCapture;  // link_capture.cpp

struct LinkNameEntry {
  std::atomic<uint8_t> linkId{0};  // 0 = free
  char portName[kPortNameMax + 1] = {};
};

struct LinkControl {
  std::atomic<uint8_t> linkId{0};
  std::atomic<uint32_t> inUse{0};
  std::atomic<uint8_t> stopRequested{0};
  platform::Semaphore* byteReady = nullptr;
  platform::Semaphore* byteConsumed = nullptr;
  platform::Thread* readerThread = nullptr;
  platform::Thread* linkThread = nullptr;
  platform::Thread* jamThread = nullptr;
  std::atomic<uint8_t> jamActive{0};
  std::atomic<uint8_t> checksumErrorArmed{0};
  std::atomic<uint8_t> tokenDropAddress{255};
  std::atomic<uint32_t> masterServicesDisabled{0};
  std::atomic<uint32_t> framingDisabled{0};
  // Ends the jam thread's loop; it then gives back portLock and leaves.
  std::atomic<uint8_t> jamStopRequested{0};
  // Set by the jam thread once it holds portLock.
  std::atomic<uint8_t> jamHoldsPort{0};
};

struct LinkPort {
  std::atomic<uint8_t> linkId{0};
  std::atomic<uint32_t> inUse{0};
  uint8_t DataRegister = 0;
  std::atomic<uint8_t> DataAvailable{0};
  uint8_t ReceiveError = 0;
  platform::RecursiveLock* portLock = nullptr;
  platform::SerialPort* portHandle = nullptr;
  // Line speed, for the time a frame takes on the wire; written by Init and
  // TarbusLink_SetBaud, read by the link thread.
  std::atomic<uint32_t> baudRate{38400};
  // The hand-off from the reader to the link thread: a single-producer,
  // single-consumer ring. The reader stores octets (one read call each) and
  // advances ringHead; the link thread feeds them to the receive machine in
  // order and advances ringTail. A full ring stops the reader reading, so no
  // octet read is lost, overwritten or handed over twice.
  static constexpr uint32_t kRingSize = 64;
  uint8_t ringOctet[kRingSize] = {};
  uint8_t ringError[kRingSize] = {};
  std::atomic<uint32_t> ringHead{0};
  std::atomic<uint32_t> ringTail{0};
};

struct LinkNode {
  std::atomic<uint8_t> linkId{0};
  std::atomic<uint32_t> inUse{0};
  std::atomic<TokenObtainedDelegate> tokenObtained{nullptr};
  std::atomic<UpcallDelegate> upcall{nullptr};
  uint8_t Nmax_master = 0;
  uint8_t Nmax_info_frames = 1;
  ClockTimer<uint32_t> SilenceTimer;
  ClockTimer<uint32_t> answerTimer;
  ClockTimer<uint32_t> tokenAgeTimer;
  uint8_t TS = 0;
  uint16_t txDataCRC = 0;
  uint16_t DataCRC = 0;
  uint16_t DataLength = 0;
  uint8_t DestinationAddress = 0;
  uint16_t EventCount = 0;
  uint8_t FrameType = 0;
  uint8_t FrameCount = 0;
  uint8_t HeaderCRC = 0;
  uint16_t Index = 0;
  uint8_t InputBuffer[kMaxDataLength] = {};
  uint8_t NS = 0;
  uint8_t PS = 0;
  uint8_t ReceivedInvalidFrame = 0;
  uint8_t ReceivedValidFrame = 0;
  uint8_t RetryCount = 0;
  std::atomic<uint16_t> Treply_timeout{kInitialReplyTimeout};
  std::atomic<uint16_t> Tframe_abort{kInitialFrameAbort};
  uint8_t SoleMaster = 0;
  uint8_t SourceAddress = 0;
  uint8_t TokenCount = 0;
  uint8_t activityCheckPending = 0;
  uint8_t lastFrameNoReply = 1;
  uint8_t answeringRequest = 0;
  uint8_t wantsToken = 1;
  uint8_t tokenJustReceived = 0;
  uint8_t ReceiveState = receive_state::IDLE;
  uint8_t MasterState = master_state::IDLE;
  std::atomic<uint8_t> immediateUpcall{0};
  std::atomic<uint8_t> maxRequestResend{0};
  uint8_t resendCount = 0;
  uint32_t resendPending = 0;
  uint8_t savedData[kMaxDataLength] = {};
  uint16_t savedLength = 0;
  uint8_t savedDestination = 0;
  uint8_t savedFrameType = 0;
  uint16_t lastFrameOctets = 0;
  ClockTimer<uint16_t> maintenanceTimer;  // wraps, as a 16-bit counter would
  // End of the rest that follows the outcome of a request, on the link's
  // clock; 0 while the node does not rest. Link thread only.
  uint64_t restUntilUs = 0;
  // 1 = the upper layer has queued something to send since the delegate was
  // last called: a rest ends at once. Set by any thread (WakeLink), cleared
  // by the link thread.
  std::atomic<uint8_t> wakeRequested{0};
  // 1 once the upper layer has woken the link: only such an upper layer has
  // the node rest after outcomes, others are asked again at once as before.
  // Set by any thread (WakeLink).
  std::atomic<uint8_t> upperLayerWakes{0};
  // The port's capture, null when there is none. Written by start-up before
  // the threads run, read by them and by senders until the close.
  LinkCapture* capture = nullptr;
  // The frame being received, as it came from its preamble 55 FF on, and the
  // link clock's moment of its first 55; for the capture only. Link thread.
  uint8_t rxFrame[mstp::kMaxFrameOctets] = {};
  uint16_t rxFrameCount = 0;
  uint64_t rxFrameStartUs = 0;
};

// The four tables and the count of reserved LinkControl entries.
extern LinkNameEntry g_linkNames[kLinkTableSize];
extern LinkControl g_linkControls[kLinkTableSize];
extern LinkPort g_linkPorts[kLinkTableSize];
extern LinkNode g_linkNodes[kLinkTableSize];
extern uint8_t g_reservedControls;

// Lookups by linkId (0 finds nothing) and by name.
LinkControl* FindControl(uint8_t linkId);
LinkPort* FindPort(uint8_t linkId);
LinkNode* FindNode(uint8_t linkId);
const char* FindPortName(uint8_t linkId);  // "" when unknown
uint8_t FindLinkId(const char* portName);  // 0 when unknown

// Registers a name: the id it holds, else the highest free id from 255
// down in the first free entry. *added tells whether an entry was taken.
// 0 on a bad name or a full table.
uint8_t RegisterPortName(const char* portName, bool* added);
void ClearNameEntry(uint8_t linkId);
// Reserves a LinkControl, LinkNode and LinkPort stamped with linkId, each in
// its start state, and counts the control. False when a table is full.
bool ReserveEntries(uint8_t linkId);
// Gives the three entries back and lowers the count when a control was held.
void ReleaseEntries(uint8_t linkId);

// Observer of the link threads' timed wake-ups, for measurements: called
// with how late the thread woke after its deadline, in microseconds.
using WakeHook = void (*)(uint64_t lateUs);
extern std::atomic<WakeHook> g_linkWakeHook;

// The octet-level port operations the machines use. The link installs the
// serial port's operations; in-process tests and the fuzz target install
// their own.
struct LinkPortOps {
  int (*readOctet)(uint8_t linkId, uint8_t* octet);  // 1 = read, 0 = none
  void (*writeOctet)(uint8_t linkId, uint8_t octet);
  void (*discardInput)(uint8_t linkId);
  void (*discardOutput)(uint8_t linkId);
  void (*lockPort)(uint8_t linkId);
  void (*unlockPort)(uint8_t linkId);
  void (*sleepUs)(uint64_t us);
  // Waits until what was written has left the line (or the driver).
  void (*drainOutput)(uint8_t linkId);
};
extern std::atomic<const LinkPortOps*> g_linkPortOps;
const LinkPortOps& PortOps();
extern const LinkPortOps kSerialPortOps;

// Sets wakeRequested and wakes the link thread. Any thread.
void WakeLinkThread(uint8_t linkId);

// Receive machine.
void receiveOctet(uint8_t linkId);
// Master node.
void initializeNode(uint8_t linkId);
void runMasterNode(uint8_t linkId);
// Transmission, send gate, up-calls and resend.
uint8_t transmitFrame(uint8_t linkId, uint8_t frameType, uint16_t length, const uint8_t* data,
                      uint8_t destination);
enum RepeatedTokenScan : uint8_t { INPUT_QUIET = 0, INPUT_FOREIGN_TRAFFIC = 1 };
RepeatedTokenScan scanForRepeatedToken(uint8_t linkId);
uint8_t useToken(uint8_t linkId);
void deliverUpcall(uint8_t linkId, const uint8_t* data, uint8_t source, uint16_t length,
                   uint8_t code);
// Tframe_abort for a reply of about replySizeHint octets: the smallest
// multiple of 125 ms above a quarter of it.
uint16_t ReplyTimeoutFor(uint16_t replySizeHint);
// Treply_timeout for the same: that time, raised to the standard's 255 ms
// where it gives a device the standard's 250 ms.
uint16_t ReplyWaitFor(uint16_t replySizeHint);

// The input not yet examined is the driver's and the hand-off's together.
// Empties both, under portLock so that the reader cannot move an octet from
// one to the other in between. Link thread only.
void DiscardLinkInput(uint8_t linkId);
// Takes one octet of that input, the hand-off's first: 1 = taken, 0 = none.
// Link thread only.
int ReadPendingOctet(uint8_t linkId, uint8_t* octet);

// Reader side of the hand-off: false when the ring is full.
bool HandOverOctet(LinkPort& port, uint8_t octet, uint8_t receiveError);
// Octets handed over that the receive machine has not had yet.
uint32_t OctetsHandedOver(const LinkPort& port);
// One cycle of the link thread after byteReady: every octet handed over goes
// through the receive machine, each followed by a run of the master node.
void LinkCycleWithOctets(uint8_t linkId);
// One cycle when the link thread woke without octets (a deadline, a wake).
void LinkCycleQuiet(uint8_t linkId);
// The moment of the link's clock by which the master node must run again,
// the earliest deadline that can change its state: at most
// kLongestLinkSleepMs ahead.
uint64_t NextWakeUs(uint8_t linkId);

// Capture (link_capture.h). The capture of a port that opens, the one it had
// when it was open before; null when capture is off, the table is full or its
// file cannot be made. Start-up only.
LinkCapture* CaptureForPort(const char* portName);
// Keeps one frame whose first octet went by at `firstOctetUs` on the link's
// clock. Any thread; null captures nothing.
void CaptureFrame(LinkCapture* capture, uint64_t firstOctetUs, const uint8_t* octets,
                  uint16_t count);
// Writes the frames kept once the last write is long enough ago. Link thread.
void CaptureWriteIfDue(LinkCapture* capture, uint64_t nowUs);
// Writes the frames kept. Any thread.
void CaptureWrite(LinkCapture* capture);

// Serial port of one link (platform layer).
uint8_t OpenLinkPort(const char* portName, uint8_t linkId, int baudRate);
bool CloseLinkPort(uint8_t linkId);
void SetLinkPortBaud(uint8_t linkId, int baudRate);
// The link whose link thread is the calling thread; 0 on any other thread.
uint8_t LinkOfCallingThread();
// The reader and link thread bodies; arguments are the LinkPort and LinkNode.
void ReaderThreadMain(void* linkPort);
void LinkThreadMain(void* linkNode);

}  // namespace tarbus
