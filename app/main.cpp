// flashloader: upgrades the firmware of the controllers on an RS-485 bus.
#include <cstdio>
#include <cstdlib>

#include "app/unattended/bus_run.h"
#include "app/unattended/bus_schedule.h"
#include "app/console_helpers.h"
#include "app/direct_mode.h"
#include "app/settings_screens.h"
#include "app/options.h"
#include "app/unattended/missing_devices.h"
#include "app/unattended/plant_list.h"
#include "app/unattended/plant_options.h"
#include "app/unattended/plant_upgrade.h"
#include "app/ports.h"
#include "app/unattended/run_report.h"
#include "app/screens.h"
#include "app/unattended/zone_record.h"
#include "backup/backup_worker.h"
#include "link/link_capture.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/thread.h"
#include "upgrade/programming_worker.h"
#include "upgrade/prompt_console.h"
#include "upgrade/relocation.h"

namespace {

// The workers' prompts go through the same console calls as the screens', so
// that a cursor query never takes the bytes of a line read.
const PromptConsole screenConsole = {
    .getCursor = GetCursorPosition,
    .setCursor = SetCursorPosition,
    .clearLine = ClearConsoleLine,
    .waitForKey = WaitForKey,
};

// Unattended runs have nobody to move a device out of the way: a prompt
// says what is needed (in the run's output) and gives up on its device.
int NobodyAtTheKeys() { return kNobodyAtTheKeys; }
const PromptConsole unattendedConsole = {
    .getCursor = GetCursorPosition,
    .setCursor = SetCursorPosition,
    .clearLine = ClearConsoleLine,
    .waitForKey = NobodyAtTheKeys,
};

// The writability test: a file made and removed in the current folder. When
// it fails, the folder is named on standard error; the screens then say what
// to do and wait for a key (the end of input counts as one), an unattended
// run ends at once. The exit code says why either way.
// The test file is made new, never opened through what has its name: a file
// a killed run left goes first (its name, not what a link there leads to),
// anything else under the name is named and the test fails.
bool CurrentFolderWritable(bool unattended) {
  std::FILE* test = platform::FileCreateNew("flashtest.txt");
  if (test == nullptr &&
      platform::FileOpenRefusal(platform::LastError()) == platform::FILE_NAME_TAKEN &&
      std::remove("flashtest.txt") == 0)
    test = platform::FileCreateNew("flashtest.txt");
  if (test != nullptr) {
    std::fclose(test);
    if (std::remove("flashtest.txt") != 0) std::printf("\n");
    return true;
  }
  const int error = platform::LastError();
  char folder[1024];
  if (!platform::CurrentFolder(folder, sizeof folder)) std::snprintf(folder, sizeof folder, ".");
  if (platform::FileOpenRefusal(error) != platform::FILE_NOT_REFUSED) {
    char path[1100];
    if (!platform::PathInCurrentFolder("flashtest.txt", path, sizeof path))
      std::snprintf(path, sizeof path, "flashtest.txt");
    std::fprintf(stderr, "flashloader: cannot write the test file %s: %s\n", path,
                 platform::FileErrorText(error));
  }
  std::fprintf(stderr, "flashloader: the current directory cannot be written: %s\n", folder);
  if (unattended) return false;
  std::printf("\n Please copy the flashloader application to a writable directory, and rerun.\n"
              " Press any key to exit the program.");
  std::fflush(stdout);
  platform::ConsoleReadKey();
  return false;
}

// Direct mode and the screens write each ended zone into the report; direct
// mode ends its output with the device's line ("... upgraded 2.00.10 ->
// 2.00.13", or why not).
bool directRun = false;
void ToReport(int, const char* line, const char* json) {
  AddToRunReport(json);
  if (directRun) std::printf("%s\r\n", line);
}

}  // namespace

int main(int argc, char** argv) {
  // Every message goes straight out, in order with the cursor requests and
  // with the control handler's messages; input is read by the character so
  // that line reads and key reads never steal from each other.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // Noted cursor positions stay right when the terminal scrolls.
  const bool terminal = platform::ConsoleStart();
  SetOutputIsTerminal(terminal);

  platform::ConsoleSetControlHandler(OnConsoleControl);

  // The options come first: help, version and a listing need no writable
  // folder and no worker, and a bad option ends the run before any screen or
  // port.
  if (!ParsePlantOptions(argc, argv)) return 2;
  if (plantOptions.help) {
    PrintUsage();
    return 0;
  }
  if (plantOptions.version) {
    PrintVersions();
    return 0;
  }
  if (!ParseCommandLine(argc, argv) || !CheckOutputFolders()) return 2;
  // Forgetting a device touches the device store alone.
  if (plantOptions.forget) return RunForget();
  const bool busRun = plantOptions.busRunStatus[0] != '\0';
  if (busRun) {
    // A bus run writes its log: lines in LF as the system's tools read them,
    // each time with its date, for a run may cross midnight.
    platform::ConsoleFileLinesEndInLf();
    SetClockWithDate(true);
  }
  NoteRunCommand(argc, argv);
  // Every run but a listing writes into the current folder (backup files, a
  // bus's log and status), so that is tested before anything else happens.
  if (!plantOptions.list &&
      !CurrentFolderWritable(plantOptions.upgradeAll || busRun || DirectModeRequested() == 1))
    return 1;
  // The run of the whole plant opens no port itself: each bus run captures
  // its own.
  if (plantOptions.upgradeAll && !busRun) return RunUpgradeAll(terminal);
  if (!tarbus::SetCaptureFile(plantOptions.captureFile)) {
    std::fprintf(stderr, "flashloader: cannot write the capture %s\n", plantOptions.captureFile);
    return 2;
  }
  if (plantOptions.list) return RunListMode();

  SetPromptConsole(&screenConsole);
  InitProgrammingWorker();
  InitScreens();
  InitBackupWorker();
  platform::ThreadDetach(platform::ThreadStart(ProgrammingWorker, nullptr));
  platform::ThreadDetach(platform::ThreadStart(BackupWorker, nullptr));

  if (busRun || DirectModeRequested() == 1) SetPromptConsole(&unattendedConsole);
  if (busRun) {
    // A bus run ends with the plant run that started it, as if told to stop.
    platform::ProcessEndWithStarter();
    const bool taken = CollectPlantPorts() == 1;
    if (!RunBusRun(taken ? ComPortList[0] : nullptr, plantOptions.busRunStatus,
                   portsNotTakenCount > 0 ? portsNotTaken[0].why : nullptr))
      return BusRunExitCode();
    // The zones of the bus overlap unless asked otherwise; one at a time
    // they run as the screens run them.
    if (plantOptions.oneAtATime)
      RunScreens();
    else
      RunBusSchedule();
    return BusRunExitCode();
  }
  BeginRunReport(plantOptions.reportFile);
  SetZoneRecordSink(ToReport);
  const bool direct = DirectModeRequested() == 1;
  directRun = direct;
  if (direct) RunDirectMode(DirectModePort(), DirectModeAddress());
  if (commandLineOptions.showBanner == YES)
    std::printf("QR-FLEX(R) Flash Loader PC Application %d.%02d.%02d\r\n", kProgramRelease,
                kProgramPrototype, kProgramBuild);
  RunScreens();
  // A zone the loop left open (a device that reported a programming error).
  EndZoneRecord();
  EndRunReport();
  // Unattended runs tell their caller the truth; the screens end with 0,
  // but for a device left waiting for its settings file.
  if (direct) return DirectModeExitCode();
  return SettingsFileWasMissing() ? DIRECT_UPGRADE_FAILED : 0;
}
