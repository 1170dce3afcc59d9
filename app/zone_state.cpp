/*
 * Keeps the zone's shared outcome and overlap flags, resets the outcome to zeros and null, and
 * finds the current device by its selected index.
 */
#include "app/zone_state.h"

#include "app/unattended/bus_run.h"
#include "app/device_list.h"
#include "app/options.h"

namespace {

constexpr ZoneOutcome kNoOutcome = {0, 0, 0, 0, nullptr};

}  // namespace

ZoneOutcome lastZoneOutcome = kNoOutcome;
ZonesBeside zonesBeside = {false, false, false};

void ResetZoneOutcome() { lastZoneOutcome = kNoOutcome; }

bool UnattendedRun() { return DirectModeRequested() == 1 || BusRunActive(); }

// Unchecked index: callers must keep selectedIndex below eligibleCount.
service::DeviceRecord& CurrentDevice() { return eligibleDevices[selectedIndex]; }
