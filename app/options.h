// The command line: five options, each written with its value directly behind
// the two option characters ("-cCom7"). Filled once at start-up, read-only
// afterwards.
#pragma once
#include <cstdint>

// The record itself (CommandLineOptions, YesNo, commandLineOptions) sits below
// the layers that read it.
#include "package/command_line_options.h"

// Fills commandLineOptions; a "-c" value is stored as the device path it
// resolves to. Returns 1; 0 when direct mode would run ("-a" is not 255) and
// the "-c" value neither fits its field nor resolves to a device path that
// does: the message is on standard error then, and the caller ends the
// program with code 2 rather than guess at a port.
int ParseCommandLine(int argc, char** argv);

// The value behind the first argument that starts with `option` (two
// characters, letter case counts), or null when that value is empty or no
// argument starts so. At most 255 arguments are looked at.
const char* FindOption(const char* option, int argc, char** argv);

int ParseYesNo(const char* value);

int DirectModeRequested();
const char* DirectModePort();
uint8_t DirectModeAddress();
