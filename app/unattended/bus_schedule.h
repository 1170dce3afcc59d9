// The order of a bus run's zone steps when the zones of the bus overlap:
// while the programming worker has one device in its boot loader, the main
// thread brings the device before it back (reconnect, restore, settle) and
// backs up the device after it. The steps themselves are the zone screens'
// (app/zone_screens.h, app/settings_screens.h); this decides which zone's
// step comes next, and runs it with that zone's state in place.
//
// The rules:
//   - one device is in its boot loader at a time (one zone in programming);
//   - a device is reconnected before the next one enters its loader, and the
//     next one enters it only when no device of the bus sits on its boot
//     address and the last programming left its device running;
//   - one zone waits backed up for its programming at a time;
//   - the neighbour moved off the boot address stays away until no device
//     is in its programming, then goes home;
//   - a zone that leaves its device in its loader ends the bus's run once the
//     zones in flight have ended; a zone backed up and not yet programmed then
//     gives its device back untouched, and is reported as not tried.
//
// Results: RunBusSchedule returns when every zone has ended; the bus run's
// exit code is BusRunExitCode's (app/unattended/bus_run.h).
// Threads: called on the main thread, which runs every step. While it runs
// it keeps a thread of its own that says, every half second, the progress of
// the device in its loader (BusRunProgress, app/unattended/bus_run.h).
#pragma once

// Works through the bus run's line-up (eligibleDevices) with its zones
// overlapping. Called after RunBusRun returned 1, instead of the screen loop.
void RunBusSchedule();
