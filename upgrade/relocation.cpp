#include "upgrade/relocation.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "modbus/modbus_switch.h"
#include "package/eligibility.h"
#include "platform/clock.h"
#include "service/bus_scan.h"
#include "service/device_services.h"
#include "service/device_store.h"
#include "service/fixed_pause.h"
#include "service/transport.h"
#include "upgrade/prompt_console.h"

namespace {

using service::DeviceRecord;
using service::MemberValue;

constexpr int kSearchCapacity = 32;
constexpr uint8_t kAddressClass = 17;
constexpr int kAddressChangeAttempts = 3;  // class 17, member 1: the device's address as the user sees it

// Pace of the tries to move a neighbour, and of the looks at a boot address
// that the bus record says is taken while nobody answers there.
constexpr uint32_t kMoveRetryPauseMs = 1000;
// The longest a recovery waits at once for the port's recovery lock: while
// another zone's device is in its loader the search goes on without the
// switch, and asks again after its next scan.
constexpr uint32_t kSwitchWaitMs = 5000;
// How long a boot address that the bus record says is taken, and where
// nobody answers, is looked at before it counts as not known to be free: a
// time, so that a quick round of lost replies decides nothing.
constexpr uint32_t kBootLookMs = 2000;

// Compares over the shorter length; the reported model's 'X' and '*' take
// any character.
bool ReportedModelFits(const char* reported, const char* pattern) {
  for (size_t i = 0; reported[i] != '\0' && pattern[i] != '\0'; ++i) {
    const char c = reported[i];
    if (c != 'X' && c != '*' && c != pattern[i]) return false;
  }
  return true;
}

// Under the port's recovery lock, taken within `limitMs`: no other thread's
// device is in its loader and no other recovery has the port closed. Without
// the lock the port stays open and the switch is left out; the pause paces
// the searches all the same.
void SwitchFromModbus(const char* portName, uint32_t product, uint32_t limitMs) {
  if (!service::TakePortRecovery(portName, limitMs)) {
    service::FixedPause(kModbusSettleMs);
    return;
  }
  service::CloseBusPort(portName);
  modbus::ModbusPort port;
  modbus::OpenModbusPort(port, portName, kModbusSwitchBaud);
  modbus::ModbusWriteRegister(port, modbus::kSwitchSlave, modbus::ProtocolSelectRegister(product),
                              modbus::kNativeBusValue);
  modbus::CloseModbusPort(port);
  service::OpenBusPort(portName);
  service::GivePortRecovery(portName);
  service::FixedPause(kModbusSettleMs);
}

// Whether a device answers at `address` from its boot loader, or running
// (with its record in *found).
enum class AtAddress { NOBODY, RUNNING, LOADER };
AtAddress LookAt(const char* portName, uint8_t address, DeviceRecord* found) {
  DeviceRecord scanned[1] = {};
  if (service::ScanBus(portName, address, address, scanned) == 1) {
    if (found != nullptr) *found = scanned[0];
    return scanned[0].bootMode == 1 ? AtAddress::LOADER : AtAddress::RUNNING;
  }
  // A loader may answer a ping where a scan's read is refused.
  return service::PingDevice(portName, address) == 2 ? AtAddress::LOADER : AtAddress::NOBODY;
}

bool SameBus(const DeviceRecord& a, const DeviceRecord& b) {
  return std::strncmp(a.portName, b.portName, sizeof a.portName) == 0;
}

bool ReadsAt(const char* portName, uint8_t address) {
  MemberValue value;
  return service::ReadMember(portName, address, 1, 1, 1, value) == 0;
}

// Asks the user to clear `to`, as long as a device answers there; false
// when nobody is there to do it.
bool WaitForFreeAddress(const char* portName, uint8_t to) {
  while (ReadsAt(portName, to)) {
    const PromptConsole& console = Prompt();
    const platform::ConsolePosition noted = console.getCursor();
    console.setCursor({0, static_cast<int16_t>(noted.row + 2)});
    std::printf("\n Warning:  A device is present at the destination address prior to device "
                "relocation.\n");
    std::printf(" Please move the device at address %d to an unused address. \n Press a key to "
                "continue.\n",
                to - 15);
    if (console.waitForKey() == kNobodyAtTheKeys) return false;
    for (int16_t row = noted.row; row < noted.row + 6; ++row) console.clearLine(row);
    console.setCursor({noted.column, static_cast<int16_t>(noted.row + 2)});
  }
  return true;
}

// Appends a typed text (type 9: length with the zero, the text, the zero).
size_t PutText(uint8_t* out, size_t room, const char* text, size_t field) {
  const size_t length = strnlen(text, field);
  if (length + 3 > room) return 0;
  out[0] = service::VALUE_TEXT;
  out[1] = static_cast<uint8_t>(length + 1);
  std::memcpy(out + 2, text, length);
  out[2 + length] = 0;
  return length + 3;
}

bool SendWrite(const char* portName, uint8_t address, const uint8_t* request, uint16_t length) {
  uint8_t reply[service::kReplyBufferSize];
  uint16_t replyLength = 0;
  uint8_t code = 0;
  return service::SendRequest(portName, address, request, length, 1, nullptr, reply, &replyLength,
                              &code) == service::TRANSPORT_OK &&
         code == UPCALL_DATA;
}

}  // namespace

uint8_t DisplayAddress(uint8_t busAddress) {
  if (busAddress <= 3) return busAddress;
  if (busAddress <= 11) return static_cast<uint8_t>(busAddress - 3);
  if (busAddress <= 15) return static_cast<uint8_t>(busAddress - 11);
  return static_cast<uint8_t>(busAddress - 15);
}

uint8_t FindBootLoaderByModel(const char* portName, uint8_t first, uint8_t last,
                              const char* modelPattern) {
  DeviceRecord found[kSearchCapacity] = {};
  const uint16_t count = service::ScanBus(portName, first, last, found);
  for (uint16_t i = 0; i < count; ++i) {
    if (found[i].bootMode == 1 && ReportedModelFits(found[i].modelNumber, modelPattern))
      return found[i].address;
  }
  return kNoDevice;
}

bool ModelNumberLost(const char* modelNumber, size_t size) {
  return std::memchr(modelNumber, 'X', strnlen(modelNumber, size)) != nullptr;
}

bool LostModelNumberFits(const char* reported, size_t size, const char* modelNumber) {
  return ModelNumberLost(reported, size) && ReportedModelFits(reported, modelNumber);
}

uint8_t FindDeviceByIdentity(const char* portName, uint8_t first, uint8_t last,
                             const char* modelNumber, uint32_t serialNumber) {
  DeviceRecord found[kSearchCapacity] = {};
  const uint16_t count = service::ScanBus(portName, first, last, found);
  for (uint16_t i = 0; i < count; ++i) {
    if (found[i].bootMode == 0 && found[i].serialNumber == serialNumber &&
        std::strcmp(found[i].modelNumber, modelNumber) == 0)
      return found[i].address;
  }
  // An upgrade may leave the device a model number of 'X's: its serial
  // number still tells it, and the reconnect repairs the rest. Without this
  // the device would be searched for in vain.
  for (uint16_t i = 0; i < count; ++i) {
    if (found[i].bootMode == 0 && found[i].serialNumber == serialNumber &&
        LostModelNumberFits(found[i].modelNumber, sizeof found[i].modelNumber, modelNumber))
      return found[i].address;
  }
  return kNoDevice;
}

uint8_t FindAppearedDevice(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                           const uint32_t* known, int knownCount) {
  DeviceRecord found[kSearchCapacity] = {};
  const uint16_t count = service::ScanBus(portName, first, last, found);
  uint8_t appeared = kNoDevice;
  int candidates = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (found[i].bootMode != 0 || found[i].hardwareId != product) continue;
    bool seen = false;
    for (int k = 0; k < knownCount && !seen; ++k) seen = known[k] == found[i].serialNumber;
    if (seen) continue;
    appeared = found[i].address;
    ++candidates;
  }
  return candidates == 1 ? appeared : kNoDevice;
}

uint8_t RecoverDevice(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                      const char* modelNumber, uint32_t serialNumber) {
  // The port is closed and reopened below: work from a copy of its name, in
  // case the caller's text lives in something that closing touches.
  char port[32];
  std::snprintf(port, sizeof port, "%s", portName);
  const uint32_t start = platform::MonotonicMs();
  for (uint32_t spent = 0; spent < kRecoverLimitMs; spent = platform::MonotonicMs() - start) {
    uint8_t address = FindDeviceByIdentity(port, first, last, modelNumber, serialNumber);
    if (address != kNoDevice) return address;
    const uint32_t left = kRecoverLimitMs - spent;
    SwitchFromModbus(port, product, left < kSwitchWaitMs ? left : kSwitchWaitMs);
    address = FindDeviceByIdentity(port, first, last, modelNumber, serialNumber);
    if (address != kNoDevice) return address;
  }
  return kNoDevice;
}

bool ChangeDeviceAddress(const DeviceRecord& record, uint8_t from, uint8_t to) {
  if (!WaitForFreeAddress(record.portName, to)) return false;
  MemberValue value;
  value.type = service::VALUE_U8;
  value.value = DisplayAddress(to);
  // The answer may be lost while the device moves, and a resend then finds
  // nobody at `from`: `to` was free, so a device answering there is this one.
  // An exchange lost on the way (a late answer) is tried again: the write is
  // the same wherever the device stands.
  for (int attempt = 0; attempt < kAddressChangeAttempts; ++attempt) {
    if (service::WriteMember(record.portName, from, kAddressClass, 1, 1, value) == 0) return true;
    if (ReadsAt(record.portName, to)) return true;
  }
  return false;
}

void ResetBusRecord(BusRecord& bus) {
  bus.count = 0;
  bus.movedRow = bus.loaderRow = bus.stuckRow = bus.unknownZone = -1;
  bus.movedHome = 0;
  bus.strayCount = 0;
}

bool AddBusRow(BusRecord& bus, DeviceRecord* row, uint8_t home) {
  if (bus.count >= kBusRows || BusRowOf(bus, row) >= 0) return false;
  bus.rows[bus.count] = row;
  bus.home[bus.count] = home;
  ++bus.count;
  return true;
}

int BusRowOf(const BusRecord& bus, const DeviceRecord* row) {
  for (int i = 0; i < bus.count; ++i)
    if (bus.rows[i] == row) return i;
  return -1;
}

BusMode BusModeOf(const BusRecord& bus, int row) {
  if (row == bus.loaderRow) return BusMode::IN_LOADER;
  if (row == bus.stuckRow) return BusMode::MAY_BE_IN_LOADER;
  if (row == bus.movedRow) return BusMode::AWAY;
  return BusMode::RUNNING;
}

bool MovedNeighbour(const BusRecord& bus, uint8_t* home, uint8_t* at, uint32_t* serial) {
  if (bus.movedRow < 0) return false;
  const DeviceRecord& moved = *bus.rows[bus.movedRow];
  *home = bus.movedHome;
  *at = moved.address;
  *serial = moved.serialNumber;
  return true;
}

void RememberMovedNeighbour(BusRecord& bus, DeviceRecord* record, uint8_t home) {
  AddBusRow(bus, record, home);
  const int row = BusRowOf(bus, record);
  if (row < 0) return;
  // One neighbour is away at a time: the bus's zones see to it.
  assert(bus.movedRow < 0 || bus.movedRow == row);
  bus.movedRow = row;
  bus.movedHome = home;
}

bool ClearBootAddress(BusRecord& bus, const DeviceRecord& record) {
  const uint8_t bootAddress = BootAddress(static_cast<int>(record.hardwareId));
  if (record.address == bootAddress || record.aliasMatched == 1) return true;
  // The address of the device in its loader is the worker's meanwhile: no
  // device enters its loader while another's job runs.
  assert(bus.loaderRow < 0);
  if (bus.movedRow >= 0 && bus.movedHome != bootAddress) return false;

  // Who sits at the boot address is the device's to say. The bus record
  // names the device there when it stays silent (a lost reply): then the
  // address is looked at again before it counts as taken.
  DeviceRecord* occupant = nullptr;
  DeviceRecord there = {};
  AtAddress at = AtAddress::NOBODY;
  const uint32_t lookBegan = platform::MonotonicMs();
  for (;;) {
    at = LookAt(record.portName, bootAddress, &there);
    if (at != AtAddress::NOBODY) break;
    bool listed = false;
    for (int i = 0; i < bus.count && !listed; ++i)
      listed = i != bus.movedRow && bus.rows[i] != &record &&
               bus.rows[i]->address == bootAddress && SameBus(*bus.rows[i], record);
    if (!listed) return true;
    if (platform::MonotonicMs() - lookBegan >= kBootLookMs) break;
    service::FixedPause(kMoveRetryPauseMs);
  }
  if (at == AtAddress::LOADER) return false;  // a loader answers there: nobody to move
  if (at == AtAddress::NOBODY) return false;  // listed there, and silent: not known to be free
  for (int i = 0; i < bus.count && occupant == nullptr; ++i)
    if (bus.rows[i]->serialNumber == there.serialNumber &&
        bus.rows[i]->hardwareId == there.hardwareId && SameBus(*bus.rows[i], record))
      occupant = bus.rows[i];
  if (occupant == nullptr && bus.strayCount < static_cast<int>(std::size(bus.strays))) {
    // Discovery missed it: its record is the bus's from now on.
    occupant = &bus.strays[bus.strayCount++];
    *occupant = there;
    std::snprintf(occupant->portName, sizeof occupant->portName, "%s", record.portName);
    AddBusRow(bus, occupant, bootAddress);
  }
  if (occupant == nullptr || occupant == &record) return false;
  if (bus.movedRow >= 0 && bus.rows[bus.movedRow] != occupant) return false;
  occupant->address = bootAddress;
  const int occupantRow = BusRowOf(bus, occupant);
  const uint8_t occupantHome = bus.home[occupantRow];
  if (occupantRow != bus.movedRow && occupantHome != bootAddress) {
    // A device of the bus away from its own home (one whose upgrade reset
    // its address): it goes home, not aside, and is nobody's neighbour.
    if (ChangeDeviceAddress(*occupant, bootAddress, occupantHome) ||
        FindDeviceByIdentity(record.portName, occupantHome, occupantHome, occupant->modelNumber,
                             occupant->serialNumber) == occupantHome) {
      occupant->address = occupantHome;
      return true;
    }
    return false;
  }

  const int product = static_cast<int>(record.hardwareId);
  int freeAddress = -1;
  for (int a = SearchRangeLow(product); a <= SearchRangeHigh(product) && freeAddress < 0; ++a) {
    // The programmed device may have been found again away from the address
    // the bus record knew it by.
    bool used = a == record.address;
    for (int i = 0; i < bus.count && !used; ++i)
      used = bus.rows[i]->address == a && SameBus(*bus.rows[i], record);
    if (!used) freeAddress = a;
  }
  if (freeAddress < 0) return false;
  const uint8_t to = static_cast<uint8_t>(freeAddress);

  // A reply lost around the move leaves it unknown whether the device went:
  // it is asked where it is, and the move is tried again within the bound.
  const uint32_t began = platform::MonotonicMs();
  bool moved = false, stillHome = true;
  for (;;) {
    if (ChangeDeviceAddress(*occupant, bootAddress, to)) {
      moved = true;
      break;
    }
    if (FindDeviceByIdentity(record.portName, to, to, occupant->modelNumber,
                             occupant->serialNumber) == to) {
      moved = true;
      break;
    }
    stillHome = FindDeviceByIdentity(record.portName, bootAddress, bootAddress,
                                     occupant->modelNumber,
                                     occupant->serialNumber) == bootAddress;
    if (platform::MonotonicMs() - began >= kNeighbourMoveMs) break;
    service::FixedPause(kMoveRetryPauseMs);
  }
  if (moved || !stillHome) {
    // Moved, or not seen at home since: either way it is recorded as away,
    // so that it is brought home and never forgotten.
    occupant->address = to;
    RememberMovedNeighbour(bus, occupant, bootAddress);
  }
  if (!moved) {
    std::printf("Failed to change address\r\n");
    return false;
  }
  return true;
}

bool RestoreMovedDevice(BusRecord& bus) {
  if (bus.movedRow < 0) return true;
  DeviceRecord& moved = *bus.rows[bus.movedRow];
  const uint8_t home = bus.movedHome;
  if (moved.address != home) {
    // A device answering from its loader at the home address would meet the
    // neighbour there, and a loader refuses the read that would tell.
    if (LookAt(moved.portName, home, nullptr) == AtAddress::LOADER) {
      std::printf("The device at address %d stays there: a device in its boot loader answers at "
                  "its home address %d.\r\n",
                  DisplayAddress(moved.address), DisplayAddress(home));
      return false;
    }
    if (!ChangeDeviceAddress(moved, moved.address, home)) {
      std::printf("Failed to change back address.\r\n");
      return false;
    }
    moved.address = home;
  }
  // Home: a second call (a zone that never cleared the boot address) must
  // not move the device onto itself, where it would be taken for another
  // device in the way and the user asked to move it without end.
  bus.movedRow = -1;
  bus.movedHome = 0;
  return true;
}

bool ReidentifyDevice(DeviceRecord& record) {
  service::OpenBusPort(record.portName);
  DeviceRecord scanned[1] = {};
  if (service::ScanBus(record.portName, record.address, record.address, scanned) == 0) return false;
  const bool read = scanned[0].serialNumber == record.serialNumber && scanned[0].bootMode == 0;
  if (read) {
    // What the device runs now, for whoever reports the upgrade.
    record.release = scanned[0].release;
    record.prototype = scanned[0].prototype;
    record.build = scanned[0].build;
  }
  if (record.bootMode == 0 && scanned[0].serialNumber == record.serialNumber &&
      ModelNumberLost(scanned[0].modelNumber, sizeof scanned[0].modelNumber) &&
      !ModelNumberLost(record.modelNumber, sizeof record.modelNumber)) {
    // The record still holds the identity this device reported before the
    // upgrade: that goes back, not the 'X's. The store is not needed (direct
    // mode keeps none), and what it keeps for this address may be another
    // device's, one that sat here before the device came back to it.
    WriteIdentity(record);
  } else {
    std::memcpy(record.modelNumber, scanned[0].modelNumber, sizeof record.modelNumber);
    CheckIdentity(record);
  }
  service::SettleDevice(record.portName, record.address);
  return read;
}

bool CheckIdentity(DeviceRecord& record) {
  if (!ModelNumberLost(record.modelNumber, sizeof record.modelNumber)) return true;
  // A model number of 'X's is a lost identity: only the store still knows
  // the device's own, and writing the 'X's back would repair nothing.
  if (service::LoadDeviceFromRegistry(&record) != service::kDeviceStoreOk) {
    // Closed only under the port's recovery lock: never under another
    // zone's device in its loader.
    if (record.bootMode == 1 && service::TakePortRecovery(record.portName, 0)) {
      service::CloseBusPort(record.portName);
      service::GivePortRecovery(record.portName);
    }
    return false;
  }
  WriteIdentity(record);
  return true;
}

bool WriteIdentity(const DeviceRecord& record) {
  const uint8_t unlock[] = {0x01, service::SERVICE_WRITE_MEMBER, 0x01, 0x0F, 0x01,
                            service::VALUE_U16, kServiceAccessCode >> 8, kServiceAccessCode & 0xFF};
  const uint8_t lock[] = {0x01, service::SERVICE_WRITE_MEMBER, 0x01, 0x0F, 0x01,
                          service::VALUE_U16, 0x00, 0x00};
  if (!SendWrite(record.portName, record.address, unlock, sizeof unlock)) return false;

  uint8_t identity[128] = {0x01, service::SERVICE_WRITE_MEMBERS, 0x01, 0x01, 0x03};
  size_t length = 5;
  identity[length++] = 0x09;
  length += PutText(identity + length, sizeof identity - length, record.modelNumber,
                    sizeof record.modelNumber - 1);
  identity[length++] = 0x0B;
  length += PutText(identity + length, sizeof identity - length, record.deviceName,
                    sizeof record.deviceName - 1);
  identity[length++] = 0x07;
  identity[length++] = service::VALUE_INT32_B;
  identity[length++] = static_cast<uint8_t>(record.serialNumber >> 24);
  identity[length++] = static_cast<uint8_t>(record.serialNumber >> 16);
  identity[length++] = static_cast<uint8_t>(record.serialNumber >> 8);
  identity[length++] = static_cast<uint8_t>(record.serialNumber);
  SendWrite(record.portName, record.address, identity, static_cast<uint16_t>(length));
  SendWrite(record.portName, record.address, lock, sizeof lock);
  return true;
}
