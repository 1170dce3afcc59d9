// The zone's state: the device being worked on and what became of it. The
// zone screens and the settings screens share it; direct mode reads the
// outcome for its exit code.
//
// Results: CurrentDevice never fails, it returns the record in the device
// list; the outcome's fields are flags, 1 yes and 0 no.
// Threads: main thread only. None of these calls runs at the same time as
// another, and the workers never touch the zone's state. A bus run whose
// zones overlap runs one zone's step at a time, with that zone's state in
// place (app/unattended/bus_schedule.h).
#pragma once

#include "service/device_record.h"

// What became of the zone begun last. Every field is written on the main
// thread: cleared by ResetZoneOutcome at the zone's header, then set by the
// screen named beside it.
struct ZoneOutcome {
  int programmed;        // the programming worker ended with 0 (programming progress)
  int settingsRestored;  // the restore ended with 0, or none was due (settings restore)
  int skipped;           // the device was not programmed: its settings were not safe
                         // (settings backup)
  int neighbourAway;     // whole, but the neighbour moved off the boot address for it could
                         // not be moved back (zone finish)
  const char* failure;   // unattended runs: the line that names the phase where the zone
                         // ended instead of waiting for a key, or null (the screen that ended it)
};
extern ZoneOutcome lastZoneOutcome;
// Cleared by the zone header screen for each device.
void ResetZoneOutcome();

// Direct mode and a bus run of the whole plant: nobody is at the keyboard,
// and where the screens would wait for a key the zone ends with its reason.
bool UnattendedRun();

// The device being worked on: eligibleDevices[selectedIndex].
service::DeviceRecord& CurrentDevice();

// What a zone's step must know of the other zones of its bus, set by a bus
// run whose zones overlap before each step (all false otherwise).
struct ZonesBeside {
  bool inFlight;     // another zone is under way: the bus's port stays open
  bool programming;  // another zone's device is in its programming: a
                     // neighbour moved off the boot address stays away for it
  bool overlapping;  // the bus's zones overlap: the log's lines name their zone
};
extern ZonesBeside zonesBeside;
