// One bus of an unattended run of the whole plant, in a process of its own
// (started by app/unattended/plant_upgrade.h with --bus-run=STATUS and the port): it
// discovers the bus, reports the devices already current, and lines up every
// eligible device that needs the upgrade and every device whose upgrade was
// interrupted, for the zone screens to work through one after another as
// direct mode does. What becomes of each device, and the progress of the
// zone under way, go to the status file as lines the plant run reads, one
// JSON object a line (app/unattended/run_json.h's StatusLine): a device's
// verdict, its line for a person and its report object; the progress of a
// zone; that the port did not open, and why. A stop (Ctrl+C, SIGTERM, a
// hang-up) writes each zone in flight as interrupted before the run ends.
// The status file is made by the plant run, for this bus run alone; a bus run
// writes to it only when it is there and is no link.
// A zone that leaves its device in its boot loader ends the bus's run: the
// devices after it are reported as not tried.
//
// Results: RunBusRun returns 1, or 0 when the port did not open (the screen
// loop is not needed then); BusRunExitCode is the process's exit code, which
// the plant run reads beside the status lines.
// Threads: main thread, but for BusRunProgress, which the bus's schedule
// also calls from a thread of its own.
#pragma once
#include <cstdint>

// Exit codes of a bus run, as the plant run reads them.
enum BusRunExit : int {
  BUS_RUN_WHOLE = 0,          // every device whole or already current
  BUS_RUN_NOTHING = 3,        // the port did not open, or no eligible device answered
  BUS_RUN_NOT_WHOLE = 4,      // at least one device is not whole
  BUS_RUN_NOT_OPENED = 5,     // the port did not open (busy, gone): said on an "unopened" line
};

// `port`: the device path to open; null when the port given could not be
// taken at all, `why` then says why.
int RunBusRun(const char* port, const char* statusFile, const char* why);
// Whether the run is a bus run (it is unattended, and reports progress).
bool BusRunActive();
// The progress of the zone of eligibleDevices[index], whose home is `home`:
// a phase of app/unattended/zone_record.h and the transfer's percentage (0
// outside it). Written only when it changed for that device.
void BusRunProgress(int index, uint8_t home, int phase, int percent);
// Before the next zone: false when the zone that ended left its device in
// its boot loader, and the rest of the bus has been reported as not tried.
bool BusRunGoesOn();
// After the screen loop: reports what the loop never came to; the exit code.
int BusRunExitCode();
