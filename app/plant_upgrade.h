// --upgrade-all: every eligible device that needs the upgrade, and every
// device whose upgrade was interrupted, on every port given (or every port
// the port screen would list), unattended. Each port is its own bus and its
// own process, a bus run (app/bus_run.h) of this same program, so that the
// buses go at once and a search or a failure on one never holds another; the
// zones of one bus go one after another. This process only follows them: a
// line per device as its zone ends, the progress of each port, the report,
// and last a summary.
//
// Each bus run's screens go to "flashloader-<port part>.log" in the current
// folder, which is kept; its status file beside it is removed at the end.
//
// Results: RunUpgradeAll returns the exit code: 0 every device found whole
// or current, 4 any not whole (or a bus run that ended abnormally), 3 no
// eligible device on any port (or no port).
// Threads: main thread only.
#pragma once

// `terminal`: standard output is a terminal, where the progress of each port
// is one line rewritten in place; otherwise only plain lines are written.
// The bus runs are given the "-f" and "-b" of commandLineOptions too.
int RunUpgradeAll(bool terminal);
