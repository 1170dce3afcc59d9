// The record of the command-line options. It lives here, below every layer
// that reads it (the product policies, the workers, the screens); the
// command-line parser in app/options.h fills it once at start-up, before any
// job is handed to a worker, and nothing writes it afterwards.
#pragma once
#include <cstdint>

enum YesNo : int { YES = 0, NO = 1, UNSET = 2 };

// Room for a port name of 19 characters and its terminator.
constexpr int kOptionPortSize = 20;

struct CommandLineOptions {
  char port[kOptionPortSize];  // "-c", empty when absent
  uint8_t address;             // "-a", 0 when absent
  int postFlashWrite;          // "-f", a YesNo
  int settingsBackup;          // "-b", a YesNo
  int showBanner;              // "-v", a YesNo
};

extern CommandLineOptions commandLineOptions;
