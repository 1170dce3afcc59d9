/*
 * Simulates the stations on a serial bus behind a pseudo-terminal or a real device. Octets that an
 * outside program writes are parsed into frames and answered by simulated devices, simulated
 * masters pass a token among themselves and outside stations, and every answer goes on the line at
 * the pace its octets would take. BusRun loops on BusService, which advances devices, releases
 * delayed replies, steps the token ring and writes what is due; it then ppolls the line and the
 * control pipe until the deadline BusService returned. Incoming and outgoing octets share one
 * wireFreeNs clock, so nothing is scheduled while the wire is busy. Commands from the control pipe
 * or from signals can move the terminal, silence the line or change device behaviour, and the
 * state is written as JSON for tests; BusStart comes first and BusStop last.
 */
#include "sim/bus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/line_speed.h"
#include "sim/sim_time.h"
#include "tools/image_file.h"

namespace sim {

namespace {

constexpr int64_t kFrameAbortNs = 100 * kMs;   // gap that abandons a half frame
constexpr int64_t kPollAnswerNs = 30 * kMs;    // wait for a Reply To Poll For Master
constexpr int64_t kTokenUseNs = 60 * kMs;      // wait for an outside station to use the token
constexpr int64_t kNoTokenNs = 500 * kMs;      // silence after which the token is lost
// Extra silence per address in the lost-token wait of RING_AWAY, so that lower addresses claim
// first: a lowest simulated master at 3 waits 500 + 39 ms.
constexpr int64_t kSlotNs = 13 * kMs;
constexpr int64_t kStaleOutputNs = 2000 * kMs; // output nobody reads is given up

// The Modbus RTU CRC-16: it starts at 0xFFFF and takes eight shift steps per octet. Frames carry
// its low octet first, as ModbusOctet checks.
uint16_t ModbusCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The time o occupies the wire, its gap included: 8 octets at 9600 baud, 1041666 ns each, take
// about 8.3 ms.
int64_t WireTime(const Outgoing& o) { return o.octetNs * o.count + o.gapNs; }

// Octets of o that have been on the wire by nowNs.
uint16_t DueOctets(const Outgoing& o, int64_t nowNs) {
  // Time since the start, with the gap taken out once it is over. With 1 ms octets, splitAt 5 and
  // a 20 ms gap, five octets are due at 7 ms (inside the gap) and seven at 27 ms. Zero octet time
  // makes splitAt due during the gap and every octet due after it.
  int64_t t = nowNs - o.startNs;
  if (t < 0) return 0;
  if (o.gapNs > 0) {
    int64_t firstEnd = o.octetNs * o.splitAt;
    if (t >= firstEnd && t < firstEnd + o.gapNs) return o.splitAt;
    if (t >= firstEnd + o.gapNs) t -= o.gapNs;
  }
  if (o.octetNs == 0) return o.count;
  return static_cast<uint16_t>(std::min<int64_t>(o.count, t / o.octetNs));
}

// When octet number k (from 0) of o is due.
int64_t OctetDueNs(const Outgoing& o, uint16_t k) {
  // The end of octet k, plus the gap for octets after the split. With the figures above, octet 6
  // is due at 27 ms, which agrees with DueOctets. With zero octet time only the gap counts.
  int64_t at = o.startNs + o.octetNs * (k + 1);
  if (o.gapNs > 0 && k >= o.splitAt) at += o.gapNs;
  return o.octetNs > 0 ? at : o.startNs + (o.gapNs > 0 && k >= o.splitAt ? o.gapNs : 0);
}

// Puts o on the wire no earlier than desiredNs; returns when it ends.
int64_t EnqueueOut(Bus* bus, Outgoing o, int64_t desiredNs) {
  // Received octets also push wireFreeNs ahead, so a reply can never start while the request is
  // still arriving.
  o.startNs = std::max(desiredNs, bus->wireFreeNs);
  bus->wireFreeNs = o.startNs + WireTime(o);
  bus->out.push_back(o);
  return bus->wireFreeNs;
}

// count octets are copied into o.octets, so count must fit there.
int64_t Enqueue(Bus* bus, const uint8_t* octets, uint16_t count, int64_t desiredNs, int64_t octetNs,
                bool frame) {
  Outgoing o;
  std::memcpy(o.octets, octets, count);
  o.count = count;
  o.octetNs = octetNs;
  o.frame = frame;
  return EnqueueOut(bus, o, desiredNs);
}

// Returns the end time on the wire. If the frame cannot be encoded it returns desiredNs unchanged,
// and nothing is queued or counted.
int64_t SendFrame(Bus* bus, uint8_t type, uint8_t dst, uint8_t src, const uint8_t* data,
                  uint16_t length, int64_t desiredNs, bool corrupt) {
  mstp::EncodedFrame f;
  uint8_t armed = 0;
  if (!mstp::EncodeFrame(type, dst, src, data, length, false, &armed, &f)) return desiredNs;
  if (corrupt) f.octets[f.count - 1] ^= 0x5A;  // the data CRC, or the header CRC without data
  ++bus->counters.framesOut;
  return Enqueue(bus, f.octets, f.count, desiredNs, bus->octetNs, true);
}

// ---- token ring of the simulated masters --------------------------------

uint8_t StationAfter(const Bus& bus, uint8_t s) { return uint8_t((s + 1) % (bus.options.maxMaster + 1)); }

// Walks upward from from, wrapping past maxMaster to 0, to the first address that is simulated or
// known to be outside. It returns from when there is none: with maxMaster 127, from 120 and
// members {5, 120}, it gives 5.
uint8_t NextInRing(const Bus& bus, uint8_t from) {
  uint8_t s = from;
  for (int k = 0; k <= bus.options.maxMaster; ++k) {
    s = StationAfter(bus, s);
    if (s == from) break;
    if (bus.ring.simulated[s] || bus.ring.outside[s]) return s;
  }
  return from;
}

// retry: this is the one repeat of an unanswered pass.
void PassToken(Bus* bus, uint8_t to, int64_t nowNs, int retry = 0) {
  // A simulated receiver holds the token as soon as the frame has ended, for tokenHoldNs. An
  // outside receiver gets kTokenUseNs to send something before RingStep repeats or gives up the
  // pass, and holder stays the sender meanwhile.
  Ring& r = bus->ring;
  r.retry = retry;
  int64_t end = SendFrame(bus, mstp::FRAME_TOKEN, to, r.holder, nullptr, 0, nowNs, false);
  ++r.tokensSent;
  if (r.simulated[to]) {
    r.holder = to;
    r.state = RING_HOLD;
    r.deadlineNs = end + bus->tokenHoldNs;
  } else {
    r.state = RING_PASSED;
    r.target = to;
    r.deadlineNs = end + kTokenUseNs;
  }
}

// Called when the holder's time is up. On every pollEvery-th turn that finds a gap before its
// successor, it polls one address in that gap, moving on from lastPolled each time; otherwise it
// passes the token. With holder 3, successor 7 and lastPolled 4, it polls 5, next time 6, then 4
// again.
void RingHolderActs(Bus* bus, int64_t nowNs) {
  Ring& r = bus->ring;
  uint8_t next = NextInRing(*bus, r.holder);
  // A gap exists when the holder is alone or when its successor is not the very next address.
  bool gap = next == r.holder || StationAfter(*bus, r.holder) != next;
  if (gap && ++r.sincePoll[r.holder] >= bus->options.pollEvery) {
    r.sincePoll[r.holder] = 0;
    // Poll the stations between the holder and its successor in turn.
    uint8_t ps = r.lastPolled[r.holder];
    bool inGap = false;
    for (uint8_t s = StationAfter(*bus, r.holder); s != next; s = StationAfter(*bus, s))
      if (s == ps) inGap = true;
    ps = inGap ? StationAfter(*bus, ps) : StationAfter(*bus, r.holder);
    if (ps == next) ps = StationAfter(*bus, r.holder);
    // Keeps the holder from polling its own address.
    if (ps != r.holder) {
      r.lastPolled[r.holder] = ps;
      int64_t end = SendFrame(bus, mstp::FRAME_POLL_FOR_MASTER, ps, r.holder, nullptr, 0, nowNs, false);
      ++r.pollsSent;
      r.state = RING_POLL;
      r.target = ps;
      r.deadlineNs = end + kPollAnswerNs;
      return;
    }
  }
  // Alone, with no poll due: it holds again, at least 1 ms later, so a zero hold time does not
  // spin.
  if (next == r.holder) {
    r.deadlineNs = nowNs + std::max<int64_t>(bus->tokenHoldNs, kMs);
    return;
  }
  PassToken(bus, next, nowNs);
}

// Called on each BusService pass. Each state acts only once its deadline has passed, except
// RING_AWAY, which watches the silence since the last octet heard.
void RingStep(Bus* bus, int64_t nowNs) {
  Ring& r = bus->ring;
  switch (r.state) {
    case RING_HOLD:
      if (nowNs >= r.deadlineNs) RingHolderActs(bus, nowNs);
      break;
    // The polled address did not answer in time, so the token moves on to the successor, or the
    // holder keeps it when alone.
    case RING_POLL:
      if (nowNs >= r.deadlineNs) {
        uint8_t next = NextInRing(*bus, r.holder);
        if (next == r.holder) {
          r.state = RING_HOLD;
          r.deadlineNs = nowNs + std::max<int64_t>(bus->tokenHoldNs, kMs);
        } else {
          PassToken(bus, next, nowNs);
        }
      }
      break;
    case RING_PASSED:
      if (nowNs >= r.deadlineNs) {
        // An outside station gets the token a second time before it is struck from the ring; the
        // holder then takes its turn at once.
        if (r.retry == 0) {
          PassToken(bus, r.target, nowNs, 1);
        } else {
          r.outside[r.target] = false;  // it has left the ring
          r.retry = 0;
          r.state = RING_HOLD;
          r.deadlineNs = nowNs;
        }
      }
      break;
    case RING_AWAY: {
      uint8_t lowest = 0;
      while (lowest < 127 && !r.simulated[lowest]) ++lowest;
      // The token counts as lost after 500 ms of silence plus 13 ms per address of the lowest
      // simulated master, so 539 ms with lowest 3. Every octet received moves lastHeardNs.
      if (nowNs - r.lastHeardNs >= kNoTokenNs + kSlotNs * lowest) {
        r.holder = lowest;  // the token was lost: the lowest simulated master makes a new one
        r.state = RING_HOLD;
        r.deadlineNs = nowNs;
      }
      break;
    }
    default:
      break;
  }
}

// Fed each frame whose data CRC is good. Any frame refreshes lastHeardNs, and frames whose source
// is a simulated master are otherwise ignored. A token to a simulated master makes it holder and
// marks the sender as outside, and a poll to one is answered after the turnaround. The awaited
// poll reply earns its sender the token, and any frame from the station the token went to shows
// that it is in use.
void RingFrame(Bus* bus, const RxFrame& f) {
  Ring& r = bus->ring;
  if (r.state == RING_OFF) return;
  r.lastHeardNs = f.endNs;
  if (r.simulated[f.source]) return;
  if (f.type == mstp::FRAME_TOKEN && r.simulated[f.destination]) {
    r.outside[f.source] = true;
    r.holder = f.destination;
    r.state = RING_HOLD;
    r.retry = 0;
    r.deadlineNs = f.endNs + bus->tokenHoldNs;
    return;
  }
  if (f.type == mstp::FRAME_POLL_FOR_MASTER && r.simulated[f.destination]) {
    SendFrame(bus, mstp::FRAME_REPLY_TO_POLL_FOR_MASTER, f.source, f.destination, nullptr, 0,
              f.endNs + bus->turnaroundNs, false);
    return;
  }
  if (f.type == mstp::FRAME_REPLY_TO_POLL_FOR_MASTER && r.state == RING_POLL &&
      f.destination == r.holder && f.source == r.target) {
    ++r.pollReplies;
    r.outside[f.source] = true;
    r.retry = 0;
    PassToken(bus, f.source, f.endNs + bus->turnaroundNs);
    return;
  }
  // The outside station has sent something of its own, so it holds the token. RingStep now waits
  // for the token to come back or for the silence of a lost one.
  if (r.state == RING_PASSED && f.source == r.target) {
    r.state = RING_AWAY;
    r.retry = 0;
  }
}

// ---- devices ---------------------------------------------------------------

// Octets on the line between frames: no preamble pair among them, so they
// only disturb a receiver that is waiting for one.
constexpr uint8_t kNoise[] = {0xFF, 0x00, 0x55, 0xAA, 0x13, 0x55, 0x01, 0xF0};

// A device's own turnaround models the device, not the wire: it holds
// under --fast as well.
int64_t TurnaroundOf(const Bus& bus, const Device& d) {
  // A negative device value means the bus's own turnaround.
  return d.turnaroundNs >= 0 ? d.turnaroundNs : bus.turnaroundNs;
}

// A device's answer to frame f, with what its faults do to it.
void SendReply(Bus* bus, const RxFrame& f, const Device& d, const DeviceReply& r, bool corrupt) {
  // The reply is due one turnaround after the request ends.
  const int64_t turnaround = TurnaroundOf(*bus, d);
  int64_t at = f.endNs + turnaround;
  // Noise goes out as soon as the wire is free after the request, and the reply waits a further
  // turnaround after the noise ends; a 10-octet burst pushes the reply back by about ten octet
  // times.
  if (r.noise) {
    uint8_t noise[64];
    // At most 64 noise octets, cycling through kNoise.
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(sizeof noise, d.faults.noiseOctets));
    for (uint16_t k = 0; k < n; ++k) noise[k] = kNoise[k % sizeof kNoise];
    int64_t end = Enqueue(bus, noise, n, f.endNs, bus->octetNs, false);
    at = std::max(at, end + turnaround);
  }
  mstp::EncodedFrame e;
  uint8_t armed = 0;
  // A postponed reply is sent without data, whatever length says.
  if (!mstp::EncodeFrame(r.frameType, f.source, d.address, r.data, r.frameType == mstp::FRAME_REPLY_POSTPONED ? 0 : r.length,
                         false, &armed, &e))
    return;
  if (corrupt) e.octets[e.count - 1] ^= 0x5A;  // the data CRC, or the header CRC without data
  // Damages octet 7 as well, on top of any corrupt flag.
  if (r.headerCrcBad) e.octets[7] ^= 0xA5;
  Outgoing o;
  std::memcpy(o.octets, e.octets, e.count);
  o.count = e.count;
  o.octetNs = bus->octetNs;
  o.frame = true;
  // Frames over 8 octets keep 8 plus half of the rest, and shorter ones keep 5: a 20-octet frame
  // is cut to 14.
  if (r.truncated) o.count = static_cast<uint16_t>(e.count > 8 ? 8 + (e.count - 8) / 2 : 5);
  if (r.gapped) {
    // The pause falls after the first half of what is actually sent, truncation included.
    o.splitAt = static_cast<uint16_t>(o.count / 2);
    o.gapNs = int64_t(d.faults.gapMs) * kMs;
  }
  ++bus->counters.framesOut;
  // A delayed reply is parked in late and claims its wire time only when BusService releases it.
  if (r.delayNs > 0) {
    bus->late.push_back({at + r.delayNs, o});
    return;
  }
  EnqueueOut(bus, o, at);
}

// Only data frames to a single address reach the devices, and every device is advanced first,
// addressed or not. All devices at the destination hear the request, and drop and damage are drawn
// per device. Of the answers left, only the first goes on the line, damaged if there were several,
// and each answering device counts the collision.
void DeviceFrame(Bus* bus, const RxFrame& f, int64_t nowNs) {
  if (f.type != mstp::FRAME_BACNET_DATA_EXPECTING_REPLY &&
      f.type != mstp::FRAME_BACNET_DATA_NOT_EXPECTING_REPLY)
    return;
  // Frames to address 255 get no answer from any device.
  if (f.destination == 255) return;
  bool expect = f.type == mstp::FRAME_BACNET_DATA_EXPECTING_REPLY;
  struct Answer { Device* d; DeviceReply r; bool corrupt; };
  std::vector<Answer> answers;
  for (Device& d : bus->devices) {
    DeviceAdvance(&d, bus->target, nowNs);  // a restart that is over moves the device first
    if (d.address != f.destination) continue;
    Answer a{&d, {}, false};
    DeviceRequest(&d, bus->target, f.data, f.length, expect, nowNs, &a.r);
    if (!a.r.send) continue;
    if (PrngChance(&bus->prng, d.faults.dropRate)) {
      ++d.counters.dropped;
      continue;
    }
    a.corrupt = PrngChance(&bus->prng, d.faults.corruptRate);
    answers.push_back(a);
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    Answer& a = answers[i];
    if (answers.size() > 1) ++a.d->counters.collisions;
    if (i == 0) {
      // Two devices answering at once garble each other: one broken frame.
      bool corrupt = a.corrupt || answers.size() > 1;
      if (a.corrupt) ++a.d->counters.corrupted;
      if (answers.size() > 1) ++bus->counters.collisions;
      SendReply(bus, f, *a.d, a.r, corrupt);
      ++a.d->counters.replies;
    }
    // Address changes take effect after the reply, so SendReply has already used the old source
    // address. Devices whose answer was dropped keep their address.
    if (a.r.newAddress >= 0) a.d->address = static_cast<uint8_t>(a.r.newAddress);
  }
}

// Every device in Modbus mode hears every frame; each acts on its own
// product's register. Answers of several devices collide on the line.
void ModbusOctet(Bus* bus, uint8_t octet, int64_t endNs) {
  // Keeps the last eight octets heard. A window is taken only when its first two octets are 1 and
  // 0x06 and its last two hold its CRC. The window then empties, so the same octets are not
  // matched twice.
  if (bus->modbusFill < 8) {
    bus->modbusWindow[bus->modbusFill++] = octet;
  } else {
    std::memmove(bus->modbusWindow.data(), bus->modbusWindow.data() + 1, 7);
    bus->modbusWindow[7] = octet;
  }
  if (bus->modbusFill < 8) return;
  const uint8_t* w = bus->modbusWindow.data();
  if (w[0] != 1 || w[1] != 0x06) return;
  uint16_t crc = ModbusCrc(w, 6);
  if (w[6] != (crc & 0xFF) || w[7] != (crc >> 8)) return;
  ++bus->counters.modbusFrames;
  bus->modbusFill = 0;
  uint8_t line[8];
  int answers = 0;
  int64_t turnaround = 0;
  std::vector<Device*> answered;
  for (Device& d : bus->devices) {
    uint8_t reply[8];
    if (!DeviceModbus(&d, w, reply)) continue;
    answered.push_back(&d);
    // The combined answer waits for the slowest turnaround among the devices that answer.
    turnaround = std::max(turnaround, TurnaroundOf(*bus, d));
    if (answers++ == 0) std::memcpy(line, reply, 8);
    else for (int i = 0; i < 8; ++i) line[i] &= reply[i];  // the driven zero wins
  }
  if (answers == 0) return;
  if (answers > 1) {
    ++bus->counters.collisions;
    for (Device* d : answered) ++d->counters.collisions;
    uint16_t good = ModbusCrc(line, 6);
    // When the ANDed octets happen to carry a valid CRC, the last octet is inverted, so a
    // collision is never heard as a good answer.
    if (line[6] == (good & 0xFF) && line[7] == (good >> 8)) line[7] ^= 0xFF;  // garbled
  }
  // The Modbus answer goes at 9600 baud, 1041666 ns per octet, whatever the bus speed, and at zero
  // in fast mode.
  int64_t octetNs = bus->options.fast ? 0 : 1000000000LL * 10 / 9600;
  Enqueue(bus, line, 8, endNs + turnaround, octetNs, false);
}

// Modbus mode hears the line at 9600 baud, 8N1, only.
bool LineSpeaksModbus(const Bus& bus) {
  // A lineBaud of 0 means no setting has been read, and the configured speed is taken.
  uint32_t baud = bus.lineBaud ? bus.lineBaud : bus.options.baud;
  return baud == 9600 && bus.line8N1;
}

// What the sender set on the pty (its termios are seen from the master side).
void ReadLineSetting(Bus* bus) {
  // Only a pty's settings are read; a real device keeps the settings OpenLine gave it.
  if (!bus->options.devicePath.empty()) return;
  uint32_t baud = 0;
  bool eightN1 = true;
  if (!LineSpeedRead(bus->fd, &baud, &eightN1)) return;
  bus->lineBaud = baud ? baud : 1;  // 0 would read as "not known"
  bus->line8N1 = eightN1;
}

// ---- the line -------------------------------------------------------------

// The speed code to open the line with; OpenLine sets any other speed exactly.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B38400;
  }
}

// A new pty pair in raw mode at the bus's speed, its master side not
// blocking.
bool OpenPty(const Bus& bus, int* master, int* slave, std::string* name, std::string* error) {
  // The raw settings go to openpty, so the slave starts in raw mode, and path receives the
  // terminal's name.
  termios raw{};
  cfmakeraw(&raw);
  cfsetispeed(&raw, SpeedOf(bus.options.baud));
  cfsetospeed(&raw, SpeedOf(bus.options.baud));
  raw.c_cflag |= CLOCAL | CREAD;
  char path[256];
  *master = *slave = -1;
  if (openpty(master, slave, path, &raw, nullptr) != 0) {
    *error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  // A speed without a code of its own is set as an exact rate, so that the
  // line starts at the speed the stations hear.
  if (!LineSpeedSet(*slave, bus.options.baud)) {
    *error = std::string("line speed: ") + std::strerror(errno);
    close(*master);
    close(*slave);
    *master = *slave = -1;
    return false;
  }
  // A non-blocking master lets BusRun and WriteDue read and write without stalling. Close-on-exec
  // keeps both sides out of any program this one starts.
  fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
  fcntl(*master, F_SETFD, FD_CLOEXEC);
  fcntl(*slave, F_SETFD, FD_CLOEXEC);
  *name = path;
  return true;
}

// Points the link at target in one rename: whoever opens the link finds the
// old terminal or the new one, never no link.
bool PointLink(const std::string& link, const std::string& target, std::string* error) {
  // A .new left over from an earlier failure is removed first, since symlink will not replace an
  // existing name. On failure the .new is removed again.
  const std::string next = link + ".new";
  unlink(next.c_str());
  if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), link.c_str()) != 0) {
    *error = link + ": " + std::strerror(errno);
    unlink(next.c_str());
    return false;
  }
  return true;
}

// With a device path, the device itself is the line, opened non-blocking with raw settings and the
// exact speed. Otherwise a pty is made: the master becomes fd, and the slave stays open in keepFd
// until BusMove or BusStop. The slave's name is published at the link path when one is given.
bool OpenLine(Bus* bus, std::string* error) {
  if (!bus->options.devicePath.empty()) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, SpeedOf(bus->options.baud));
    cfsetospeed(&raw, SpeedOf(bus->options.baud));
    raw.c_cflag |= CLOCAL | CREAD;
    bus->fd = open(bus->options.devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (bus->fd < 0 || tcsetattr(bus->fd, TCSANOW, &raw) != 0 || !LineSpeedSet(bus->fd, bus->options.baud)) {
      *error = bus->options.devicePath + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  int master = -1, slave = -1;
  if (!OpenPty(*bus, &master, &slave, &bus->slaveName, error)) return false;
  bus->fd = master;
  bus->keepFd = slave;
  const std::string& link = bus->options.linkPath;
  if (link.empty()) return true;
  struct stat st;
  // Only a symbolic link, or nothing at all, may be replaced at the link path; a regular file
  // there is refused.
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + ": exists and is not a link";
    return false;
  }
  return PointLink(link, bus->slaveName, error);
}

// ---- the control pipe ------------------------------------------------------

constexpr size_t kMaxCommand = 4096;

// Opened without waiting for a writer. When the last writer has closed it,
// poll reports a hang-up until the pipe is opened again; the new descriptor
// is opened before the old one closes, so that a command written meanwhile
// stays in the pipe.
bool ControlReopen(Bus* bus) {
  // If opening fails, controlFd becomes -1 and ControlRead stops reading.
  int fd = open(bus->options.controlPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (bus->controlFd >= 0) close(bus->controlFd);
  bus->controlFd = fd;
  return fd >= 0;
}

// An empty path means no pipe and is not an error. A pipe already at the path is removed and made
// anew with owner-only access, and controlMade tells BusStop to remove it.
bool ControlOpen(Bus* bus, std::string* error) {
  const std::string& path = bus->options.controlPath;
  if (path.empty()) return true;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) {
      *error = path + ": exists and is not a named pipe";
      return false;
    }
    unlink(path.c_str());  // left behind by a run that was killed
  }
  if (mkfifo(path.c_str(), 0600) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bus->controlMade = true;
  if (!ControlReopen(bus)) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Carries out one command line, says so, and leaves the state file as the
// command left the bus, so that a test can wait for it there.
void ControlDo(Bus* bus, const std::string& line) {
  // Blank lines are not counted and do not rewrite the state file.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  std::string said;
  if (BusCommand(bus, line, &said)) {
    ++bus->commands;
    if (bus->options.verbose) std::fprintf(stderr, "bussim: %s\n", said.c_str());
  } else {
    ++bus->commandsRefused;
    std::fprintf(stderr, "bussim: control: %s\n", said.c_str());
  }
  if (!bus->options.statePath.empty()) BusWriteState(*bus, bus->options.statePath.c_str());
}

// Reads what the pipe holds and carries out every whole line.
void ControlRead(Bus* bus) {
  // Reads until the pipe is empty. A line whose newline has not arrived yet waits in controlLine
  // for the next call.
  if (bus->controlFd < 0) return;
  char buf[512];
  for (;;) {
    ssize_t n = read(bus->controlFd, buf, sizeof buf);
    if (n > 0) {
      bus->controlLine.append(buf, size_t(n));
      continue;
    }
    if (n == 0) ControlReopen(bus);  // the last writer closed it
    break;
  }
  size_t nl;
  while ((nl = bus->controlLine.find('\n')) != std::string::npos) {
    std::string line = bus->controlLine.substr(0, nl);
    bus->controlLine.erase(0, nl + 1);
    ControlDo(bus, line);
  }
  // Only the unfinished remainder is measured, after every whole line has been taken. More than
  // 4096 characters with no newline are thrown away and count as one refused command.
  if (bus->controlLine.size() > kMaxCommand) {
    bus->controlLine.clear();
    ++bus->commandsRefused;
    std::fprintf(stderr, "bussim: control: a command longer than %zu characters, passed over\n", kMaxCommand);
  }
}

// Devices chosen by a command: "17" (where it answers now), "home=17"
// (its application's address), "serial=1001", "all".
enum SelectBy : int { SELECT_ADDRESS = 0, SELECT_HOME = 1, SELECT_SERIAL = 2, SELECT_ALL = 3 };

// value is an address from 1 to 254 for address and home selections, or a serial taken as unsigned
// 32 bits; it is unused for all.
struct Selector {
  int by = SELECT_ALL;
  int64_t value = 0;
};

// The number is read in base 0, so 0x11 and 021 both mean 17, and anything after the number
// refuses the selector. Serials from -2147483648 to 4294967295 are accepted and wrapped, so
// serial=-1 selects 4294967295.
bool ParseSelector(const std::string& text, Selector* s) {
  if (text == "all") {
    s->by = SELECT_ALL;
    return true;
  }
  std::string number = text;
  s->by = SELECT_ADDRESS;
  if (text.rfind("home=", 0) == 0) {
    s->by = SELECT_HOME;
    number = text.substr(5);
  } else if (text.rfind("serial=", 0) == 0) {
    s->by = SELECT_SERIAL;
    number = text.substr(7);
  }
  if (number.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(number.c_str(), &end, 0);
  if (*end != 0) return false;
  if (s->by == SELECT_SERIAL) {
    if (v < -2147483648LL || v > 4294967295LL) return false;
    v = int64_t(uint32_t(v));  // as the device keys take it
  } else if (v < 1 || v > 254) {
    return false;
  }
  s->value = v;
  return true;
}

// Address picks where a device answers now, which can differ from its home after an address
// change.
bool Selects(const Selector& s, const Device& d) {
  switch (s.by) {
    case SELECT_ADDRESS: return d.address == s.value;
    case SELECT_HOME: return d.homeAddress == s.value;
    case SELECT_SERIAL: return DeviceSerial(d) == s.value;
    default: return true;
  }
}

// The running device's timing and faults as device keys see them, and back.
DeviceDescription DescriptionOf(const Device& d) {
  // The device keeps its turnaround in ns and the description in us, both with -1 for the bus's
  // own. 1500000 ns reads as 1500 us, and fractions of a microsecond are dropped.
  DeviceDescription desc;
  desc.faults = d.faults;
  desc.rebootMs = d.rebootMs;
  desc.loaderStartMs = d.loaderStartMs;
  desc.loaderStayMs = d.loaderStayMs;
  desc.turnaroundUs = d.turnaroundNs < 0 ? -1 : d.turnaroundNs / 1000;
  return desc;
}

// The inverse of DescriptionOf: 1500 us becomes 1500000 ns.
void TakeDescription(Device* d, const DeviceDescription& desc) {
  d->faults = desc.faults;
  d->rebootMs = desc.rebootMs;
  d->loaderStartMs = desc.loaderStartMs;
  d->loaderStayMs = desc.loaderStayMs;
  d->turnaroundNs = desc.turnaroundUs < 0 ? -1 : desc.turnaroundUs * 1000;
}

// Strips spaces, tabs and carriage returns from both ends; an all-blank string gives an empty one.
std::string Trimmed(const std::string& t) {
  size_t a = t.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  size_t b = t.find_last_not_of(" \t\r");
  return t.substr(a, b - a + 1);
}

// Without an image path nothing is loaded and target is left as it was.
bool LoadTarget(Bus* bus, std::string* error) {
  if (bus->options.imagePath.empty()) return true;
  ImageFile image;
  if (!LoadImageFile(bus->options.imagePath.c_str(), bus->options.imageBase, &image, error))
    return false;
  bus->target.given = true;
  bus->target.base = image.baseAddress;
  bus->target.bytes = std::move(image.bytes);
  return true;
}

// Writes the octets of the front output that are due by now, one output after another. During a
// loss window all queued output is discarded and counted as lost. An output whose end is more than
// 2 s past and still unwritten is dropped. A would-block write stamps outputBlockedNs so
// BusService waits before trying again, and any other error counts the octets as sent and lost. A
// frame goes to the capture once fully written, stamped with the wall time it started.
void WriteDue(Bus* bus, int64_t nowNs) {
  if (nowNs < bus->lostUntilNs) {
    // The line is dead: what the stations send never reaches the terminal.
    for (const Outgoing& o : bus->out) bus->octetsLost += o.count - o.sent;
    bus->out.clear();
    return;
  }
  while (!bus->out.empty()) {
    Outgoing& o = bus->out.front();
    uint16_t due = DueOctets(o, nowNs);
    // Nothing new is due yet; the front output holds back those behind it unless it has gone
    // stale.
    if (due <= o.sent) {
      if (nowNs - (o.startNs + WireTime(o)) > kStaleOutputNs) {
        ++bus->counters.droppedOutput;
        bus->out.pop_front();
        continue;
      }
      return;
    }
    ssize_t n = write(bus->fd, o.octets + o.sent, due - o.sent);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        bus->outputBlockedNs = nowNs;
        if (nowNs - (o.startNs + WireTime(o)) > kStaleOutputNs) {
          ++bus->counters.droppedOutput;
          bus->out.pop_front();
          continue;
        }
        return;
      }
      ++bus->counters.droppedOutput;  // nobody on the line (EIO): the octets are lost
      n = due - o.sent;
    }
    o.sent = static_cast<uint16_t>(o.sent + n);
    bus->counters.octetsOut += static_cast<uint64_t>(n);
    // A short write leaves the rest for a later pass.
    if (o.sent < o.count) return;
    if (o.frame) PcapFrame(&bus->pcap, o.startNs + bus->wallMinusMono, o.octets, o.count);
    bus->out.pop_front();
  }
}

// Appends one formatted piece to s. Anything beyond 511 characters in a piece is cut off by
// vsnprintf, so each call is kept short.
void Json(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Json(std::string* s, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *s += buf;
}

std::string Quoted(const std::string& t) {
  std::string q = "\"";
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') { q += '\\'; q += char(c); }
    else if (c < 0x20 || c >= 0x7F) { char e[8]; std::snprintf(e, sizeof e, "\\u%04x", c); q += e; }
    else q += char(c);
  }
  return q + "\"";
}

}  // namespace

// Derives the timing from the options at ten bit times per octet, so 9600 baud gives 1041666 ns
// and 38400 gives 260416 ns. Fast mode zeroes the octet and turnaround times but not the token
// hold. wallMinusMono turns monotonic stamps into wall time for the capture. Setup then builds the
// devices, marks the simulated masters and opens the capture.
bool BusSetup(Bus* bus, std::string* error) {
  const BusOptions& o = bus->options;
  PrngStart(&bus->prng, o.rngStart);
  bus->octetNs = o.fast ? 0 : 1000000000LL * 10 / o.baud;
  bus->turnaroundNs = o.fast ? 0 : static_cast<int64_t>(o.turnaroundMs * kMs);
  bus->tokenHoldNs = static_cast<int64_t>(o.tokenHoldMs * kMs);
  bus->wallMinusMono = WallNs() - MonoNs();
  if (!LoadTarget(bus, error)) return false;
  for (const DeviceDescription& desc : o.devices) {
    Device d;
    d.faults = desc.faults;
    d.rebootMs = desc.rebootMs;
    d.loaderStartMs = desc.loaderStartMs;
    d.loaderStayMs = desc.loaderStayMs;
    d.turnaroundNs = desc.turnaroundUs < 0 ? -1 : desc.turnaroundUs * 1000;
    // A device's own new version is used only when given; otherwise the bus-wide one applies.
    d.newRelease = desc.newVersionGiven ? desc.newRelease : o.newRelease;
    d.newPrototype = desc.newVersionGiven ? desc.newPrototype : o.newPrototype;
    d.newBuild = desc.newVersionGiven ? desc.newBuild : o.newBuild;
    DeviceSetup(&d, desc.identity);
    // Each device's jitter generator is seeded from the run's seed and the device's place,
    // counting from 1. Devices therefore differ from one another, yet repeat from run to run with
    // the same seed.
    PrngStart(&d.jitter, o.rngStart * 0x9E3779B97F4A7C15ULL + bus->devices.size() + 1);
    // Default settings are added only when the description lists no members and asks for them.
    if (desc.members.empty() && desc.defaults) DeviceAddDefaultSettings(&d);
    for (const Member& m : desc.members) DeviceSetMember(&d, m);
    bus->devices.push_back(std::move(d));
  }
  for (uint8_t m : o.masters) {
    if (m > o.maxMaster) {
      *error = "master " + std::to_string(m) + " is above --max-master";
      return false;
    }
    bus->ring.simulated[m] = true;
    // Starting lastPolled at the master itself makes its first poll go to the next address.
    bus->ring.lastPolled[m] = m;
  }
  // The lowest master starts holding the token 10 ms after setup.
  if (!o.masters.empty()) {
    bus->ring.state = RING_HOLD;
    bus->ring.holder = *std::min_element(o.masters.begin(), o.masters.end());
    bus->ring.deadlineNs = MonoNs() + 10 * kMs;
  }
  if (!o.pcapPath.empty() && !PcapOpen(&bus->pcap, o.pcapPath.c_str())) {
    *error = o.pcapPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The pipe is there before the link: whoever sees the link can give commands.
bool BusStart(Bus* bus, std::string* error) {
  return BusSetup(bus, error) && ControlOpen(bus, error) && OpenLine(bus, error);
}

// The new pty is opened while the old one is still held. Queued and delayed output, a
// half-received frame, the Modbus window and the line settings read from the old terminal all
// belonged to it and are reset. The bus uses the new terminal even when relinking fails and false
// is returned.
bool BusMove(Bus* bus, std::string* error) {
  if (!bus->options.devicePath.empty() || bus->options.linkPath.empty()) {
    *error = "only a pty published with --link moves";
    return false;
  }
  int master = -1, slave = -1;
  std::string name;
  // Opened while the old one is held, so its number is another.
  if (!OpenPty(*bus, &master, &slave, &name, error)) return false;
  // The old adapter is gone before the new one shows: a program that holds
  // the old terminal sees it hang up.
  close(bus->fd);
  close(bus->keepFd);
  bus->fd = master;
  bus->keepFd = slave;
  bus->slaveName = name;
  bus->out.clear();
  bus->late.clear();
  bus->outputBlockedNs = -1;
  bus->rx.state = 0;
  bus->modbusFill = 0;
  bus->lineBaud = 0;
  bus->line8N1 = true;
  ++bus->moves;
  return PointLink(bus->options.linkPath, name, error);
}

// Takes one command: move, lose MS, fault SEL:KEYS or mend SEL. said gets the answer or the reason
// for refusal. For "fault home=17:restore-deaf", the selector is home=17 and the keys are
// restore-deaf.
bool BusCommand(Bus* bus, const std::string& text, std::string* said) {
  const std::string line = Trimmed(text);
  const size_t space = line.find_first_of(" \t");
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : Trimmed(line.substr(space));
  if (verb == "move") {
    if (!rest.empty()) {
      *said = "move takes nothing after it";
      return false;
    }
    std::string error;
    if (!BusMove(bus, &error)) {
      *said = "move: " + error;
      return false;
    }
    *said = "move " + std::to_string(bus->moves) + ": line " + bus->slaveName + " at " + bus->options.linkPath;
    return true;
  }
  if (verb == "lose") {
    char* end = nullptr;
    const long ms = std::strtol(rest.c_str(), &end, 10);
    // lose 0 ends a loss at once, since lostUntilNs becomes the present time; the limit is ten
    // minutes.
    if (rest.empty() || *end != '\0' || ms < 0 || ms > 600000) {
      *said = "lose: give the time in ms, 0..600000";
      return false;
    }
    bus->lostUntilNs = MonoNs() + int64_t(ms) * 1000000LL;
    bus->rx.state = 0;  // a frame under way is lost with the rest
    *said = "lose " + rest + ": every octet lost for " + rest + " ms";
    return true;
  }
  if (verb != "fault" && verb != "mend") {
    *said = "unknown command '" + line + "' (move, lose MS, fault SEL:KEYS, mend SEL)";
    return false;
  }
  std::string chosen = rest, keys;
  if (verb == "fault") {
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || colon + 1 == rest.size()) {
      *said = "fault: give SEL:KEYS, e.g. fault 17:restore-deaf";
      return false;
    }
    chosen = rest.substr(0, colon);
    keys = rest.substr(colon + 1);
  }
  Selector sel;
  if (!ParseSelector(chosen, &sel)) {
    *said = verb + ": '" + chosen + "' is not an address, home=N, serial=N or all";
    return false;
  }
  std::vector<Device*> devices;
  for (Device& d : bus->devices)
    if (Selects(sel, d)) devices.push_back(&d);
  if (devices.empty()) {
    *said = verb + " " + chosen + ": no such device";
    return false;
  }
  if (verb == "mend") {
    for (Device* d : devices) DeviceMend(d);
  } else {
    // Every device's keys are read before any is given: a bad key changes nothing.
    std::vector<DeviceDescription> given;
    for (Device* d : devices) {
      given.push_back(DescriptionOf(*d));
      std::string error;
      if (!ParseFaultList(keys, &given.back(), &error)) {
        *said = "fault: " + error;
        return false;
      }
    }
    for (size_t i = 0; i < devices.size(); ++i) TakeDescription(devices[i], given[i]);
  }
  *said = verb + " " + rest + ": " + std::to_string(devices.size()) + " device(s)";
  return true;
}

// Each octet of a batch gets its own slot on the wire after whatever is already there, so a burst
// read at once is timed as if it had arrived at line speed. The Modbus window and the native
// receiver hear each octet independently. Frames are captured before the data CRC check, so
// damaged ones appear too. The ring sees frame end times, while devices are given nowNs, the time
// of the read.
void BusReceive(Bus* bus, const uint8_t* octets, size_t count, int64_t nowNs) {
  bool modbusListening = false;
  for (const Device& d : bus->devices) modbusListening |= d.mode == MODE_MODBUS;
  modbusListening = modbusListening && LineSpeaksModbus(*bus);
  // The stations hear the native bus at its own speed, 8N1; octets sent at
  // another are noise to them.
  bool nativeHears = (bus->lineBaud == 0 || bus->lineBaud == bus->options.baud) && bus->line8N1;
  for (size_t i = 0; i < count; ++i) {
    int64_t start = std::max(nowNs, bus->wireFreeNs);
    int64_t end = start + bus->octetNs;
    bus->wireFreeNs = end;
    ++bus->counters.octetsIn;
    // Every octet, understood or not, holds off a lost-token claim.
    if (bus->ring.state != RING_OFF) bus->ring.lastHeardNs = end;
    if (modbusListening) ModbusOctet(bus, octets[i], end);
    if (!nativeHears) {
      ++bus->counters.octetsOtherSpeed;
      bus->rx.state = 0;  // a frame under way is lost in the noise
      continue;
    }
    int r = FrameRxOctet(&bus->rx, octets[i], start, end, kFrameAbortNs);
    if (r == RX_BAD_HEADER) {
      ++bus->counters.badHeaders;
      continue;
    }
    if (r != RX_FRAME) continue;
    const RxFrame& f = bus->rx.frame;
    ++bus->counters.framesIn;
    PcapFrame(&bus->pcap, f.startNs + bus->wallMinusMono, bus->rx.raw, bus->rx.rawCount);
    if (!f.dataCrcGood) {
      ++bus->counters.badDataCrc;
      continue;
    }
    RingFrame(bus, f);
    DeviceFrame(bus, f, nowNs);
  }
}

// Returns the absolute time it wants to run again: at most 100 ms ahead, and earlier for a
// device's next event, a delayed reply, a ring deadline or the next octet due.
int64_t BusService(Bus* bus, int64_t nowNs) {
  int64_t next = nowNs + 100 * kMs;
  for (Device& d : bus->devices) next = std::min(next, DeviceAdvance(&d, bus->target, nowNs));
  for (size_t i = 0; i < bus->late.size();) {
    if (nowNs >= bus->late[i].dueNs) {
      // A released reply is queued for its due time, not for now, so a late pass does not delay it
      // further.
      EnqueueOut(bus, bus->late[i].out, bus->late[i].dueNs);
      bus->late.erase(bus->late.begin() + long(i));
    } else {
      next = std::min(next, bus->late[i].dueNs);
      ++i;
    }
  }
  RingStep(bus, nowNs);
  // While the token is away, the ring is checked every 10 ms for silence.
  if (bus->ring.state == RING_HOLD || bus->ring.state == RING_POLL || bus->ring.state == RING_PASSED)
    next = std::min(next, bus->ring.deadlineNs);
  else if (bus->ring.state == RING_AWAY)
    next = std::min(next, nowNs + 10 * kMs);
  WriteDue(bus, nowNs);
  if (!bus->out.empty()) {
    const Outgoing& o = bus->out.front();
    int64_t due = OctetDueNs(o, o.sent);
    next = std::min(next, std::max(due, nowNs + 50000));  // at least 50 us apart
    // Nobody reads the line: look again a little later instead of spinning.
    if (bus->outputBlockedNs == nowNs) next = std::max(next, nowNs + 5 * kMs);
  }
  return next;
}

// Runs until *stop is set. The signal flags are cleared here and acted on between passes. ppoll
// waits with an empty signal mask, so a caught signal ends the wait early.
void BusRun(Bus* bus, volatile int* stop, volatile int* report, volatile int* move) {
  sigset_t empty;
  sigemptyset(&empty);
  uint8_t buf[4096];
  while (!*stop) {
    int64_t now = MonoNs();
    int64_t next = BusService(bus, now);
    if (*move) {
      *move = 0;
      // A move by signal takes the same path as the command, so it is counted and the state file
      // is rewritten.
      ControlDo(bus, "move");
    }
    if (*report) {
      *report = 0;
      // Commands written before the signal are carried out before the report.
      ControlRead(bus);
      if (!bus->options.statePath.empty()) BusWriteState(*bus, bus->options.statePath.c_str());
    }
    // The wait is taken from a fresh clock, since the work above took time.
    int64_t wait = std::max<int64_t>(0, next - MonoNs());
    timespec ts{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
    pollfd p[2] = {{bus->fd, POLLIN, 0}, {bus->controlFd, POLLIN, 0}};
    // The control pipe is polled only while it is open.
    int n = ppoll(p, bus->controlFd >= 0 ? 2 : 1, &ts, &empty);
    if (n > 0 && (p[0].revents & POLLIN)) {
      // The sender's settings are read before its octets, so the octets are judged at the speed in
      // force now.
      ReadLineSetting(bus);
      ssize_t got = read(bus->fd, buf, sizeof buf);
      const int64_t at = MonoNs();
      if (got > 0 && at < bus->lostUntilNs)
        bus->octetsLost += static_cast<uint64_t>(got);  // the stations hear nothing
      else if (got > 0)
        BusReceive(bus, buf, static_cast<size_t>(got), at);
    } else if (n > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
      // The line has no one on it; keep our own side and wait.
      timespec pause{0, 2 * 1000000};
      nanosleep(&pause, nullptr);
    }
    // After the line: a move closes the descriptor p[0] was polled on.
    if (n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) ControlRead(bus);
  }
}

// The link is removed only if it still points at this run's terminal, so a link taken over since
// then is left alone. Descriptors are closed and set to -1, the pipe is removed if this run made
// it, and the capture is closed.
void BusStop(Bus* bus) {
  if (!bus->options.linkPath.empty() && !bus->slaveName.empty()) {
    char target[256];
    ssize_t n = readlink(bus->options.linkPath.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      if (bus->slaveName == target) unlink(bus->options.linkPath.c_str());
    }
  }
  if (bus->fd >= 0) close(bus->fd);
  if (bus->keepFd >= 0) close(bus->keepFd);
  bus->fd = bus->keepFd = -1;
  if (bus->controlFd >= 0) close(bus->controlFd);
  bus->controlFd = -1;
  if (bus->controlMade) unlink(bus->options.controlPath.c_str());
  bus->controlMade = false;
  PcapClose(&bus->pcap);
}

// Builds the state file's JSON: one object per device with its counters, then the bus counters,
// the line, and the ring, whose master and outside addresses are listed from 0 to 127.
std::string BusStateJson(const Bus& bus) {
  std::string s = "{\n  \"devices\": [";
  for (size_t i = 0; i < bus.devices.size(); ++i) {
    const Device& d = bus.devices[i];
    const DeviceCounters& c = d.counters;
    Json(&s, "%s\n    {\"address\": %u, \"home_address\": %u, \"product\": %u, \"mode\": \"%s\", ",
         i ? "," : "", d.address, d.homeAddress, d.product, DeviceModeName(d.mode));
    Json(&s, "\"version\": \"%s\", \"model\": %s, ", DeviceVersion(d).c_str(), Quoted(DeviceModel(d)).c_str());
    Json(&s, "\"flash_matches_image\": %s, \"image_given\": %s, \"settings_digest\": \"%016llx\",\n",
         DeviceFlashMatches(d, bus.target) ? "true" : "false", bus.target.given ? "true" : "false",
         static_cast<unsigned long long>(DeviceSettingsDigest(d)));
    Json(&s, "     \"counters\": {\"requests\": %llu, \"replies\": %llu, \"refusals\": %llu, "
             "\"dropped\": %llu, \"corrupted\": %llu, \"ignored\": %llu, \"collisions\": %llu, ",
         (unsigned long long)c.requests, (unsigned long long)c.replies, (unsigned long long)c.refusals,
         (unsigned long long)c.dropped, (unsigned long long)c.corrupted, (unsigned long long)c.ignored,
         (unsigned long long)c.collisions);
    Json(&s, "\"chunks\": %llu, \"programming_errors\": %llu, \"ack_faults\": %llu, \"reboots\": %llu, "
             "\"upgrades\": %llu, \"failed_exits\": %llu, \"modbus_requests\": %llu, "
             "\"settle_commands\": %llu, ",
         (unsigned long long)c.chunks, (unsigned long long)c.programmingErrors,
         (unsigned long long)c.ackFaults, (unsigned long long)c.reboots, (unsigned long long)c.upgrades,
         (unsigned long long)c.failedExits, (unsigned long long)c.modbusRequests,
         (unsigned long long)c.settleCommands);
    Json(&s, "\"postponed\": %llu, \"unexpected\": %llu, \"damaged\": %llu, \"noise\": %llu, "
             "\"delayed\": %llu, \"silenced\": %llu, \"pings_unanswered\": %llu, "
             "\"loader_pings\": %llu, \"refused_final\": %llu, \"other_ee\": %llu, "
             "\"restore_unanswered\": %llu}}",
         (unsigned long long)c.postponed, (unsigned long long)c.unexpected,
         (unsigned long long)c.damaged, (unsigned long long)c.noise, (unsigned long long)c.delayed,
         (unsigned long long)c.silenced, (unsigned long long)c.pingsUnanswered,
         (unsigned long long)c.loaderPings, (unsigned long long)c.refusedFinal,
         (unsigned long long)c.otherEe, (unsigned long long)c.restoreUnanswered);
  }
  const BusCounters& b = bus.counters;
  Json(&s, "\n  ],\n  \"bus\": {\"octets_in\": %llu, \"octets_out\": %llu, \"frames_in\": %llu, "
           "\"frames_out\": %llu, \"bad_headers\": %llu, \"bad_data_crc\": %llu, \"collisions\": %llu, "
           "\"dropped_output\": %llu, \"modbus_frames\": %llu, \"octets_other_speed\": %llu, "
           "\"captured\": %llu},\n",
       (unsigned long long)b.octetsIn, (unsigned long long)b.octetsOut, (unsigned long long)b.framesIn,
       (unsigned long long)b.framesOut, (unsigned long long)b.badHeaders,
       (unsigned long long)b.badDataCrc, (unsigned long long)b.collisions,
       (unsigned long long)b.droppedOutput, (unsigned long long)b.modbusFrames,
       (unsigned long long)b.octetsOtherSpeed, (unsigned long long)bus.pcap.frames);
  Json(&s, "  \"line\": {\"terminal\": %s, \"moves\": %llu, \"commands\": %llu, \"refused_commands\": %llu, \"octets_lost\": %llu},\n",
       Quoted(bus.slaveName.empty() ? bus.options.devicePath : bus.slaveName).c_str(),
       (unsigned long long)bus.moves, (unsigned long long)bus.commands,
       (unsigned long long)bus.commandsRefused, (unsigned long long)bus.octetsLost);
  s += "  \"ring\": {\"masters\": [";
  bool first = true;
  for (int a = 0; a < 128; ++a)
    if (bus.ring.simulated[a]) { Json(&s, "%s%d", first ? "" : ", ", a); first = false; }
  s += "], \"outside\": [";
  first = true;
  for (int a = 0; a < 128; ++a)
    if (bus.ring.outside[a]) { Json(&s, "%s%d", first ? "" : ", ", a); first = false; }
  Json(&s, "], \"tokens\": %llu, \"polls\": %llu, \"poll_replies\": %llu}\n}\n",
       (unsigned long long)bus.ring.tokensSent, (unsigned long long)bus.ring.pollsSent,
       (unsigned long long)bus.ring.pollReplies);
  return s;
}

// Writes path.tmp and then renames it over path, so a reader finds either the old file or the new
// one whole. Any failure returns false and leaves path as it was.
bool BusWriteState(const Bus& bus, const char* path) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::string s = BusStateJson(bus);
  bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path) == 0;
}

}  // namespace sim
