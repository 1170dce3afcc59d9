/*
 * Runs a program under a pseudo-terminal and keeps two views of what it writes: the raw bytes in
 * output_ and a character grid in screen_ kept by a small cursor model. Start resets all state,
 * forks with forkpty and leaves the master side non-blocking. Every wait (Type, WaitFor,
 * WaitQuiet, WaitExit) reads through Pump, which feeds each byte to Track before appending it to
 * output_. Track parses CR, LF, BS, ESC 7/8 and CSI sequences and fills the grid through Put and
 * LineFeed, answering ESC[6n on the master as it reads. Whichever wait first reaps the child sets
 * exited_ and status_; otherwise the destructor kills and reaps it.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// Monotonic milliseconds, so deadlines are not moved by changes to the wall clock; only
// differences between calls are used.
long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

// With FLASHLOADER_BUILD_DIR unset the path is "./app/flashloader", relative to the test's working
// directory.
std::string FlashloaderPath() {
  const char* dir = std::getenv("FLASHLOADER_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/app/flashloader";
}

std::string ShortPausesFlashloaderPath() { return FlashloaderPath() + "_short_pauses"; }

// A status of -1 (no wait done, or WaitExit timed out) gives -1 and 0 without being decoded by the
// wait macros.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int TermSignal(int status) { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// Only a started child that no wait has reaped yet is killed, and it is reaped so that no zombie
// stays behind.
Terminal::~Terminal() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool Terminal::Start(const std::vector<std::string>& argv, const TerminalOptions& options) {
  // A terminal used before starts afresh: the last program gone, nothing of
  // its output or screen kept.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  master_ = -1;
  pid_ = -1;
  status_ = -1;
  exited_ = false;
  output_.clear();
  row_ = column_ = savedRow_ = savedColumn_ = 0;
  wrapPending_ = false;
  escape_.clear();
  rows_ = options.rows;
  columns_ = options.columns;
  answerCursor_ = options.answerCursorQueries;
  screen_.assign(static_cast<size_t>(rows_), std::string(static_cast<size_t>(columns_), ' '));
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  // Build everything the child needs before forking: after fork it only
  // calls async-signal-safe functions and exec.
  std::vector<char*> args;
  // The pointers point into argv's strings, which must stay alive until execve; const_cast is
  // needed only because execve takes char*.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool drop = false;
    // A key named in unsetEnv or setEnv is dropped here, so a setEnv value replaces the inherited
    // one instead of standing beside it.
    for (const std::string& u : options.unsetEnv) drop = drop || u == key;
    for (const auto& s : options.setEnv) drop = drop || s.first == key;
    if (!drop) envText.push_back(entry);
  }
  for (const auto& s : options.setEnv) envText.push_back(s.first + "=" + s.second);
  envText.push_back("TERM=vt100");
  std::vector<char*> env;
  // The pointers go into envText's strings, so nothing may be added to envText after this loop.
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string path = argv.empty() ? std::string() : argv[0];
  // A bare name is tried in each PATH folder in turn, e.g. "sh" with PATH
  // "/usr/local/bin:/usr/bin" tries "/usr/local/bin/sh" and then "/usr/bin/sh"; the first
  // executable wins. If none is found, path stays bare, execve fails and the child exits 127.
  if (path.find('/') == std::string::npos) {
    // execvpe would do the search, but environ of the child is our list.
    const char* pathVar = std::getenv("PATH");
    std::string dirs = pathVar ? pathVar : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + path;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      start = end + 1;
    }
  }

  // Opened before the fork, so the child only has to dup2 and close it.
  int devNull = options.stdinFromDevNull ? open("/dev/null", O_RDONLY) : -1;
  // forkpty stores the master descriptor in master_ and gives the child the slave side as its
  // standard input, output and error, sized rows by columns.
  pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) {
    if (devNull >= 0) close(devNull);
    return false;
  }
  if (pid == 0) {
    // Output exactly as the program writes it: no LF to CR LF translation.
    termios mode;
    // Clearing ONLCR on the slave keeps LF as LF, so Output() holds exactly the bytes written.
    if (tcgetattr(1, &mode) == 0) {
      mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
      tcsetattr(1, TCSANOW, &mode);
    }
    // 126 for a folder that cannot be entered and 127 for a failed exec, so ExitCode tells the two
    // apart.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (devNull >= 0) {
      dup2(devNull, 0);
      close(devNull);
    }
    execve(path.c_str(), args.data(), env.data());
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  pid_ = pid;
  // Non-blocking, so Pump's read loop ends with EAGAIN once the master is drained instead of
  // blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

// When the terminal's input buffer is full, write fails and Pump drains the program's output so
// the program can go on reading keys. Keys still unwritten after 2 seconds are dropped without
// notice.
void Terminal::Type(const std::string& keys) {
  size_t done = 0;
  long end = NowMs() + 2000;
  while (done < keys.size() && NowMs() < end) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      Pump(5);
    }
  }
}

std::vector<std::string> Terminal::Screen() const {
  std::vector<std::string> rows;
  // For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the row becomes
  // empty.
  for (const std::string& r : screen_) rows.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
  return rows;
}

// On the last row the top line is dropped and a blank one added, so row_ stays on the last row;
// the empty check covers a screen of zero rows.
void Terminal::LineFeed() {
  if (row_ < rows_ - 1) {
    ++row_;
  } else if (!screen_.empty()) {  // at the bottom the screen scrolls
    screen_.erase(screen_.begin());
    screen_.push_back(std::string(static_cast<size_t>(columns_), ' '));
  }
}

// The wrap is deferred: a character written at the last column sets wrapPending_, and only the
// next printable one moves to column 0 of the next line. With 80 columns the 80th character lands
// at column 79, and the 81st goes to the next row's column 0. CR, LF, BS and cursor moves cancel
// the pending wrap, so a full line followed by "\r\n" leaves no blank line.
void Terminal::Put(char c) {
  if (wrapPending_) {
    wrapPending_ = false;
    column_ = 0;
    LineFeed();
  }
  if (row_ < static_cast<int>(screen_.size()) && column_ < columns_)
    screen_[static_cast<size_t>(row_)][static_cast<size_t>(column_)] = c;
  if (column_ == columns_ - 1) {
    wrapPending_ = true;
  } else {
    ++column_;
  }
}

void Terminal::Track(char c) {
  // A non-empty escape_ means a sequence is in progress; its second byte decides between save (7),
  // restore (8), a CSI ('[') or anything else, which is dropped.
  if (!escape_.empty()) {
    escape_ += c;
    if (escape_.size() == 2) {
      if (c == '7') {  // save the cursor
        savedRow_ = row_;
        savedColumn_ = column_;
        escape_.clear();
      } else if (c == '8') {  // restore it
        row_ = savedRow_;
        column_ = savedColumn_;
        wrapPending_ = false;
        escape_.clear();
      } else if (c != '[') {
        escape_.clear();  // another escape: ignore it
      }
      return;
    }
    // A CSI ends on a byte from 0x40 to 0x7E; up to two numbers are read from the bytes between
    // "ESC[" and it. For "ESC[12;40H", a is 12 and b is 40, giving row 11 and column 39; a missing
    // or zero number counts as 1. Bytes other than digits and ';', such as '?', are skipped.
    if (c >= 0x40 && c <= 0x7E) {  // final byte
      std::string params = escape_.substr(2, escape_.size() - 3);
      escape_.clear();
      int a = 0, b = 0;
      bool second = false;
      for (char p : params) {
        if (p == ';') second = true;
        else if (p >= '0' && p <= '9') (second ? b : a) = (second ? b : a) * 10 + (p - '0');
      }
      int n = a > 0 ? a : 1;
      // A cursor report does not move the cursor, so it keeps a pending wrap.
      if (c != 'n') wrapPending_ = false;
      switch (c) {
        case 'n':
          // The reply is 1-based: with the cursor at row 0, column 5, it is "ESC[1;6R". It is
          // written on the master while the output is being read, so the program gets it as input.
          if (a == 6 && answerCursor_) {
            char report[32];
            int len = std::snprintf(report, sizeof report, "\033[%d;%dR", row_ + 1, column_ + 1);
            ssize_t ignored = write(master_, report, static_cast<size_t>(len));
            (void)ignored;
          }
          break;
        case 'H':
        case 'f':
          row_ = (a > 0 ? a : 1) - 1;
          column_ = (b > 0 ? b : 1) - 1;
          break;
        case 'A': row_ -= n; break;
        case 'B': row_ += n; break;
        case 'C': column_ += n; break;
        case 'D': column_ -= n; break;
        case 'G': column_ = n - 1; break;
        case 'K':
          if (row_ >= 0 && row_ < static_cast<int>(screen_.size())) {
            std::string& line = screen_[static_cast<size_t>(row_)];
            // 0 erases from the cursor to the end of the line, 1 from the start through the
            // cursor, 2 the whole line.
            size_t from = a == 0 ? static_cast<size_t>(column_) : 0;
            size_t to = a == 1 ? static_cast<size_t>(column_) + 1 : line.size();
            for (size_t i = from; i < to && i < line.size(); ++i) line[i] = ' ';
          }
          break;
        default: break;
      }
      // Clamped after every CSI, so a move past an edge stops at that edge.
      if (row_ < 0) row_ = 0;
      if (row_ >= rows_) row_ = rows_ - 1;
      if (column_ < 0) column_ = 0;
      if (column_ >= columns_) column_ = columns_ - 1;
    }
    return;
  }
  switch (c) {
    case '\033': escape_.clear(); escape_.push_back('\033'); break;
    case '\r': column_ = 0; wrapPending_ = false; break;
    case '\n': LineFeed(); wrapPending_ = false; break;
    case '\b':
      if (column_ > 0) --column_;
      wrapPending_ = false;
      break;
    default:
      // Other control bytes, such as tab and BEL, are dropped without moving the cursor.
      if (static_cast<unsigned char>(c) >= 0x20) Put(c);
  }
}

void Terminal::Pump(int waitMs) {
  pollfd p{master_, POLLIN, 0};
  // Nothing is read when no bytes arrive within waitMs; once they do, the loop drains the master
  // without waiting further.
  if (poll(&p, 1, waitMs) <= 0) return;
  for (;;) {
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN, or EIO once the program and its terminal are gone
    for (ssize_t i = 0; i < n; ++i) Track(buffer[i]);
    output_.append(buffer, static_cast<size_t>(n));
  }
}

bool Terminal::WaitFor(const std::string& text, int timeoutMs) {
  long end = NowMs() + timeoutMs;
  for (;;) {
    // Checked before pumping, so text already seen, even long before this call, returns true at
    // once.
    if (output_.find(text) != std::string::npos) return true;
    long left = end - NowMs();
    if (left <= 0) return false;
    // Pumped in slices of at most 20 ms, so the program's exit is noticed soon after it happens.
    Pump(static_cast<int>(left < 20 ? left : 20));
    // The reap fills status_, so a later WaitExit returns it at once; a final non-blocking pump
    // picks up the program's last bytes.
    if (exited_ || (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)) {
      exited_ = true;
      Pump(0);
      return output_.find(text) != std::string::npos;
    }
  }
}

// Returns once a whole quietMs passes without new bytes; when output keeps flowing it returns at
// timeoutMs without any sign of it.
void Terminal::WaitQuiet(int quietMs, int timeoutMs) {
  long end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    size_t before = output_.size();
    Pump(quietMs);
    if (output_.size() == before) return;
  }
}

int Terminal::WaitExit(int timeoutMs) {
  long end = NowMs() + timeoutMs;
  while (!exited_) {
    Pump(10);
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    // On time-out the program is left running; the destructor or the next Start kills it.
    if (NowMs() >= end) return -1;
  }
  // Collects output still in the terminal after the program ended.
  Pump(0);
  return status_;
}

}  // namespace testsupport
