// The standard MS/TP master (tests/link/standard_master.py) as a child
// process: it owns the pty and the wire model, takes control lines on its
// standard input and answers "stats" with one JSON line on its standard output.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace linktrial {

// The interpreter the peer runs on, or "" when there is none.
inline std::string FindPython() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(begin, end - begin) + "/python3";
    if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

inline std::string PeerScript(const std::string& sourceDir) {
  return sourceDir + "/tests/link/standard_master.py";
}

// The integer at `key` of a flat JSON object; "a.b" reads key b of the object
// at key a. Absent keys read as 0.
inline long long JsonInt(const std::string& json, const std::string& key) {
  std::string scope = json;
  std::string leaf = key;
  const size_t dot = key.find('.');
  if (dot != std::string::npos) {
    const std::string outer = "\"" + key.substr(0, dot) + "\":{";
    const size_t at = json.find(outer);
    if (at == std::string::npos) return 0;
    const size_t close = json.find('}', at);
    scope = json.substr(at + outer.size(), close - at - outer.size());
    leaf = key.substr(dot + 1);
  }
  const std::string pattern = "\"" + leaf + "\":";
  size_t at = 0;
  while ((at = scope.find(pattern, at)) != std::string::npos) {
    // A key, not a value that happens to read the same: preceded by { or ,
    if (at == 0 || scope[at - 1] == '{' || scope[at - 1] == ',') {
      return std::strtoll(scope.c_str() + at + pattern.size(), nullptr, 10);
    }
    at += pattern.size();
  }
  return 0;
}

inline double JsonNumber(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return 0.0;
  return std::strtod(json.c_str() + at + pattern.size(), nullptr);
}

// The text of the JSON value at `key` (an array or object), for messages.
inline std::string JsonRaw(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return "";
  const size_t from = at + pattern.size();
  const char open = json[from];
  const char close = open == '[' ? ']' : open == '{' ? '}' : ',';
  int depth = 0;
  for (size_t i = from; i < json.size(); ++i) {
    if (json[i] == open) ++depth;
    if (json[i] == close && --depth <= 0) return json.substr(from, i - from + 1);
  }
  return json.substr(from);
}

class StandardMaster {
 public:
  // Starts the peer with the given options; false when it did not publish
  // its pty within 5 s.
  bool Start(const std::string& python, const std::string& script,
             const std::vector<std::string>& options) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return false;
    }
    std::vector<std::string> args = {python, "-u", script};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    control_ = toChild[1];
    output_ = fromChild[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    port_ = ReadLine(5000);
    return port_.rfind("/dev/", 0) == 0;
  }

  const std::string& port() const { return port_; }

  bool Command(const std::string& line) {
    const std::string text = line + "\n";
    return control_ >= 0 && write(control_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The peer's counters now, as one JSON line ("" when it did not answer).
  std::string Stats() {
    if (!Command("stats")) return "";
    return ReadLine(3000);
  }

  // Ends the peer; its last counters are returned.
  std::string Stop() {
    std::string last;
    if (pid_ > 0) {
      if (Command("quit")) last = ReadLine(3000);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(10000);
      }
      pid_ = -1;
    }
    if (control_ >= 0) close(control_);
    if (output_ >= 0) close(output_);
    control_ = output_ = -1;
    return last;
  }

  ~StandardMaster() { Stop(); }

 private:
  std::string ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || output_ < 0) return "";
      pollfd pfd{output_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::string port_;
};

}  // namespace linktrial
