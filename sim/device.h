// A simulated controller: identity, data model of classes, instances and
// members, the boot loader with its flash, the Modbus fallback, and faults.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/prng.h"
#include "sim/values.h"

namespace sim {

enum DeviceMode : int {
  MODE_APP = 0,        // running its application on the native bus
  MODE_LOADER = 1,     // in its boot loader at the boot address
  MODE_MODBUS = 2,     // talking Modbus RTU as slave 1, silent on the native bus
  MODE_REBOOTING = 3,  // silent until rebootDoneNs
};

const char* DeviceModeName(int mode);

struct Member {
  uint8_t cls = 0, inst = 0, id = 0;
  bool readOnly = false;  // writes refused (04) or passed over (0A)
  bool guarded = false;   // writable only while the protect code is unlocked
  TypedValue value;
  TypedValue resetValue;  // what a settings reset puts back
};

// Requests chosen by their order among the requests that expect a reply and
// that the device hears (not while rebooting, silent or in Modbus mode),
// counted from 1: of every service, or of one service only.
struct RequestPick {
  uint32_t first = 0;  // 0: no request
  uint32_t last = 0;
  int service = -1;    // -1: every service counts
};

struct DeviceFaults {
  bool settingsReset = false;  // the upgrade resets settings, address included
  bool identityLost = false;   // the upgrade leaves a model number of 'X's
  bool modbusStart = false;    // starts in Modbus RTU mode
  bool modbusAfterUpgrade = false;  // a good upgrade returns in Modbus RTU mode
  bool restoreDeaf = false;    // write-members requests (0A) neither heard nor answered
  uint32_t silentAtChunk = 0;  // chunk request number (from 1) from which it is silent
  uint32_t silentMs = 1000;    // ... for this long; then back, its loader state kept
  uint32_t loaderPings = 0;    // pings answered from the loader after EF before it leaves
  uint32_t silentPings = 0;    // pings unanswered after a good upgrade
  uint32_t finalRefused = 0;   // writes of 1.13.1 (the final write) refused
  uint32_t eeOther = 0;        // EE requests answered 01 EC instead of 01 ED
  uint32_t ecLate = 0;         // EC requests answered ecLateMs late
  uint32_t ecLateMs = 400;
  uint32_t eraseMs = 0;        // every EE answered this much later
  RequestPick postpone;        // answered with Reply Postponed (type 7), not carried out
  RequestPick unexpected;      // answered with a type 5 frame instead, not carried out
  RequestPick headerCrc;       // reply sent with a broken header CRC
  RequestPick truncate;        // reply cut off part way
  RequestPick gap;             // reply paused gapMs in the middle
  uint32_t gapMs = 300;
  RequestPick noise;           // noise octets on the line before the reply
  uint32_t noiseOctets = 4;
  uint32_t jitterLowUs = 0, jitterHighUs = 0;  // extra reply delay, drawn per reply
  int settleReads = 0;         // reads of the status that change after a settle command
  int chunkError = 0;          // chunk write number (from 1) answered with 0x8A
  int ackAhead = 0;            // chunk write number whose ack names the next chunk
  int ackRepeat = 0;           // chunk write number whose ack repeats the previous one
  double dropRate = 0;         // requests left unanswered
  double corruptRate = 0;      // replies sent with a broken data CRC
};

struct DeviceCounters {
  uint64_t requests = 0;         // frames addressed to the device, any mode
  uint64_t replies = 0;
  uint64_t refusals = 0;
  uint64_t dropped = 0;          // fault: request left unanswered
  uint64_t corrupted = 0;        // fault: reply with a bad CRC
  uint64_t ignored = 0;          // arrived while rebooting or in Modbus mode
  uint64_t collisions = 0;       // replies that met another device's reply
  uint64_t chunks = 0;           // chunk writes accepted
  uint64_t programmingErrors = 0;
  uint64_t ackFaults = 0;
  uint64_t reboots = 0;
  uint64_t upgrades = 0;         // loader exits into the new firmware
  uint64_t failedExits = 0;      // loader exits with a flash that is not the image
  uint64_t modbusRequests = 0;
  uint64_t settleCommands = 0;
  uint64_t postponed = 0;        // fault: Reply Postponed sent
  uint64_t unexpected = 0;       // fault: another frame sent instead of the reply
  uint64_t damaged = 0;          // fault: header CRC, truncation or gap in a reply
  uint64_t noise = 0;            // fault: noise bursts
  uint64_t delayed = 0;          // fault: late EC, erase time
  uint64_t silenced = 0;         // fault: frames missed in a silent window
  uint64_t pingsUnanswered = 0;  // fault: pings left unanswered after the upgrade
  uint64_t loaderPings = 0;      // fault: pings answered from the loader after EF
  uint64_t refusedFinal = 0;     // fault: final writes refused
  uint64_t otherEe = 0;          // fault: EE answered with EC
  uint64_t restoreUnanswered = 0;  // fault: write-members requests not heard
};

struct Device {
  uint8_t address = 0;      // where it answers now
  uint8_t homeAddress = 0;  // its application's address (class 17 member 1 + 15)
  uint8_t product = 20;
  std::string bootModel;    // model pattern the boot loader reports
  uint8_t newRelease = 2, newPrototype = 0;
  uint16_t newBuild = 13;   // version it runs after a good upgrade
  uint32_t rebootMs = 500;     // silence of a restart: EA to the loader, the loader to the application
  int32_t loaderStartMs = -1;  // EA to the loader answering; -1: rebootMs
  uint32_t loaderStayMs = 0;   // the loader answers on this long after the EF of a good image
  int64_t turnaroundNs = -1;   // reply turnaround, kept under --fast too; -1: the bus's
  DeviceFaults faults;
  std::vector<Member> members;

  int mode = MODE_APP;
  int modeAfterReboot = MODE_APP;
  bool exitingLoader = false;
  int64_t rebootDoneNs = 0;
  bool unlocked = false;
  int settleLeft = 0;
  uint16_t status = 0;
  // boot loader
  bool erased = false, ready = false, halted = false, flashForeign = false;
  std::vector<uint8_t> flash;
  uint32_t chunkWrites = 0;
  uint32_t lastAck = 0;
  // fault bookkeeping
  uint32_t heard = 0;                    // requests expecting a reply, heard
  std::array<uint32_t, 256> heardBy{};   // the same by service code
  uint32_t chunkRequests = 0;            // chunk requests heard in the loader
  int64_t silentUntilNs = 0;
  bool lingering = false;                // in the loader after EF, pings still to answer
  uint32_t lingerLeft = 0;
  int64_t stayUntilNs = 0;               // in the loader after EF until then (loaderStayMs); 0: not staying
  uint32_t silentPingsLeft = 0;
  uint32_t finalWrites = 0;
  Prng jitter;                           // the device's own: leaves the drop stream alone
  DeviceCounters counters;
};

// What the flash must hold for the loader to start the new firmware.
struct FlashTarget {
  bool given = false;
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
};

// Identity set up by the scenario; fills the standard members.
struct DeviceIdentity {
  uint8_t address = 16;
  uint8_t product = 20;
  uint16_t softwareId = 1;
  uint8_t release = 2, prototype = 0;
  uint16_t build = 10;
  uint32_t serial = 1;
  std::string model = "QRF-TC-2000";
  std::string name = "Station";
  std::string bootModel;  // empty: the model with its digits as 'X'
};

void DeviceSetup(Device* d, const DeviceIdentity& id);
// Adds or replaces a member of the data model.
void DeviceSetMember(Device* d, const Member& m);
// Settings every device gets when its scenario names none of its own.
void DeviceAddDefaultSettings(Device* d);
Member* DeviceFindMember(Device* d, uint8_t cls, uint8_t inst, uint8_t id);

uint8_t BootAddressOf(uint8_t product);
uint16_t ProtocolRegisterOf(uint8_t product);

struct DeviceReply {
  bool send = false;
  uint8_t frameType = 6;  // 6 the reply; 7 Reply Postponed; 5 an unexpected frame
  uint8_t data[501] = {};
  uint16_t length = 0;
  int newAddress = -1;    // move to this address after the reply
  int64_t delayNs = 0;    // sent this much after the turnaround
  bool headerCrcBad = false, truncated = false, gapped = false, noise = false;
};

// One request addressed to the device (frame type 5 or 6). Fills *reply.
void DeviceRequest(Device* d, const FlashTarget& target, const uint8_t* req, uint16_t length,
                   bool expectReply, int64_t nowNs, DeviceReply* reply);
// Takes every fault away at once: a silence ends now, pings held back after
// an upgrade and status changes still due after a settle are given up, a
// loader held by loader-pings leaves on the next EF. The mode, flash,
// settings, address and timing stay as they are.
void DeviceMend(Device* d);
// The serial number the device reports now (member 1.1.7).
uint32_t DeviceSerial(const Device& d);
// Ends a reboot that has run its time.
void DeviceRebootDone(Device* d, const FlashTarget& target);
// Carries out what is due by nowNs on the device's own clock: the end of
// the loader's stay after EF, the end of a restart. Returns the next time
// something is due, or INT64_MAX.
int64_t DeviceAdvance(Device* d, const FlashTarget& target, int64_t nowNs);
// A Modbus RTU frame (CRC checked by the caller) while in Modbus mode:
// Write Single Register to slave 1 is echoed; true if it was answered.
bool DeviceModbus(Device* d, const uint8_t frame[8], uint8_t reply[8]);

bool DeviceFlashMatches(const Device& d, const FlashTarget& target);
// FNV-1a over the settings a backup carries back (every member but class 1,
// class 16, read-only members and the settle command), in model order.
uint64_t DeviceSettingsDigest(const Device& d);
std::string DeviceModel(const Device& d);
std::string DeviceVersion(const Device& d);

}  // namespace sim
