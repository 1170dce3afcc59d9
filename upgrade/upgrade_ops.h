// What the upgrade engine calls below itself: the real service layer and
// searches unless a unit test puts doubles in their place. Set only while the
// worker is idle.
#pragma once
#include <cstdint>

#include "service/transport.h"
#include "service/typed_value.h"

struct UpgradeOps {
  int (*openBusPort)(const char* portName);
  int (*postRequest)(const char* portName, uint8_t destination, const uint8_t* data,
                     uint16_t length, uint8_t expectReply, service::CompletionCallback callback);
  int (*readMember)(const char* portName, uint8_t address, uint8_t classId, uint8_t member,
                    uint8_t instance, service::MemberValue& value);
  int (*pingDevice)(const char* portName, uint8_t address);
  uint8_t (*findBootLoader)(const char* portName, uint8_t first, uint8_t last,
                            const char* modelPattern);
  uint8_t (*findDeviceByIdentity)(const char* portName, uint8_t first, uint8_t last,
                                  const char* modelNumber, uint32_t serialNumber);
  uint8_t (*recoverDevice)(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                           const char* modelNumber, uint32_t serialNumber);
  // The conversation's fixed pauses (1 s after EA, 10 s before EE and after
  // the transfer).
  void (*pause)(uint32_t ms);
  // A wait of the engine's own that is not one of those pauses: the pace of
  // a request repeated to a busy device. Always as long as asked.
  void (*wait)(uint32_t ms);
  // Milliseconds of a monotonic clock: how long a search has gone on.
  uint32_t (*now)();
  // The device that left its loader without an identity (FindAppearedDevice);
  // null: such a device is not looked for.
  uint8_t (*findAppeared)(const char* portName, uint8_t first, uint8_t last, uint32_t product,
                          const uint32_t* known, int knownCount);
};

// The ops in force.
const UpgradeOps& Upgrade();
// Null puts the real ones back.
void SetUpgradeOps(const UpgradeOps* ops);
