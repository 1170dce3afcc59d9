// The console on a terminal: escape sequences for the cursor, termios for
// keys, and a signal thread for the control handler.
//
// Terminal input is shared: a cursor query's answer arrives among the keys.
// Every read of the terminal therefore goes through Pump, which splits what
// arrives into cursor answers and keys kept for the key and line reads, so a
// query on one thread and a key or line read on another do not take each
// other's bytes. Line reads do their own editing and echo for that reason.
//
// Positions survive scrolling: standard output is passed through a stream
// that follows where each byte leaves the cursor, in lines counted since the
// program began writing. A position is such a line and a column, and moving
// to it is a relative move from where the cursor is now, so a position noted
// on the last row of the screen is still right after the screen has scrolled.
// The terminal's own answer to the cursor query only corrects the column and
// tells which screen row the cursor is on (the rows above it are the ones
// that can still be reached).
#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/serial.h"

namespace platform {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kCursorReplyMs = 500;  // a terminal that never answers costs this once per query

struct TerminalInput {
  std::mutex mutex;  // everything below; held only briefly, never across a wait
  int fd = -1;       // the terminal read: stdin when it is one, else /dev/tty
  bool fdChecked = false;
  bool ended = false;

  // Keys read while looking for a cursor answer, or by the pump, in order.
  std::array<uint8_t, 256> keys{};
  size_t keyHead = 0;
  size_t keyCount = 0;

  // Raw mode, shared by all the calls that need it at once.
  int rawUsers = 0;
  termios saved{};
  // Once a line has been read, raw mode stays until the process ends: keys
  // typed between two reads then wait unechoed for the next one (going back
  // to line mode in between would echo them twice and turn a Ctrl+D into a
  // byte that is lost).
  bool heldRaw = false;

  // The parse of a cursor answer, ESC [ row ; column R.
  int queries = 0;        // cursor queries waiting for their answer
  std::array<uint8_t, 16> held{};
  size_t heldCount = 0;
  int parseState = 0;     // 0 idle, 1 after ESC, 2 row digits, 3 column digits
  int row = 0, column = 0;
  uint32_t answers = 0;   // answers seen so far
  int lastRow = 0, lastColumn = 0;
};

TerminalInput gInput;

// Where standard output has left the terminal's cursor. Written by whichever
// thread writes to standard output, always under `mutex`; the terminal is
// written through here only, so the bytes and the model stay in one order.
struct OutputTrack {
  std::mutex mutex;        // everything below, and every write to the terminal
  bool started = false;    // standard output passes through TrackedWrite
  bool synced = false;     // the terminal has told once where the cursor is
  bool handedOut = false;  // a position has been given to a caller
  uint16_t line = 0;       // cursor line, counted in lines written (wraps; compared as differences)
  uint16_t lowest = 0;     // lowest line reached so far: rows below it were never written
  int column = 0;          // 0-based; equal to columns while a wrap is pending
  int screenRow = -1;      // cursor row on the screen, -1 while unknown
  int rows = 24, columns = 80;
  bool newlineReturns = true;  // the terminal turns "\n" into "\r\n" (ONLCR)
  int escape = 0;          // 0 text, 1 after ESC, 2 inside a CSI sequence
  uint32_t written = 0;    // bytes written so far, to tell whether output came between two moments
};

OutputTrack gTrack;

int16_t LineDistance(uint16_t from, uint16_t to) {
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

void TrackAdvance(OutputTrack& t) {
  t.line++;
  if (LineDistance(t.lowest, t.line) > 0) t.lowest = t.line;
  if (t.screenRow >= 0 && t.screenRow < t.rows - 1) t.screenRow++;
}

void TrackByte(OutputTrack& t, uint8_t b) {
  t.written++;
  if (t.escape == 1) {
    t.escape = b == '[' ? 2 : 0;
    return;
  }
  if (t.escape == 2) {
    if (b >= 0x40 && b <= 0x7E) t.escape = 0;
    return;
  }
  switch (b) {
    case kEsc: t.escape = 1; return;
    case '\n':
      TrackAdvance(t);
      if (t.newlineReturns) t.column = 0;
      return;
    case '\r': t.column = 0; return;
    case '\b':
      if (t.column >= t.columns) t.column = t.columns - 1;
      if (t.column > 0) t.column--;
      return;
    case '\t':
      t.column = t.column >= t.columns - 1 ? t.columns - 1 : (t.column / 8 + 1) * 8;
      if (t.column > t.columns - 1) t.column = t.columns - 1;
      return;
    default: break;
  }
  if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xC0)) return;  // controls, UTF-8 continuations
  if (t.column >= t.columns) {  // the pending wrap
    TrackAdvance(t);
    t.column = 0;
  }
  t.column++;
}

// Size and line-end mode of the terminal, read again whenever the cursor is
// asked for (the window may have been resized). Caller holds the mutex.
void TrackReadTerminal(OutputTrack& t) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    t.rows = size.ws_row;
    t.columns = size.ws_col;
  }
  termios mode{};
  if (tcgetattr(STDOUT_FILENO, &mode) == 0)
    t.newlineReturns = (mode.c_oflag & OPOST) != 0 && (mode.c_oflag & ONLCR) != 0;
  if (t.screenRow > t.rows - 1) t.screenRow = t.rows - 1;
}

// All of `size` bytes to standard output's descriptor. Caller holds the mutex.
bool WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t TrackedWrite(void*, const char* data, size_t size) {
  OutputTrack& t = gTrack;
  std::lock_guard<std::mutex> hold(t.mutex);
  if (!WriteAll(data, size)) return -1;
  for (size_t i = 0; i < size; i++) TrackByte(t, static_cast<uint8_t>(data[i]));
  return static_cast<ssize_t>(size);
}

// Puts standard output behind TrackedWrite, unbuffered so that every message
// goes out at once. Without a terminal nothing is followed.
void StartTracking() {
  OutputTrack& t = gTrack;
  {
    std::lock_guard<std::mutex> hold(t.mutex);
    if (t.started) return;
    t.started = true;
    TrackReadTerminal(t);
  }
  if (!isatty(STDOUT_FILENO)) return;
  cookie_io_functions_t io{};
  io.write = TrackedWrite;
  std::FILE* tracked = fopencookie(nullptr, "w", io);
  if (tracked == nullptr) return;
  std::setvbuf(tracked, nullptr, _IONBF, 0);
  std::fflush(stdout);
  stdout = tracked;
}

void PushKey(uint8_t key) {
  TerminalInput& in = gInput;
  if (in.keyCount == in.keys.size()) return;  // typing far ahead: the excess is lost
  in.keys[(in.keyHead + in.keyCount) % in.keys.size()] = key;
  in.keyCount++;
}

int PopKey() {
  TerminalInput& in = gInput;
  if (in.keyCount == 0) return -1;
  uint8_t key = in.keys[in.keyHead];
  in.keyHead = (in.keyHead + 1) % in.keys.size();
  in.keyCount--;
  return key;
}

// What the parser held turns out to be keys after all.
void ReleaseHeld() {
  TerminalInput& in = gInput;
  for (size_t i = 0; i < in.heldCount; i++) PushKey(in.held[i]);
  in.heldCount = 0;
  in.parseState = 0;
}

void TakeByte(uint8_t b) {
  TerminalInput& in = gInput;
  if (in.queries == 0) {
    PushKey(b);
    return;
  }
  bool fits = in.heldCount < in.held.size();
  switch (in.parseState) {
    case 0:
      if (b == kEsc) {
        in.held[0] = b;
        in.heldCount = 1;
        in.parseState = 1;
      } else {
        PushKey(b);
      }
      return;
    case 1:
      if (b == '[') {
        in.held[in.heldCount++] = b;
        in.parseState = 2;
        in.row = 0;
        return;
      }
      break;
    case 2:
    case 3: {
      int& value = in.parseState == 2 ? in.row : in.column;
      if (b >= '0' && b <= '9' && fits && value < 10000) {
        in.held[in.heldCount++] = b;
        value = value * 10 + (b - '0');
        return;
      }
      if (b == ';' && in.parseState == 2 && fits) {
        in.held[in.heldCount++] = b;
        in.parseState = 3;
        in.column = 0;
        return;
      }
      if (b == 'R' && in.parseState == 3) {
        in.lastRow = in.row;
        in.lastColumn = in.column;
        in.answers++;
        in.heldCount = 0;
        in.parseState = 0;
        return;
      }
      break;
    }
  }
  ReleaseHeld();
  TakeByte(b);
}

// The terminal to read, opened once. Caller holds the mutex.
int InputFd() {
  TerminalInput& in = gInput;
  if (!in.fdChecked) {
    in.fdChecked = true;
    if (isatty(STDIN_FILENO)) {
      in.fd = STDIN_FILENO;
    } else {
      in.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  return in.fd;
}

// Non-canonical, no echo, reads that never block; signals stay on, so that
// Ctrl+C still reaches the control handler. Caller holds the mutex.
bool EnterRaw() {
  TerminalInput& in = gInput;
  int fd = InputFd();
  if (fd < 0) return false;
  if (in.rawUsers == 0) {
    if (tcgetattr(fd, &in.saved) != 0) return false;
    termios raw = in.saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
  }
  in.rawUsers++;
  return true;
}

void LeaveRaw() {
  TerminalInput& in = gInput;
  if (in.rawUsers > 0 && --in.rawUsers == 0) tcsetattr(in.fd, TCSANOW, &in.saved);
}

void RestoreTerminal();
void RestoreAtExit() { RestoreTerminal(); }

// Keeps raw mode for good (see heldRaw); the terminal is put back at exit
// and by the control handler's thread. Caller holds the mutex, in raw mode.
void HoldRaw() {
  TerminalInput& in = gInput;
  if (in.heldRaw) return;
  in.heldRaw = true;
  in.rawUsers++;
  std::atexit(RestoreAtExit);
}

// Waits up to timeoutMs for terminal input and sorts what came. Called in raw
// mode, without the mutex.
void Pump(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  std::lock_guard<std::mutex> hold(gInput.mutex);
  uint8_t buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    for (ssize_t i = 0; i < n; i++) TakeByte(buf[i]);
  } else if ((n == 0 && (p.revents & (POLLHUP | POLLERR))) ||
             (n < 0 && errno != EAGAIN && errno != EINTR)) {
    gInput.ended = true;  // the terminal has gone
  }
}

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

// Writes bytes that move the cursor (and are not followed by TrackedWrite),
// after whatever stdio still holds.
void EmitLocked(const char* text, size_t size) { WriteAll(text, size); }

// One byte of standard input that is no terminal, through stdio so that it
// follows what formatted input has buffered.
int ReadPlainByte() {
  for (;;) {
    int c = std::getc(stdin);
    if (c != EOF) return c;
    if (std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    return kEndOfInput;
  }
}

// Shows typed text as the terminal's echo would: on standard output when it
// is the terminal (so that the cursor model follows it), else on the
// terminal itself. Caller holds the input mutex.
void Echo(const char* text) {
  if (OutputIsTerminal()) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  } else if (gInput.fd >= 0) {
    size_t size = std::strlen(text);
    while (size > 0) {
      ssize_t n = write(gInput.fd, text, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text += n;
      size -= static_cast<size_t>(n);
    }
  }
}

// Takes the answer (1-based screen row and column) to a query written when
// `queryWritten` bytes had gone out. Caller holds the track mutex.
void TrackAnswer(OutputTrack& t, int row, int column, uint32_t queryWritten, uint16_t queryLine) {
  TrackReadTerminal(t);
  int screenRow = row > 0 ? row - 1 : 0;
  if (screenRow > t.rows - 1) screenRow = t.rows - 1;
  int screenColumn = column > 0 ? column - 1 : 0;
  if (t.written == queryWritten) {
    // Until a position is handed out, lines count from the top of the
    // screen, as a screen buffer's rows do.
    if (!t.handedOut) {
      int16_t below = LineDistance(t.line, t.lowest);
      t.line = static_cast<uint16_t>(screenRow);
      t.lowest = static_cast<uint16_t>(screenRow + below);
    }
    t.screenRow = screenRow;
    // A wrap that is pending shows as the last column.
    if (!(t.column >= t.columns && screenColumn == t.columns - 1)) t.column = screenColumn;
  } else {
    // Output went on while the answer travelled: correct the row only.
    int moved = LineDistance(queryLine, t.line);
    int now = screenRow + (moved > 0 ? moved : 0);
    t.screenRow = now > t.rows - 1 ? t.rows - 1 : now;
  }
  t.synced = true;
}

// How many of `up` lines above the cursor are still on the screen.
int Reachable(const OutputTrack& t, int up) {
  if (t.screenRow >= 0 && up > t.screenRow) return t.screenRow;
  return up;
}

}  // namespace

std::FILE* TakeStandardOutputForProduct() {
  std::fflush(stdout);
  const int product = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (product < 0) return nullptr;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(product);
    return nullptr;
  }
  std::FILE* out = fdopen(product, "w");
  if (out == nullptr) {
    dup2(product, STDOUT_FILENO);
    close(product);
  }
  return out;
}

namespace {

// One stream of ConsoleFileLinesEndInLf: its descriptor, and a CR held back
// until the next byte tells whether it ends a line.
struct LfOnly {
  int fd;
  bool heldCr;
};
LfOnly lfOnly[2] = {{STDOUT_FILENO, false}, {STDERR_FILENO, false}};

ssize_t LfOnlyWrite(void* cookie, const char* data, size_t size) {
  LfOnly& s = *static_cast<LfOnly*>(cookie);
  char out[512];
  size_t used = 0;
  auto put = [&](char c) {
    if (used == sizeof out) {
      for (size_t done = 0; done < used;) {
        const ssize_t n = write(s.fd, out + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      used = 0;
    }
    out[used++] = c;
    return true;
  };
  for (size_t i = 0; i < size; ++i) {
    if (s.heldCr && data[i] != '\n' && !put('\r')) return -1;
    s.heldCr = data[i] == '\r';
    if (!s.heldCr && !put(data[i])) return -1;
  }
  for (size_t done = 0; done < used;) {
    const ssize_t n = write(s.fd, out + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

std::FILE* LfOnlyStream(LfOnly* s) {
  cookie_io_functions_t io{};
  io.write = LfOnlyWrite;
  std::FILE* f = fopencookie(s, "w", io);
  if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

bool ConsoleFileLinesEndInLf() {
  if (isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) return false;
  std::FILE* out = LfOnlyStream(&lfOnly[0]);
  std::FILE* err = LfOnlyStream(&lfOnly[1]);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  stdout = out;
  stderr = err;
  return true;
}

int ConsoleColumns() {
  winsize size{};
  if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool ConsoleStart() {
  StartTracking();
  return OutputIsTerminal();
}

ConsolePosition ConsoleGetCursor() {
  ConsolePosition none{0, 0};
  if (!OutputIsTerminal()) return none;
  StartTracking();
  std::fflush(stdout);
  OutputTrack& t = gTrack;
  int fd = -1;
  uint32_t before = 0;
  uint32_t queryWritten = 0;
  uint16_t queryLine = 0;
  {
    std::lock_guard<std::mutex> hold(gInput.mutex);
    if (EnterRaw()) {
      fd = gInput.fd;
      gInput.queries++;
      before = gInput.answers;
      std::lock_guard<std::mutex> track(t.mutex);
      EmitLocked("\x1b[6n", 4);
      queryWritten = t.written;
      queryLine = t.line;
    }
  }
  bool answered = false;
  int row = 0, column = 0;
  if (fd >= 0) {
    uint32_t start = MonotonicMs();
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(gInput.mutex);
        if (gInput.answers != before) {
          row = gInput.lastRow;
          column = gInput.lastColumn;
          answered = true;
        }
        if (answered || gInput.ended) break;
      }
      int left = kCursorReplyMs - static_cast<int>(MonotonicMs() - start);
      if (left <= 0) break;
      Pump(fd, left);
    }
    std::lock_guard<std::mutex> hold(gInput.mutex);
    if (--gInput.queries == 0) ReleaseHeld();
    LeaveRaw();
  }
  // Without an answer the position is where the output has left the cursor.
  std::lock_guard<std::mutex> track(t.mutex);
  if (answered) TrackAnswer(t, row, column, queryWritten, queryLine);
  t.handedOut = true;
  int shownColumn = t.column >= t.columns ? t.columns - 1 : t.column;
  return ConsolePosition{static_cast<int16_t>(shownColumn), static_cast<int16_t>(t.line)};
}

void ConsoleSetCursor(ConsolePosition position) {
  if (!OutputIsTerminal()) return;
  StartTracking();
  std::fflush(stdout);
  OutputTrack& t = gTrack;
  std::lock_guard<std::mutex> track(t.mutex);
  t.handedOut = true;
  // Up by a relative move, as far as the screen still shows; down by line
  // feeds, which scroll when the row is not on the screen yet (a row below
  // the last one written is made, as in a screen buffer).
  int distance = LineDistance(t.line, static_cast<uint16_t>(position.row));
  char text[64];
  int n = 0;
  if (distance < 0) {
    int up = Reachable(t, -distance);
    if (up > 0) n = std::snprintf(text, sizeof text, "\x1b[%dA", up);
    t.line = static_cast<uint16_t>(t.line - up);
    if (t.screenRow >= 0) t.screenRow -= up;
    EmitLocked(text, static_cast<size_t>(n));
  } else if (distance > 0) {
    constexpr int kMostFeeds = 200;  // a row further down than that is a caller's mistake
    int down = distance < kMostFeeds ? distance : kMostFeeds;
    char feeds[kMostFeeds];
    for (int i = 0; i < down; i++) {
      feeds[i] = '\n';
      TrackAdvance(t);
    }
    t.written += static_cast<uint32_t>(down);
    EmitLocked(feeds, static_cast<size_t>(down));
  }
  int column = position.column < 0 ? 0 : position.column;
  if (column > t.columns - 1) column = t.columns - 1;
  n = std::snprintf(text, sizeof text, "\x1b[%dG", column + 1);
  EmitLocked(text, static_cast<size_t>(n));
  t.column = column;
}

void ConsoleBlankRow(int16_t row, int width) {
  if (!OutputIsTerminal()) return;
  StartTracking();
  std::fflush(stdout);
  if (width < 0) width = 0;
  OutputTrack& t = gTrack;
  std::lock_guard<std::mutex> track(t.mutex);
  if (width > t.columns) width = t.columns;  // more would wrap onto the next row
  int distance = LineDistance(t.line, static_cast<uint16_t>(row));
  // A row that has scrolled off the screen cannot be reached; a row below
  // the lowest one written holds nothing yet.
  if (distance < 0 && Reachable(t, -distance) < -distance) return;
  if (distance > 0 && LineDistance(t.line, t.lowest) < distance) return;
  if (distance > 0 && t.screenRow >= 0 && t.screenRow + distance > t.rows - 1) return;
  // Save the cursor, blank from column 0, put the cursor back; one write, so
  // other output cannot land in between.
  char text[1100];
  int n = std::snprintf(text, sizeof text, "\x1b" "7");
  if (distance < 0) n += std::snprintf(text + n, sizeof text - n, "\x1b[%dA", -distance);
  if (distance > 0) n += std::snprintf(text + n, sizeof text - n, "\x1b[%dB", distance);
  text[n++] = '\r';
  for (int i = 0; i < width && n < static_cast<int>(sizeof text) - 3; i++) text[n++] = ' ';
  text[n++] = kEsc;
  text[n++] = '8';
  EmitLocked(text, static_cast<size_t>(n));
}

int ConsoleReadKey() {
  std::fflush(stdout);  // the prompt is on the screen before the wait
  if (!isatty(STDIN_FILENO)) return ReadPlainByte();
  int fd;
  {
    std::lock_guard<std::mutex> hold(gInput.mutex);
    int key = PopKey();
    if (key >= 0) return key;
    if (gInput.ended) return kEndOfInput;
    if (!EnterRaw()) return ReadPlainByte();
    fd = gInput.fd;
  }
  int key = kEndOfInput;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(gInput.mutex);
      key = PopKey();
      if (key >= 0 || gInput.ended) break;
    }
    Pump(fd, 200);
  }
  std::lock_guard<std::mutex> hold(gInput.mutex);
  LeaveRaw();
  return key >= 0 ? key : kEndOfInput;
}

int ConsoleReadLine(char* buffer, size_t size) {
  std::fflush(stdout);
  if (buffer == nullptr || size < 2) {
    if (buffer != nullptr && size == 1) buffer[0] = '\0';
    return 0;
  }
  const size_t room = size - 1;
  size_t n = 0;
  bool complete = false;
  bool endKey = false;
  int fd = -1;
  if (isatty(STDIN_FILENO)) {
    std::lock_guard<std::mutex> hold(gInput.mutex);
    if (EnterRaw()) fd = gInput.fd;
  }
  if (fd >= 0) {
    // The terminal in raw mode, read through Pump like every other read of
    // it, with the editing and echo that its line mode would have given.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(gInput.mutex);
        while (n < room && !complete && !endKey) {
          int key = PopKey();
          if (key < 0) break;
          if (key == 0x7F || key == '\b') {
            if (n > 0) {
              n--;
              Echo("\b \b");
            }
          } else if (key == 0x15) {  // Ctrl+U: the whole line
            for (; n > 0; n--) Echo("\b \b");
          } else if (key == 0x04) {  // Ctrl+D: the line as it is, or the end
            if (n == 0) gInput.ended = true;
            endKey = true;
          } else if (key == '\n' || key == '\r') {
            buffer[n++] = '\n';
            Echo("\n");
            complete = true;
          } else if (key >= 0x20 || key == '\t') {
            buffer[n++] = static_cast<char>(key);
            char one[2] = {static_cast<char>(key), '\0'};
            Echo(one);
          }
        }
        if (complete || endKey || n == room || gInput.ended) {
          HoldRaw();
          LeaveRaw();
          break;
        }
      }
      Pump(fd, 200);
    }
    buffer[n] = '\0';
    return n == 0 && !complete ? kEndOfInput : static_cast<int>(n);
  }
  // A pipe or a file: through stdio, which keeps what formatted input buffered.
  while (n < room && !complete) {
    int c = ReadPlainByte();
    if (c == kEndOfInput) break;
    buffer[n++] = static_cast<char>(c);
    complete = c == '\n';
  }
  buffer[n] = '\0';
  return n == 0 && !complete ? kEndOfInput : static_cast<int>(n);
}
int ConsoleKeyWaiting() {
  if (!isatty(STDIN_FILENO)) {
#ifdef __GLIBC__
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return 1;  // buffered by formatted input
#endif
    if (std::feof(stdin)) return 1;  // the read that follows reports the end
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 ? 1 : 0;  // data, or the end of it
  }
  int fd;
  {
    std::lock_guard<std::mutex> hold(gInput.mutex);
    if (gInput.keyCount > 0 || gInput.ended) return 1;
    // Raw for a moment: a key typed without Enter is then readable.
    if (!EnterRaw()) return 0;
    fd = gInput.fd;
  }
  Pump(fd, 0);
  std::lock_guard<std::mutex> hold(gInput.mutex);
  LeaveRaw();
  return gInput.keyCount > 0 || gInput.ended ? 1 : 0;
}

namespace {

std::atomic<ControlHandler> gHandler{nullptr};
std::atomic<bool> gSignalThreadRunning{false};
sigset_t gControlSignals;

int SignalOf(int event) {
  switch (event) {
    case CONTROL_TERMINATE: return SIGTERM;
    case CONTROL_HANGUP: return SIGHUP;
    default: return SIGINT;
  }
}

int EventOf(int sig) {
  switch (sig) {
    case SIGTERM: return CONTROL_TERMINATE;
    case SIGHUP: return CONTROL_HANGUP;
    default: return CONTROL_INTERRUPT;
  }
}

// Puts the terminal back as the program found it before the process ends in
// the middle of a key wait.
void RestoreTerminal() {
  std::lock_guard<std::mutex> hold(gInput.mutex);
  if (gInput.rawUsers > 0) {
    tcsetattr(gInput.fd, TCSANOW, &gInput.saved);
    gInput.rawUsers = 0;
  }
}

[[noreturn]] void EndAsSignal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of these signals ends the process
}

void* SignalThread(void*) {
  for (;;) {
    int sig = 0;
    if (sigwait(&gControlSignals, &sig) != 0) continue;
    RestoreTerminal();
    if (ControlHandler handler = gHandler.load()) handler(EventOf(sig));
    SerialReleaseLockFiles();
    EndAsSignal(sig);
  }
}

}  // namespace

bool ConsoleSetControlHandler(ControlHandler handler) {
  gHandler.store(handler);
  if (gSignalThreadRunning.load()) return true;
  // A signal the program was started with ignored (nohup) stays ignored.
  sigemptyset(&gControlSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&gControlSignals, sig);
  }
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &gControlSignals, &previous) != 0) return false;
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&thread, &attr, SignalThread, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  gSignalThreadRunning.store(true);
  return true;
}

void ConsoleRaiseControlEvent(int event) {
  int sig = SignalOf(event);
  if (gSignalThreadRunning.load() && sigismember(&gControlSignals, sig) == 1) {
    // The signal thread runs the handler and ends the process, exactly as
    // for a signal from outside; this thread waits for that.
    kill(getpid(), sig);
    for (;;) pause();
  }
  RestoreTerminal();
  if (ControlHandler handler = gHandler.load()) handler(event);
  SerialReleaseLockFiles();
  EndAsSignal(sig);
}

}  // namespace platform
