// The console on the Win32 console calls: the screen buffer's cursor and
// cells, keys through the C runtime's _getch and _kbhit, and the system's
// control handler. Screen buffer rows keep their numbers while the window
// scrolls, so a noted position names the same text after output below it.
#include "platform/console.h"

#include <windows.h>
#include <conio.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/win32/last_error.h"

namespace platform {

namespace {

HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool ScreenInfo(CONSOLE_SCREEN_BUFFER_INFO* info) {
  return GetConsoleScreenBufferInfo(Output(), info) != 0;
}

// Wine's console starts reading the terminal at the program's first read of
// console input; until then a waiting key is never seen. One read of no
// records starts it. Only under Wine: elsewhere the call is not needed.
void StartConsoleInput() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
  HANDLE in = Input();
  if (!IsConsole(in)) return;
  INPUT_RECORD record;
  DWORD read = 0;
  ReadConsoleInputA(in, &record, 0, &read);
}

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT, the default handling's code
constexpr int kCtrlC = 3;

std::atomic<ControlHandler> gHandler{nullptr};

int EventOf(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return CONTROL_INTERRUPT;
    case CTRL_CLOSE_EVENT: return CONTROL_HANGUP;
    default: return CONTROL_TERMINATE;  // log-off, shut-down
  }
}

// Runs on a thread the system starts for the event. FALSE lets the system's
// default handling end the process.
BOOL WINAPI OnControl(DWORD type) {
  if (ControlHandler handler = gHandler.load()) handler(EventOf(type));
  std::fflush(stdout);
  std::fflush(stderr);
  return FALSE;
}

}  // namespace

// A text file's lines end in CR LF here: nothing to change.
bool ConsoleFileLinesEndInLf() { return false; }

int ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::FILE* TakeStandardOutputForProduct() {
  std::fflush(stdout);
  const int product = _dup(_fileno(stdout));
  if (product < 0) return nullptr;
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    _close(product);
    return nullptr;
  }
  std::FILE* out = _fdopen(product, "w");
  if (out == nullptr) {
    _dup2(product, _fileno(stdout));
    _close(product);
    return nullptr;
  }
  // The console calls write through the handle: they follow the move.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return out;
}

bool ConsoleStart() {
  StartConsoleInput();
  return IsConsole(Output());
}

ConsolePosition ConsoleGetCursor() {
  std::fflush(stdout);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!ScreenInfo(&info)) return ConsolePosition{0, 0};
  return ConsolePosition{info.dwCursorPosition.X, info.dwCursorPosition.Y};
}

void ConsoleSetCursor(ConsolePosition position) {
  std::fflush(stdout);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!ScreenInfo(&info)) return;
  COORD where{position.column < 0 ? SHORT{0} : position.column,
              position.row < 0 ? SHORT{0} : position.row};
  if (where.X >= info.dwSize.X) where.X = static_cast<SHORT>(info.dwSize.X - 1);
  if (where.Y >= info.dwSize.Y) where.Y = static_cast<SHORT>(info.dwSize.Y - 1);
  SetConsoleCursorPosition(Output(), where);
}

void ConsoleBlankRow(int16_t row, int width) {
  std::fflush(stdout);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!ScreenInfo(&info) || row < 0 || row >= info.dwSize.Y || width <= 0) return;
  if (width > info.dwSize.X) width = info.dwSize.X;  // more would run into the next row
  // Filling cells moves no cursor.
  DWORD written = 0;
  FillConsoleOutputCharacterA(Output(), ' ', static_cast<DWORD>(width), COORD{0, row}, &written);
}

int ConsoleReadKey() {
  std::fflush(stdout);  // the prompt is on the screen before the wait
  if (!IsConsole(Input())) {
    int c = std::getc(stdin);
    return c == EOF ? kEndOfInput : c;
  }
  StartConsoleInput();
  int key = _getch();
  // _getch reads with the console's own Ctrl+C handling off: the key is
  // taken as the event it stands for, as a terminal would.
  if (key == kCtrlC) ConsoleRaiseControlEvent(CONTROL_INTERRUPT);
  // A function or arrow key comes as a prefix and a code: one key press.
  if (key == 0 || key == 0xE0) _getch();
  return key;
}

int ConsoleReadLine(char* buffer, size_t size) {
  std::fflush(stdout);
  if (buffer == nullptr || size < 2) {
    if (buffer != nullptr && size == 1) buffer[0] = '\0';
    return 0;
  }
  if (IsConsole(Input())) StartConsoleInput();
  // The console's line mode edits and echoes; the runtime's text mode turns
  // its CR LF into "\n". Ctrl+Z on an empty line ends input.
  if (std::fgets(buffer, static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), stdin) ==
      nullptr) {
    buffer[0] = '\0';
    return kEndOfInput;
  }
  return static_cast<int>(std::strlen(buffer));
}

int ConsoleKeyWaiting() {
  HANDLE in = Input();
  if (IsConsole(in)) {
    StartConsoleInput();
    return _kbhit() != 0 ? 1 : 0;
  }
  if (std::feof(stdin)) return 1;  // the read that follows reports the end
  switch (GetFileType(in)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose writer has gone fails: the end of input, reported by the read.
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return 1;
      return available > 0 ? 1 : 0;
    }
    case FILE_TYPE_DISK: return 1;  // data, or the end of it
    default: return 0;
  }
}

namespace {

// Waits for the starter's event (ProcessSendControl, when no console could
// carry it) and takes it as a break from the console.
DWORD WINAPI WatchControlEvent(LPVOID event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0)
    ConsoleRaiseControlEvent(CONTROL_INTERRUPT);
  return 0;
}

}  // namespace

namespace win32 {

HANDLE ControlEventOf(DWORD processId) {
  char name[64];
  std::snprintf(name, sizeof name, "Local\\flashloader-control-%lu",
                static_cast<unsigned long>(processId));
  return CreateEventA(nullptr, TRUE, FALSE, name);
}

}  // namespace win32

bool ConsoleSetControlHandler(ControlHandler handler) {
  gHandler.store(handler);
  static std::atomic<bool> registered{false};
  if (registered.load()) return true;
  // Without a console the registration fails, and the event is the one way in.
  const bool console = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
  bool watched = false;
  if (HANDLE event = win32::ControlEventOf(GetCurrentProcessId())) {
    HANDLE thread = CreateThread(nullptr, 0, WatchControlEvent, event, 0, nullptr);
    watched = thread != nullptr;
    if (watched) CloseHandle(thread);
    else CloseHandle(event);
  }
  if (!console && !watched) return false;
  registered.store(true);
  return true;
}

void ConsoleRaiseControlEvent(int event) {
  if (ControlHandler handler = gHandler.load()) handler(event);
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(kControlCExit);
}

}  // namespace platform
