/*
 * Test-side client that starts the bussim simulator as a child process in a private temporary
 * folder, talks to it over the pty link it creates, and builds and parses bus frames. A frame is
 * 0x55 0xFF, then type, destination, source and a big-endian 16-bit length, then a CRC over those
 * five header octets. Any data follows with a 16-bit CRC, low octet first. Start must succeed
 * before Write, Read, Request or SetLine, since they all use the descriptor it opens. State has
 * the child dump its state through SIGUSR1; DeviceObject and Field pick that text apart, and
 * ReadCapture splits the capture file into timestamped records.
 */
#include "sim/bussim_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/sim_control.h"

namespace simtest {

namespace {
// Monotonic time keeps every timeout here unaffected by changes to the wall clock.
long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

// Frame and ParseFrames both apply this to the five octets from type through the low length octet,
// so the two must stay in step. It starts at 0xFF and inverts the result.
uint8_t HeaderCrc(const uint8_t* p, size_t n) {
  uint8_t crc = 0xFF;  // x^8 + x^7 + 1, reflected: 0x81 shifted right
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x81) : uint8_t(crc >> 1);
  }
  return uint8_t(~crc);
}

// Reflected polynomial 0x8408 with start 0xFFFF and a final inversion, the X.25 parameters; Frame
// sends the result low octet first.
uint16_t DataCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return uint16_t(~crc);
}

// Unlike DataCrc, the result is not inverted at the end.
uint16_t ModbusCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// For 3 data octets the frame is 8 + 3 + 2 = 13 octets; with no data there is no data CRC and the
// frame is 8 octets.
Bytes Frame(uint8_t type, uint8_t dst, uint8_t src, const Bytes& data) {
  Bytes f = {0x55, 0xFF, type, dst, src, uint8_t(data.size() >> 8), uint8_t(data.size())};
  f.push_back(HeaderCrc(f.data() + 2, 5));
  if (!data.empty()) {
    f.insert(f.end(), data.begin(), data.end());
    uint16_t crc = DataCrc(data.data(), data.size());
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
  }
  return f;
}

// On a missing sync pair, a bad header CRC or a length over 501, the scan moves one octet on to
// find the next sync. Frames whose data CRC fails are still returned, with dataCrcGood false.
std::vector<RxFrame> ParseFrames(const Bytes& s) {
  std::vector<RxFrame> frames;
  size_t i = 0;
  while (i + 8 <= s.size()) {
    if (s[i] != 0x55 || s[i + 1] != 0xFF) { ++i; continue; }
    const uint8_t* h = s.data() + i + 2;
    if (HeaderCrc(h, 5) != h[5]) { ++i; continue; }
    size_t n = size_t(h[3]) << 8 | h[4];
    if (n > 501) { ++i; continue; }
    RxFrame f;
    f.type = h[0]; f.dst = h[1]; f.src = h[2];
    if (n > 0) {
      // Stopping here rather than skipping lets a caller append later octets and parse the whole
      // buffer again.
      if (i + 8 + n + 2 > s.size()) break;
      f.data.assign(s.begin() + long(i) + 8, s.begin() + long(i + 8 + n));
      uint16_t crc = DataCrc(f.data.data(), n);
      f.dataCrcGood = s[i + 8 + n] == uint8_t(crc) && s[i + 9 + n] == uint8_t(crc >> 8);
      // Steps over 8 header octets, n data octets and the 2 CRC octets.
      i += 10 + n;
    } else {
      i += 8;
    }
    frames.push_back(f);
  }
  return frames;
}

// The environment names the folders when the test runner passes it on; the
// build records them as well.
std::string BussimPath() {
  const char* b = getenv("FLASHLOADER_BUILD_DIR");
  return std::string(b ? b : BUSSIM_TEST_BUILD_DIR) + "/sim/bussim";
}

std::string SourceDir() {
  const char* s = getenv("FLASHLOADER_SOURCE_DIR");
  return s ? s : BUSSIM_TEST_SOURCE_DIR;
}

// The child is stopped before the link is closed, and the temporary folder goes last. A failing rm
// is ignored.
BusSim::~BusSim() {
  if (pid_ > 0) Stop();
  if (fd_ >= 0) close(fd_);
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {}
  }
}

BusSim::BusSim() {
  // mkdtemp replaces the X's; if it fails, dir_ stays empty and Start refuses to run.
  char tmpl[] = "/tmp/bussim-test-XXXXXX";
  if (mkdtemp(tmpl)) dir_ = tmpl;
}

bool BusSim::Start(const std::vector<std::string>& args) {
  if (dir_.empty()) return false;
  // Link, state and capture paths all lie inside dir_, so each instance keeps its own files; the
  // caller's extra arguments go after them.
  std::vector<std::string> all = {BussimPath(), "--link", linkPath(), "--state", statePath(),
                                  "--pcap", pcapPath()};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Exit status 127 reports a failed exec to Running or Stop.
    _exit(127);
  }
  // Waits up to 200 × 10 ms = 2 s for the link to appear and gives up early if the child has
  // exited; after the wait the open is tried either way.
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (lstat(linkPath().c_str(), &st) == 0) break;
    if (!Running()) return false;
    usleep(10000);
  }
  return OpenLink();
}

bool BusSim::OpenLink() {
  // Non-blocking, so reads return at once and poll does all the waiting; O_NOCTTY keeps the pty
  // from becoming the test's controlling terminal.
  fd_ = open(linkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  termios t;
  tcgetattr(fd_, &t);
  // Raw mode stops line editing and character translation from changing frame octets.
  cfmakeraw(&t);
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  tcsetattr(fd_, TCSANOW, &t);
  return true;
}

bool BusSim::Reopen() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return OpenLink();
}

bool BusSim::Command(const std::string& line) { return testsupport::SimCommand(controlPath(), line); }

bool BusSim::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A child killed by a signal is reported as 128 plus the signal number.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

void BusSim::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Sends SIGTERM and then blocks until the child is reaped, so the exit code is always recorded.
void BusSim::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
}

bool BusSim::SetLine(int baud, bool eightN1) {
  termios t;
  if (tcgetattr(fd_, &t) != 0) return false;
  // Any rate other than 4800, 9600 or 19200 falls back to 38400.
  speed_t s = baud == 9600 ? B9600 : baud == 19200 ? B19200 : baud == 4800 ? B4800 : B38400;
  cfsetispeed(&t, s);
  cfsetospeed(&t, s);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= eightN1 ? CS8 : (CS8 | CSTOPB);  // a pty keeps no parity setting
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

void BusSim::Write(const Bytes& o) {
  size_t done = 0;
  while (done < o.size()) {
    // Writes can be short or fail on the non-blocking descriptor, so the loop retries every
    // millisecond until all octets are out.
    ssize_t n = write(fd_, o.data() + done, o.size() - done);
    if (n > 0) done += size_t(n);
    else usleep(1000);
  }
}

// Returns once totalMs has passed, or once quietMs passes with no new octet, timed from the call
// or from the last octet received.
Bytes BusSim::Read(int quietMs, int totalMs) {
  Bytes got;
  long end = NowMs() + totalMs;
  long lastOctet = NowMs();
  while (NowMs() < end && NowMs() - lastOctet < quietMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2) > 0) {
      uint8_t buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        lastOctet = NowMs();
      }
    }
  }
  return got;
}

Bytes BusSim::ReadReply(int quietMs, int totalMs, double* lastMs) {
  Bytes got;
  timespec a;
  clock_gettime(CLOCK_MONOTONIC, &a);
  auto since = [&a]() {
    timespec b;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  };
  double last = 0;
  // Quiet is counted only while this reader runs: when the machine stalls,
  // bussim stalls with it, and the pause is not a quiet line.
  double quietFrom = 0;
  double previous = 0;
  for (;;) {
    const double now = since();
    // A gap of over 10 ms between passes is taken as a stall, so the quiet timer restarts instead
    // of counting the pause.
    if (now - previous > 10) quietFrom = now;
    previous = now;
    // Quiet ends the read only after something has arrived; before that only totalMs does. lastMs
    // gets the time of the last octet since the call, or 0 if none came.
    if (now >= totalMs || (!got.empty() && now - quietFrom >= quietMs)) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2) > 0) {
      uint8_t buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        last = since();
        quietFrom = last;
      }
    }
  }
  if (lastMs) *lastMs = last;
  return got;
}

std::optional<RxFrame> BusSim::Request(uint8_t dst, const Bytes& data, int timeoutMs, uint8_t type,
                                       uint8_t src) {
  Bytes stale = Read(0, 0);
  (void)stale;
  Write(Frame(type, dst, src, data));
  Bytes got;
  long end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2) > 0) {
      uint8_t buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      // The whole buffer is parsed again after every read, and the first frame of type 5 or 6
      // addressed back to src is the answer.
      for (const RxFrame& f : ParseFrames(got))
        if ((f.type == 6 || f.type == 5) && f.dst == src) return f;
    }
  }
  return std::nullopt;
}

// The quiet limit is set past the total, so the read always runs the full ms.
std::vector<RxFrame> BusSim::Listen(int ms) { return ParseFrames(Read(ms + 1, ms)); }

std::vector<RxFrame> BusSim::ListenUntil(const std::function<bool(const std::vector<RxFrame>&)>& enough,
                                         int ms) {
  Bytes got;
  std::vector<RxFrame> frames;
  long end = NowMs() + ms;
  while (NowMs() < end) {
    // Short reads let the predicate see every frame parsed so far soon after it arrives; on
    // timeout, the last parse is returned.
    Bytes more = Read(2, 5);
    if (more.empty()) continue;
    got.insert(got.end(), more.begin(), more.end());
    frames = ParseFrames(got);
    if (enough(frames)) break;
  }
  return frames;
}

std::string BusSim::State() {
  // The old file is removed first, so only a dump written after this signal is read. The wait runs
  // up to 1000 × 5 ms = 5 s, and an empty string comes back if nothing appears.
  unlink(statePath().c_str());
  Signal(SIGUSR1);
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(statePath());
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (!ss.str().empty()) return ss.str();
    }
    usleep(5000);
  }
  return std::string();
}

std::string DeviceObject(const std::string& state, size_t index) {
  size_t at = 0;
  for (size_t i = 0; i <= index; ++i) {
    // Each search after the first starts one octet past the previous match, so index 1 finds the
    // second object.
    at = state.find("{\"address\"", at + (i ? 1 : 0));
    if (at == std::string::npos) return std::string();
  }
  // The object is taken to end at the first "}}" after its start.
  size_t end = state.find("}}", at);
  return state.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

std::string Field(const std::string& o, const std::string& name) {
  // The key must be followed by a colon and exactly one space. String values come back with their
  // quotes; other values run to the next comma, brace or newline.
  std::string key = "\"" + name + "\": ";
  size_t at = o.find(key);
  if (at == std::string::npos) return "<missing>";
  at += key.size();
  size_t end = at;
  if (o[at] == '"') {
    end = o.find('"', at + 1) + 1;
  } else {
    while (end < o.size() && o[end] != ',' && o[end] != '}' && o[end] != '\n') ++end;
  }
  return o.substr(at, end - at);
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

std::vector<CapturedFrame> ReadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes cap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, cap.data() + at, 4);
    return int64_t(v);
  };
  std::vector<CapturedFrame> frames;
  // Skips a 24-octet file header; each record has a 16-octet header of seconds, microseconds and
  // captured length, read in host byte order. A cut-off record ends the list.
  for (size_t at = 24; at + 16 <= cap.size();) {
    size_t n = size_t(u32(at + 8));
    if (at + 16 + n > cap.size()) break;
    // Timestamps are combined into microseconds: seconds × 1000000 plus the microsecond field.
    frames.push_back({u32(at) * 1000000 + u32(at + 4),
                      Bytes(cap.begin() + long(at + 16), cap.begin() + long(at + 16 + n))});
    at += 16 + n;
  }
  return frames;
}

std::string WriteFile(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

}  // namespace simtest
