/*
 * Keeps two swappable call tables: the upgrade operations and the prompt console. Each starts at
 * the real service and platform calls, and a setter swaps in a replacement or, given null, puts
 * the real table back. Only pointers are stored, so a replacement table must outlive its use. The
 * console wrappers flush stdout before every console call, so text printed with printf is on
 * screen before the cursor is read or moved, a line is blanked or a key is awaited.
 */
#include "upgrade/upgrade_ops.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/sync.h"
#include "service/device_services.h"
#include "service/fixed_pause.h"
#include "upgrade/prompt_console.h"
#include "upgrade/relocation.h"

namespace {

int RealReadMember(const char* portName, uint8_t address, uint8_t classId, uint8_t member,
                   uint8_t instance, service::MemberValue& value) {
  return service::ReadMember(portName, address, classId, member, instance, value);
}

constexpr UpgradeOps kRealOps = {
    .openBusPort = service::OpenBusPort,
    .postRequest = service::PostRequest,
    .readMember = RealReadMember,
    .pingDevice = service::PingDevice,
    .findBootLoader = FindBootLoaderByModel,
    .findDeviceByIdentity = FindDeviceByIdentity,
    .recoverDevice = RecoverDevice,
    .pause = service::FixedPause,
    .wait = platform::SleepMs,
    .now = platform::MonotonicMs,
    .findAppeared = FindAppearedDevice,
};
const UpgradeOps* ops = &kRealOps;

platform::ConsolePosition PlatformGetCursor() {
  // Without the flush, buffered prompt text would still be unwritten and the cursor read would not
  // count its rows.
  std::fflush(stdout);
  return platform::ConsoleGetCursor();
}

void PlatformSetCursor(platform::ConsolePosition position) {
  std::fflush(stdout);
  platform::ConsoleSetCursor(position);
}

void PlatformClearLine(int16_t row) {
  std::fflush(stdout);
  // Blanks 80 columns of the row.
  platform::ConsoleBlankRow(row, 80);
}

// A prompt that input can no longer answer ends the program as a hang-up
// would, rather than wait for ever.
int PlatformWaitForKey() {
  std::fflush(stdout);
  const int key = platform::ConsoleReadKey();
  // The hang-up ends the program; the key returned is still kEndOfInput, not kNobodyAtTheKeys.
  if (key == platform::kEndOfInput) platform::ConsoleRaiseControlEvent(platform::CONTROL_HANGUP);
  return key;
}

constexpr PromptConsole kPlatformConsole = {
    .getCursor = PlatformGetCursor,
    .setCursor = PlatformSetCursor,
    .clearLine = PlatformClearLine,
    .waitForKey = PlatformWaitForKey,
};
const PromptConsole* console = &kPlatformConsole;

}  // namespace

const UpgradeOps& Upgrade() { return *ops; }
void SetUpgradeOps(const UpgradeOps* replacement) {
  // Null puts the real operations back, as SetPromptConsole does for the console.
  ops = replacement != nullptr ? replacement : &kRealOps;
}

const PromptConsole& Prompt() { return *console; }
void SetPromptConsole(const PromptConsole* replacement) {
  console = replacement != nullptr ? replacement : &kPlatformConsole;
}
