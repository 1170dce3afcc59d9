// bussim's control pipe (--control) as the tests and benchmarks use it: a
// command line written to the pipe, and the wait for the line to move to a
// new terminal.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

// The path a link names now, or empty.
inline std::string LinkTarget(const std::string& link) {
  char target[512];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// Writes one command ("move", "fault 17:restore-deaf", "mend all") to the
// pipe; true once it is in the pipe. A state that bussim writes on SIGUSR1
// after this returns shows the command carried out (or refused).
inline bool SimCommand(const std::string& pipe, const std::string& line) {
  // The pipe opens for writing once bussim holds it for reading.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string text = line + "\n";
  const bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return whole;
}

// Waits until the link names another terminal than `before` (after "move"
// or SIGUSR2). bussim hangs up the old terminal before it points the link,
// so the move is whole once the link has changed. The new terminal, or
// empty when the link has not changed within `ms`.
inline std::string WaitForNewTerminal(const std::string& link, const std::string& before, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const std::string now = LinkTarget(link);
    if (!now.empty() && now != before) return now;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
