// The simulated bus: one line (a pty or a serial device) shared by the
// program and the simulated stations, with a virtual wire clock, the
// simulated master stations of the token ring, the capture and the report.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/mstp_frame.h"
#include "sim/device.h"
#include "sim/frame_rx.h"
#include "sim/pcap.h"
#include "sim/prng.h"
#include "sim/scenario.h"

namespace sim {

enum RingState : int {
  RING_OFF = 0,     // no simulated master
  RING_HOLD = 1,    // a simulated master holds the token until deadlineNs
  RING_POLL = 2,    // it polled `target` and waits for the answer
  RING_PASSED = 3,  // it passed the token to an outside station, waits for its use
  RING_AWAY = 4,    // an outside station uses the token
};

struct Ring {
  int state = RING_OFF;
  uint8_t holder = 0;
  uint8_t target = 0;
  int retry = 0;
  int64_t deadlineNs = 0;
  int64_t lastHeardNs = 0;
  std::array<bool, 128> simulated = {};
  std::array<bool, 128> outside = {};  // stations that answered a poll
  std::array<uint8_t, 128> lastPolled = {};
  std::array<uint16_t, 128> sincePoll = {};
  uint64_t tokensSent = 0, pollsSent = 0, pollReplies = 0;
};

struct Outgoing {
  uint8_t octets[mstp::kMaxFrameOctets] = {};
  uint16_t count = 0;
  uint16_t sent = 0;
  int64_t startNs = 0;
  int64_t octetNs = 0;
  uint16_t splitAt = 0;  // with gapNs: the line is quiet for gapNs after this many octets
  int64_t gapNs = 0;
  bool frame = true;  // an MS/TP frame (captured); false for Modbus and noise
};

// A reply that a device sends later than its turnaround (erase time, a late
// answer, jitter): put on the line at dueNs, the line idle until then.
struct LateReply {
  int64_t dueNs = 0;
  Outgoing out;
};

struct BusCounters {
  uint64_t octetsIn = 0, octetsOut = 0;
  uint64_t framesIn = 0, framesOut = 0;
  uint64_t badHeaders = 0, badDataCrc = 0;
  uint64_t collisions = 0;
  uint64_t droppedOutput = 0;
  uint64_t modbusFrames = 0;
  uint64_t octetsOtherSpeed = 0;  // sent at a speed or framing the stations do not hear
};

struct Bus {
  BusOptions options;
  FlashTarget target;
  std::vector<Device> devices;
  int fd = -1;
  int keepFd = -1;  // our own hold on the pty's slave side
  std::string slaveName;
  int64_t octetNs = 0;
  int64_t turnaroundNs = 0;
  int64_t tokenHoldNs = 0;
  int64_t wireFreeNs = 0;
  int64_t wallMinusMono = 0;
  int64_t outputBlockedNs = -1;  // when a write last found the line full
  std::deque<Outgoing> out;
  std::vector<LateReply> late;
  FrameRx rx;
  Ring ring;
  Prng prng;
  Pcap pcap;
  std::array<uint8_t, 8> modbusWindow = {};
  int modbusFill = 0;
  // How the sender has set the line: its speed and whether it is 8N1. On a
  // pty this is read from the master side before each read; on a serial
  // device it is our own setting. 0: not known, taken as --baud.
  uint32_t lineBaud = 0;
  bool line8N1 = true;
  BusCounters counters;
  // The control pipe (--control): line commands read by BusRun's loop.
  int controlFd = -1;
  bool controlMade = false;    // the pipe is ours: removed by BusStop
  std::string controlLine;     // a command still waiting for its newline
  uint64_t moves = 0;          // times the line moved to a new terminal
  int64_t lostUntilNs = 0;     // "lose MS": every octet on the line is lost until then
  uint64_t octetsLost = 0;     // octets lost so, either way
  uint64_t commands = 0;       // control commands carried out
  uint64_t commandsRefused = 0;
};

// Builds the devices from the options and the flash target; BusStart also
// opens the line. False with *error on failure.
bool BusSetup(Bus* bus, std::string* error);
bool BusStart(Bus* bus, std::string* error);
// Runs until *stop becomes nonzero; *report asks for the state file, *move
// for BusMove.
void BusRun(Bus* bus, volatile int* stop, volatile int* report, volatile int* move);
void BusStop(Bus* bus);
bool BusWriteState(const Bus& bus, const char* path);
std::string BusStateJson(const Bus& bus);

// Moves the line to a new pty, as an adapter that comes back under a new
// number: the old terminal is hung up, then the link is pointed at the new
// one in one rename. The devices go on as they were; octets on their way
// to the old terminal are lost with it. False with *error (no pty, no link).
bool BusMove(Bus* bus, std::string* error);
// One control command: "move", "fault SEL:KEYS", "mend SEL", SEL being an
// address, home=N, serial=N or all. True when carried out; *said is what
// was done, or why not.
bool BusCommand(Bus* bus, const std::string& line, std::string* said);

// Feeds octets that arrived from the line at nowNs (used by BusRun).
void BusReceive(Bus* bus, const uint8_t* octets, size_t count, int64_t nowNs);
// Advances timers and writes the octets that are due; returns the next
// time anything is due.
int64_t BusService(Bus* bus, int64_t nowNs);

}  // namespace sim
