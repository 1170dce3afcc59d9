// --upgrade-all: every eligible device that needs the upgrade, and every
// device whose upgrade was interrupted, on every port given (or every port
// the port screen would list), unattended. Each port is its own bus and its
// own process, a bus run (app/unattended/bus_run.h) of this same program, so that the
// buses go at once and a search or a failure on one never holds another; the
// zones of one bus go one after another. This process only follows them: a
// line per device as its zone ends, the progress of each port, the report,
// and last a summary.
//
// Each bus run's screens go to "flashloader-<port part>.log" in the current
// folder, which is kept; its status file, made new for it alone under a name
// of this run's ("flashloader-<pid>-<n>.status"), is removed at the end. Its
// exit code is read beside its lines. A signal (SIGINT, SIGTERM, SIGHUP) is
// passed to every bus run; the summary follows once they have all ended,
// and the process then ends by the signal.
//
// Results: RunUpgradeAll returns the exit code: 0 every device found whole
// or current, 4 any not whole, a port that did not open, or a bus run that
// ended abnormally, 3 no eligible device on any port (or no port at all).
// Threads: main thread; the control handler waits on its own thread for
// the summary.
#pragma once

// `terminal`: standard output is a terminal, where the progress of each port
// is one line rewritten in place; otherwise only plain lines are written.
// The bus runs are given the "-f" and "-b" of commandLineOptions too.
int RunUpgradeAll(bool terminal);

// The command line as the user gave it, for the header each bus's log gets
// at the start of every run ("== command: ..."). Before RunUpgradeAll.
void NoteRunCommand(int argc, char** argv);
