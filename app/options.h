// The command line, read as a Linux tool's: "-c PORT" and "-cPORT",
// "--port PATH" and "--port=PATH" alike; "-f", "-b" and "-v" take YES or NO
// glued ("-fNO") or as the next word ("-f no"). A value is looked for in the
// next argument only when it is not glued, and an argument that starts with
// '-' is never taken as another option's value. An option given twice: the
// last one counts. Anything that is no option of the program, an option
// without its value and a value that is none of the option's are refused
// with a message on standard error that names the option; the caller ends
// with exit code 2 before any screen or port is touched.
//
// This header owns the five options of the screens and direct mode (into
// commandLineOptions) and the reading of every argument (NextArgument); the
// options that start with "--" are stored by app/unattended/plant_options.h.
//
// Results: the Parse and Check calls return 1, or 0 with the message printed.
// Filled once at start-up on the main thread, read-only afterwards.
#pragma once
#include <cstdint>

// The record itself (CommandLineOptions, YesNo, commandLineOptions) sits below
// the layers that read it.
#include "package/command_line_options.h"

// What one argument of the command line is.
enum ArgumentKind : int {
  ARGUMENT_END = 0,            // no argument left
  ARGUMENT_OPTION = 1,         // an option of the program; `value` when it takes one
  ARGUMENT_UNKNOWN = 2,        // starts with '-' and is no option of the program
  ARGUMENT_MISSING_VALUE = 3,  // an option that takes a value, without one
  ARGUMENT_UNWANTED_VALUE = 4, // "--list=x": an option that takes none, with one
  ARGUMENT_OPERAND = 5,        // does not start with '-' (or is "-" alone)
};

struct CommandArgument {
  int kind;            // an ArgumentKind
  const char* option;  // the option's own name ("-c", "--port"), or the argument as given
  const char* value;   // the value, or null
  const char* needs;   // what the option's value is, for messages ("YES or NO"), or null
};

// Reads the argument at argv[*next] (and the one after it when it is the
// option's value) and moves *next past them. Start with *next = 1.
CommandArgument NextArgument(int argc, char** argv, int* next);

// Fills commandLineOptions from every argument that is one of the five; a
// "-c" value is stored as the device path it resolves to. Reads
// plantOptions, so runs after ParsePlantOptions: "-c" and "-a" are direct
// mode's, and go neither with --list nor with --upgrade-all. "-a" takes a bus
// address from 1 to 254 and needs "-c"; "-c" alone (address 0) upgrades the
// one device to upgrade on that port.
int ParseCommandLine(int argc, char** argv);

// The folders that --report and --capture name exist and can be written;
// otherwise a message naming the option. Before any port is touched.
int CheckOutputFolders();

int ParseYesNo(const char* value);

int DirectModeRequested();
const char* DirectModePort();
uint8_t DirectModeAddress();
