// The screens that work through the chosen devices one by one: the zone
// header, the start and progress of programming, and the zone's finish
// (screen states 4, 6, 7 and 10). They work on the zone's current device and
// record its programming in the zone's state (app/zone_state.h).
//
// Results: each screen returns the next screen state.
// Threads: main thread only; none of these runs at the same time as another.
#pragma once
#include <cstdint>

#include "app/console_helpers.h"
#include "service/device_record.h"

// Where the three digits of the percentage start on the progress line.
// Written and read by the programming screens on the main thread.
extern ConsolePosition progressCursor;

// Unattended, how long the programming worker looks for the device in its
// boot loader before the zone ends: a loader answers within seconds.
constexpr uint32_t kUnattendedLoaderSearchMs = 180000;
// Unattended, how long the programming worker goes on in the loader without
// getting anywhere (a new step, a chunk acknowledged) before the zone ends.
constexpr uint32_t kUnattendedStallMs = 120000;
// Unattended, how long the backup worker looks for a device it lost, or
// waits for its status to settle, before the job ends.
constexpr uint32_t kUnattendedLostMs = 180000;

// The closing request's confirmation code: the version the device was given,
// so that the device can tell a finished upgrade from a stray request.
void BuildConfirmationCode(const service::DeviceRecord& device, uint8_t code[4]);

// The zone has come to `phase` (at `percent` of the transfer): the run of
// the plant is told, and a file or a pipe gets a time-stamped line when the
// phase changes and at each tenth of the transfer ("12:03:04 transfer 40%";
// "12:03:04 zone 3: transfer 40%" where the bus's zones overlap).
void ShowPhase(int phase, int percent);
// The phase of the programming job under way (PHASE_NONE once it has ended),
// and its transfer's percent (0 outside the transfer). Safe on any thread.
void ProgrammingPhaseNow(int* phase, int* percent);

// `device` (a zone's record, its bus's row) runs again, out of its loader:
// the bus's record no longer counts it in its loader, and the port's
// recovery may switch it from Modbus again. Called where zones overlap as
// soon as the device answers running, and at the end of a zone that saw it
// run.
void NoteDeviceRuns(service::DeviceRecord& device);

int ZoneStartScreen();
int ProgramStartScreen();
int ProgramProgressScreen();
int ZoneFinishScreen();
