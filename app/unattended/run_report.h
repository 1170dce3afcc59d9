// The report of a run (--report=FILE): the program's version, the PC's host
// name, the run's own id, the carried firmware's versions with the SHA-256
// of each image, when the run began and ended, and one JSON object per
// device (app/unattended/zone_record.h) in the order their zones ended, then
// one per port that did not open; its layout is app/unattended/run_json.h's.
// The file is
// written whole under a name of its own and renamed into place after each
// device and at the end, so that a reader, or a run cut short, finds the
// last whole report and never half of one. The file written first is made
// anew each time (never through a link left under its name).
//
// Results: the writes return 1, or 0 after one line on standard error (the
// run goes on: a report is no reason to leave a device half upgraded).
// Threads: any; the calls take turns (the control handler's thread adds the
// devices a stop interrupted while the main thread may still write).
#pragma once

// Notes the start time and the file; writes the report with no device yet.
// An empty or null path: no report, and the calls below do nothing.
int BeginRunReport(const char* path);
// Adds a device's object (any JSON object; made by run_json.h's DeviceText
// for a device of a kind it knows) and writes the report. 0 for a text that
// is no JSON object. There is no limit but memory.
int AddToRunReport(const char* json);
// Adds a port that did not open, as the user named it, with why (both plain
// text), to the report's "unopened_ports", and writes the report.
int AddUnopenedPortToRunReport(const char* port, const char* reason);
// Notes the end time and writes the report a last time.
int EndRunReport();
