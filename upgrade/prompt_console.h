// The console calls of the engine's prompts (a device in the way of an
// address the upgrade needs): the platform console unless the program or a
// test gives its own. Set before the workers start; used by the thread that
// prompts.
#pragma once
#include <cstdint>

#include "platform/console.h"

struct PromptConsole {
  platform::ConsolePosition (*getCursor)();
  void (*setCursor)(platform::ConsolePosition position);
  void (*clearLine)(int16_t row);
  // The key pressed, or kNobodyAtTheKeys at once when nobody is there to
  // press one (an unattended run): the prompt then gives up on its device.
  int (*waitForKey)();
};

constexpr int kNobodyAtTheKeys = -2;

const PromptConsole& Prompt();
// Null puts the platform console back.
void SetPromptConsole(const PromptConsole* console);
