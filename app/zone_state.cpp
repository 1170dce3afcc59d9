#include "app/zone_state.h"

#include "app/device_list.h"

namespace {

constexpr ZoneOutcome kNoOutcome = {0, 0, 0, nullptr};

}  // namespace

ZoneOutcome lastZoneOutcome = kNoOutcome;

void ResetZoneOutcome() { lastZoneOutcome = kNoOutcome; }

service::DeviceRecord& CurrentDevice() { return eligibleDevices[selectedIndex]; }
