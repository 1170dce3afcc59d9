/*
 * Sends the native device requests as single blocking transactions and turns their outcomes into
 * the result codes the header lists. Transact is the one path to the transport: it resets the
 * outputs, calls SendRequest, and counts the outcome as data only when both the transport result
 * and the up-call code agree. Each service builds its request bytes on the stack and hands the
 * delivered reply to its decoder. SettleDevice chains one write with repeated reads.
 */
#include "service/device_services.h"

#include <array>

#include "platform/clock.h"
#include "service/fixed_pause.h"
#include "service/transport.h"

namespace service {
namespace {

constexpr uint32_t kSettleLimitMs = 60000;
constexpr uint32_t kSettlePauseMs = 5000;
constexpr int kHighestStation = 254;  // 255 is every station at once

// One blocking transaction; true with the reply when the outcome was data.
bool Transact(const char* portName, uint8_t address, const uint8_t* request, uint16_t length,
              std::array<uint8_t, kReplyBufferSize>& reply, uint16_t& replyLength, uint8_t& code,
              int* transportResult = nullptr) {
  // Reset first, so that no earlier call's length or code carries over into this call's outcome.
  replyLength = 0;
  code = UPCALL_NO_REPLY;
  const int result = SendRequest(portName, address, request, length, 1, nullptr, reply.data(),
                                 &replyLength, &code);
  if (transportResult != nullptr) *transportResult = result;
  return result == TRANSPORT_OK && code == UPCALL_DATA;
}

}  // namespace

int PingDevice(const char* portName, uint8_t address) {
  const uint8_t request[] = {0x01, SERVICE_PING};
  std::array<uint8_t, kReplyBufferSize> reply;
  uint16_t length = 0;
  uint8_t code = 0;
  if (!Transact(portName, address, request, sizeof request, reply, length, code)) return 0;
  return DecodePingReply(std::span(reply.data(), length));
}

int ReadMember(const char* portName, uint8_t address, uint8_t classId, uint8_t member,
               uint8_t instance, MemberValue& value) {
  const uint8_t request[] = {0x01, SERVICE_READ_MEMBER, 0x01, classId, member, instance};
  std::array<uint8_t, kReplyBufferSize> reply;
  uint16_t length = 0;
  uint8_t code = 0;
  int result = 0;
  // The returned bool is not used here: the transport result and the up-call code are checked
  // apart so that each kind of failure maps to its own return value.
  Transact(portName, address, request, sizeof request, reply, length, code, &result);
  // A transport failure is reported with the unexpected-frame code, the same code that a failed
  // up-call of that kind gives.
  if (result != TRANSPORT_OK) return UPCALL_UNEXPECTED_FRAME;
  if (code != UPCALL_DATA) return code;
  return DecodeReadMemberReply(std::span(reply.data(), length), value);
}

int WriteMember(const char* portName, uint8_t address, uint8_t classId, uint8_t member,
                uint8_t instance, const MemberValue& value) {
  std::array<uint8_t, kMaxWriteRequest> request = {0x01, SERVICE_WRITE_MEMBER, classId, member,
                                                   instance};
  // The value is encoded after the five fixed bytes, into the 63 bytes left of the 68-byte
  // request; 0 means it did not fit there.
  const uint16_t encoded = EncodeValue(value, std::span(request).subspan(5));
  if (encoded == 0) return -9;
  std::array<uint8_t, kReplyBufferSize> reply;
  uint16_t length = 0;
  uint8_t code = 0;
  int result = 0;
  // The length sent is the five fixed bytes plus the encoded value, so a one-byte value sends 6.
  Transact(portName, address, request.data(), static_cast<uint16_t>(5 + encoded), reply, length,
           code, &result);
  if (result != TRANSPORT_OK) return result;
  if (code != UPCALL_DATA) return -7;
  return DecodeWriteMemberReply(std::span(reply.data(), length));
}

int ReadBootInfo(const char* portName, uint8_t address, DeviceRecord& record) {
  const uint8_t request[] = {0x01, SERVICE_BOOT_INFO};
  std::array<uint8_t, kReplyBufferSize> reply;
  uint16_t length = 0;
  uint8_t code = 0;
  if (!Transact(portName, address, request, sizeof request, reply, length, code)) return 0;
  return DecodeBootInfoReply(std::span(reply.data(), length), record);
}

int ReadDeviceInfo(const char* portName, uint8_t address, uint8_t instance, DeviceRecord& record) {
  const uint8_t request[] = {0x01, SERVICE_READ_ALL_MEMBERS, 0x01, instance};
  std::array<uint8_t, kReplyBufferSize> reply;
  uint16_t length = 0;
  uint8_t code = 0;
  if (!Transact(portName, address, request, sizeof request, reply, length, code)) return 0;
  return DecodeDeviceInfoReply(std::span(reply.data(), length), record);
}

int AddressChangeTarget(std::span<const uint8_t> request) {
  if (request.size() != 7 || request[0] != 0x01 || request[1] != SERVICE_WRITE_MEMBER ||
      request[2] != kAddressClass || request[3] != kAddressMember || request[4] != 1 ||
      request[5] != VALUE_U8)
    return -1;
  // For example, a value byte of 3 gives bus address 18; 240 would give 255, the every-station
  // address, so it yields -1, as does a value byte of 0.
  const int to = request[6] + kUserAddressOffset;
  return request[6] >= 1 && to <= kHighestStation ? to : -1;
}

int SettleDevice(const char* portName, uint8_t address) {
  const uint32_t start = platform::MonotonicMs();
  MemberValue value;
  value.type = VALUE_ENUM8_LIST;
  value.value = 106;  // the settle command
  WriteMember(portName, address, 17, 51, 1, value);
  // Each pass waits 5 s and reads the status again, with at most about 12 passes in the 60 s
  // limit; two equal readings in a row mean the status has settled. On the first pass, previous
  // still holds 106, the command that was written.
  while (platform::MonotonicMs() - start <= kSettleLimitMs) {
    const uint32_t previous = value.value;
    FixedPause(kSettlePauseMs);
    // A single failed read ends the wait with 0 and is not retried.
    if (ReadMember(portName, address, 16, 9, 1, value) != 0) return 0;
    if (value.value == previous) return 1;
  }
  return 0;
}

}  // namespace service
