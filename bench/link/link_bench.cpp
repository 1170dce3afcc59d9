// Link figures on ptys: CPU share of idle and busy links, octets per second
// through the reader/link hand-off, how punctually the link thread wakes,
// the send gap after replies, and the master node's times as a peer on the
// line sees them (the token made alone, poll gaps, the token's retry, the
// wait for a reply that does not come, the jam's pace). Usage: bench_link
// [seconds] [gap|idle|timing] [exchanges]. The last line holds the bars.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_internal.h"
#include "link/peer_frames.h"
#include "link/tarbus_link.h"
#include "platform/clock.h"

namespace {

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[128];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
      std::perror("openpty");
      std::exit(2);
    }
    path = name;
  }
  ~Pty() {
    close(master);
    close(slave);
  }
};

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() { return platform::MonotonicUs() / 1e6; }

// Reads and drops what the links send, rarely, so it costs next to nothing.
std::atomic<bool> g_drain{false};
void Drain(std::vector<int> fds) {
  uint8_t buffer[4096];
  while (g_drain.load()) {
    for (int fd : fds)
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

uint8_t IdleToken(const char*) { return 0; }
unsigned char IgnoreUpcall(const char*, const unsigned char*, unsigned char, unsigned short,
                           unsigned char) {
  return 0;
}

LinkConfig Config(const char* port, int station, TokenObtainedDelegate token, UpcallDelegate up) {
  LinkConfig c{};
  c.portName = port;
  c.baudRate = 38400;
  c.maxMaster = 15;
  c.maxInfoFrames = 3;
  c.stationAddress = station;
  c.tokenObtained = token;
  c.upcall = up;
  return c;
}

double IdleShare(int links, double seconds) {
  std::vector<Pty*> ptys;
  std::vector<int> fds;
  for (int i = 0; i < links; ++i) {
    ptys.push_back(new Pty);
    fcntl(ptys.back()->master, F_SETFL, O_NONBLOCK);
    fds.push_back(ptys.back()->master);
    LinkConfig c = Config(ptys.back()->path.c_str(), i, IdleToken, IgnoreUpcall);
    if (TarbusLink_Init(&c) != 0) std::fprintf(stderr, "Init failed\n");
  }
  g_drain.store(true);
  std::thread drain(Drain, fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first polls
  double c0 = CpuSeconds(RUSAGE_SELF), w0 = WallSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double share = (CpuSeconds(RUSAGE_SELF) - c0) / (WallSeconds() - w0);
  g_drain.store(false);
  drain.join();
  for (Pty* p : ptys) {
    TarbusLink_UnInit(p->path.c_str());
    delete p;
  }
  return share;
}

// The busy case: a device on the other side answers every request at once.
std::string g_busyPort;
std::atomic<long> g_replies{0};
uint8_t BusyToken(const char* port) {
  static const uint8_t request[] = {0x01, 0x03, 0x01, 0x05, 0x02, 0x00};
  TarbusLink_SendFrame(port, 9, request, sizeof request, 1);
  return 1;
}
unsigned char CountReply(const char*, const unsigned char*, unsigned char, unsigned short,
                         unsigned char code) {
  if (code == UPCALL_DATA) g_replies.fetch_add(1);
  return 0;
}

uint8_t Crc8(uint8_t crc, uint8_t o) {
  crc ^= o;
  for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x81) : crc >> 1;
  return crc;
}
uint16_t Crc16(uint16_t crc, uint8_t o) {
  crc ^= o;
  for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  return crc;
}
std::vector<uint8_t> Reply() {
  std::vector<uint8_t> data = {0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x2A};
  std::vector<uint8_t> f = {0x55, 0xFF, 6, 0, 9, 0, static_cast<uint8_t>(data.size())};
  uint8_t h = 0xFF;
  for (int i = 2; i < 7; ++i) h = Crc8(h, f[i]);
  f.push_back(static_cast<uint8_t>(~h));
  uint16_t d = 0xFFFF;
  for (uint8_t o : data) {
    f.push_back(o);
    d = Crc16(d, o);
  }
  d = static_cast<uint16_t>(~d);
  f.push_back(d & 0xFF);
  f.push_back(d >> 8);
  return f;
}

std::atomic<bool> g_device{false};
std::atomic<double> g_deviceCpu{0};
// The gaps the device sees from the last octet of its reply to the first
// octet of the link's next frame, in microseconds; kept by the device thread.
std::vector<uint64_t> g_gaps;
std::atomic<long> g_gapCount{0};
void Device(int fd) {
  const std::vector<uint8_t> reply = Reply();
  std::vector<uint8_t> rx;
  uint64_t lastReplyOctetUs = 0;
  double c0 = CpuSeconds(RUSAGE_THREAD);
  while (g_device.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (lastReplyOctetUs != 0) {
      // Read after it arrived: never shorter than the gap on the line.
      if (g_gaps.size() < g_gaps.capacity()) {
        g_gaps.push_back(platform::MonotonicUs() - lastReplyOctetUs);
        g_gapCount.fetch_add(1);
      }
      lastReplyOctetUs = 0;
    }
    rx.insert(rx.end(), buffer, buffer + n);
    // Answer each complete request to station 9 (type 5, 6 data octets).
    for (;;) {
      auto it = std::search(rx.begin(), rx.end(), reply.begin(), reply.begin() + 2);
      if (it == rx.end() || rx.end() - it < 8) break;
      size_t length = static_cast<size_t>(it[5]) * 256 + it[6];
      size_t total = length == 0 ? 8 : length + 10;
      if (static_cast<size_t>(rx.end() - it) < total) break;
      if (it[2] == 5 && it[3] == 9) {
        std::vector<uint8_t> r = reply;
        r[3] = it[4];
        uint8_t h = 0xFF;
        for (int i = 2; i < 7; ++i) h = Crc8(h, r[i]);
        r[7] = static_cast<uint8_t>(~h);
        if (write(fd, r.data(), r.size() - 1) < 0) break;
        // The last octet on its own, timed from before it can be read.
        lastReplyOctetUs = platform::MonotonicUs();
        if (write(fd, &r.back(), 1) < 0) break;
      }
      rx.erase(rx.begin(), it + static_cast<long>(total));
    }
  }
  g_deviceCpu.store(CpuSeconds(RUSAGE_THREAD) - c0);
}

void BusyShare(double seconds, double* share, double* rate) {
  Pty pty;
  g_busyPort = pty.path;
  g_device.store(true);
  std::thread device(Device, pty.master);
  LinkConfig c = Config(pty.path.c_str(), 1, BusyToken, CountReply);
  TarbusLink_Init(&c);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // sole master by then
  long r0 = g_replies.load();
  double c0 = CpuSeconds(RUSAGE_SELF), w0 = WallSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double c1 = CpuSeconds(RUSAGE_SELF), w1 = WallSeconds();
  long r1 = g_replies.load();
  TarbusLink_UnInit(pty.path.c_str());
  g_device.store(false);
  device.join();
  // The device thread's own work is not the link's: take it out, pro rata.
  double deviceCpu = g_deviceCpu.load() * (w1 - w0) / (w1 - w0 + 1.5);
  *share = (c1 - c0 - deviceCpu) / (w1 - w0);
  *rate = (r1 - r0) / (w1 - w0);
}

// The send gap after replies, over `exchanges` request and reply exchanges
// with a device that answers at once.
struct GapFigures {
  size_t exchanges = 0;
  double minMs = 0;
  long under = 0;
};

GapFigures SendGap(long exchanges) {
  Pty pty;
  g_gaps.clear();
  g_gaps.reserve(static_cast<size_t>(exchanges));
  g_gapCount.store(0);
  g_device.store(true);
  std::thread device(Device, pty.master);
  LinkConfig c = Config(pty.path.c_str(), 1, BusyToken, CountReply);
  TarbusLink_Init(&c);
  double w0 = WallSeconds();
  while (g_gapCount.load() < exchanges && WallSeconds() - w0 < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TarbusLink_UnInit(pty.path.c_str());
  g_device.store(false);
  device.join();
  std::vector<uint64_t> gaps = g_gaps;
  std::sort(gaps.begin(), gaps.end());
  long under = 0;
  for (uint64_t g : gaps) under += g < 3000 ? 1 : 0;
  std::printf("send gap after a reply on a pty, %zu exchanges: min %.3f ms, median %.3f ms, "
              "under 3 ms: %ld (bar 0)\n",
              gaps.size(), gaps.empty() ? 0 : gaps.front() / 1000.0,
              gaps.empty() ? 0 : gaps[gaps.size() / 2] / 1000.0, under);
  return GapFigures{gaps.size(), gaps.empty() ? 0 : gaps.front() / 1000.0, under};
}

std::atomic<long> g_octets{0};
unsigned char CountOctet(const char*, const unsigned char*, unsigned char, unsigned short length,
                         unsigned char) {
  if (length == 1) g_octets.fetch_add(1);
  return 0;
}

double HandOffRate(long total) {
  Pty pty;
  LinkConfig c = Config(pty.path.c_str(), 1, IdleToken, CountOctet);
  TarbusLink_Init(&c);
  TarbusLink_DisableMasterServices(pty.path.c_str(), 1);
  TarbusLink_EnableImmediateUpcall(pty.path.c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_octets.store(0);
  std::vector<uint8_t> chunk(1024);
  // No 0x55 in it, so no frame can form and every octet is one up-call.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31) == 0x55 ? 0x54 : static_cast<uint8_t>(i * 31);
  double w0 = WallSeconds();
  std::thread writer([&] {
    long sent = 0;
    while (sent < total) {
      ssize_t n = write(pty.master, chunk.data(), chunk.size());
      if (n > 0) sent += n;
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (g_octets.load() < total && WallSeconds() - w0 < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double elapsed = WallSeconds() - w0;
  writer.join();
  long got = g_octets.load();
  TarbusLink_UnInit(pty.path.c_str());
  if (got != total) std::printf("  (hand-off delivered %ld of %ld octets)\n", got, total);
  return got / elapsed;
}

// How late the link threads wake after their deadlines.
std::vector<uint64_t> g_late;
std::atomic<bool> g_recordWakes{false};
std::mutex g_lateMutex;
void RecordWake(uint64_t lateUs) {
  if (!g_recordWakes.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(g_lateMutex);
  if (g_late.size() < g_late.capacity()) g_late.push_back(lateUs);
}

void WakeErrors(double seconds) {
  Pty pty;
  g_late.reserve(200000);
  tarbus::g_linkWakeHook.store(RecordWake);
  LinkConfig c = Config(pty.path.c_str(), 1, IdleToken, IgnoreUpcall);
  fcntl(pty.master, F_SETFL, O_NONBLOCK);
  g_drain.store(true);
  std::thread drain(Drain, std::vector<int>{pty.master});
  TarbusLink_Init(&c);
  g_recordWakes.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_recordWakes.store(false);
  TarbusLink_UnInit(pty.path.c_str());
  g_drain.store(false);
  drain.join();
  tarbus::g_linkWakeHook.store(nullptr);
  std::vector<uint64_t> late;
  {
    std::lock_guard<std::mutex> hold(g_lateMutex);
    late = g_late;
  }
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    return late.empty() ? 0.0 : static_cast<double>(late[static_cast<size_t>(q * (late.size() - 1))]);
  };
  std::printf("link thread wake-ups after their deadlines, %zu of them: median %.0f us late, "
              "p99 %.0f us, max %.0f us (bar p99 < 1000 us)\n",
              late.size(), at(0.5), at(0.99), at(1.0));
}

// ---- the master node's times, as a peer on the line sees them -------------

// The peer's side of a pty: frames stamped with the arrival of their octets,
// in microseconds on the monotonic clock. It reads at once and answers from
// onFrame.
struct TimedPeer {
  Pty pty;
  std::vector<uint8_t> rx;
  std::vector<long> us;
  void Send(const std::vector<uint8_t>& octets) {
    if (write(pty.master, octets.data(), octets.size()) < 0) std::perror("peer write");
  }
  void Collect(double ms, const std::function<void(const peer::ParsedFrame&)>& onFrame = {}) {
    const uint64_t end = platform::MonotonicUs() + static_cast<uint64_t>(ms * 1000);
    size_t seen = Frames().size();
    while (platform::MonotonicUs() < end) {
      pollfd p{pty.master, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = read(pty.master, buffer, sizeof buffer);
      const long now = static_cast<long>(platform::MonotonicUs());
      for (ssize_t i = 0; i < n; ++i) {
        rx.push_back(buffer[i]);
        us.push_back(now);
      }
      std::vector<peer::ParsedFrame> frames = Frames();
      for (; seen < frames.size(); ++seen)
        if (onFrame) onFrame(frames[seen]);
    }
  }
  // lastOctetMs and firstOctetMs hold microseconds here.
  std::vector<peer::ParsedFrame> Frames() const { return peer::ParseFrames(rx, us); }
};

struct Spread {
  std::vector<double> ms;
  void Add(double v) { ms.push_back(v); }
  std::string Text() {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    char text[96];
    std::snprintf(text, sizeof text, "min %.1f median %.1f max %.1f ms (%zu)", ms.front(), ms[ms.size() / 2],
                  ms.back(), ms.size());
    return text;
  }
};

std::atomic<int> g_timingCalls{0};
std::atomic<int> g_noReplyUpcalls{0};
std::atomic<uint64_t> g_noReplyUs{0};
uint8_t RequestOnFirstToken(const char* port) {
  if (g_timingCalls.fetch_add(1) > 0) return 0;
  static const uint8_t request[] = {0x01, 0x02};
  TarbusLink_SendFrame(port, 9, request, sizeof request, 1);
  return 1;
}
unsigned char NoteNoReply(const char*, const unsigned char*, unsigned char, unsigned short, unsigned char code) {
  if (code == UPCALL_NO_REPLY && g_noReplyUpcalls.fetch_add(1) == 0) g_noReplyUs.store(platform::MonotonicUs());
  return 0;
}

struct TimingFigures {
  Spread firstToken, pollGap, tokenRetry, replyWait, noReplyUpcall;
  double jamPerSecond = 0;
};

void MasterTiming(int runs, TimingFigures* out) {
  for (int run = 0; run < runs; ++run) {
    // Alone on the line, station 4 of 0..7: its token after 500 + 10 x 4 ms
    // of silence, polls of 5, 6, 7, 0, ... one usage time-out apart.
    {
      TimedPeer p;
      LinkConfig c = Config(p.pty.path.c_str(), 4, IdleToken, IgnoreUpcall);
      c.maxMaster = 7;
      const uint64_t t0 = platform::MonotonicUs();
      TarbusLink_Init(&c);
      p.Collect(1100);
      TarbusLink_UnInit(p.pty.path.c_str());
      std::vector<peer::ParsedFrame> f = p.Frames();
      if (!f.empty()) out->firstToken.Add((f[0].lastOctetMs - static_cast<long>(t0)) / 1000.0);
      for (size_t i = 1; i < f.size() && i < 7; ++i)
        if (f[i].type == 1 && f[i - 1].type == 1) out->pollGap.Add((f[i].lastOctetMs - f[i - 1].lastOctetMs) / 1000.0);
    }
    // The peer answers the poll for 5 and leaves the token unused: the
    // token, its one retry, the next poll.
    {
      TimedPeer p;
      LinkConfig c = Config(p.pty.path.c_str(), 4, IdleToken, IgnoreUpcall);
      TarbusLink_Init(&c);
      bool answered = false;
      p.Collect(900, [&](const peer::ParsedFrame& f) {
        if (!answered && f.type == 1 && f.destination == 5) {
          p.Send(peer::Frame(2, 4, 5));
          answered = true;
        }
      });
      TarbusLink_UnInit(p.pty.path.c_str());
      std::vector<peer::ParsedFrame> f = p.Frames();
      for (size_t i = 1; i + 1 < f.size(); ++i) {
        if (f[i].type == 0 && f[i].destination == 5 && f[i - 1].type == 1) {
          if (f[i + 1].type == 0) out->tokenRetry.Add((f[i + 1].lastOctetMs - f[i].lastOctetMs) / 1000.0);
          if (i + 2 < f.size()) out->tokenRetry.Add((f[i + 2].lastOctetMs - f[i + 1].lastOctetMs) / 1000.0);
          break;
        }
      }
    }
    // A request to 9 that nobody answers, resent twice: from the last octet
    // of one request to that of the next, and from the last to the up-call.
    {
      TimedPeer p;
      g_timingCalls.store(0);
      g_noReplyUpcalls.store(0);
      LinkConfig c = Config(p.pty.path.c_str(), 4, RequestOnFirstToken, NoteNoReply);
      TarbusLink_Init(&c);
      TarbusLink_SetMaxRequestResend(p.pty.path.c_str(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the link's start-up discard
      p.Send(peer::Frame(0, 4, 5));
      p.Collect(1200);
      TarbusLink_UnInit(p.pty.path.c_str());
      std::vector<long> requests;
      for (const auto& f : p.Frames())
        if (f.type == 5) requests.push_back(f.lastOctetMs);
      for (size_t i = 1; i < requests.size(); ++i) out->replyWait.Add((requests[i] - requests[i - 1]) / 1000.0);
      if (!requests.empty() && g_noReplyUpcalls.load() > 0)
        out->noReplyUpcall.Add((static_cast<long>(g_noReplyUs.load()) - requests.back()) / 1000.0);
    }
  }
  // The jam: one 0xFF every 10 ms.
  TimedPeer p;
  LinkConfig c = Config(p.pty.path.c_str(), 4, IdleToken, IgnoreUpcall);
  TarbusLink_Init(&c);
  TarbusLink_DisableMasterServices(p.pty.path.c_str(), 1);
  TarbusLink_PacketJam(p.pty.path.c_str());
  p.Collect(100);
  const size_t before = p.rx.size();
  const uint64_t t0 = platform::MonotonicUs();
  p.Collect(2000);
  out->jamPerSecond = (p.rx.size() - before) / ((platform::MonotonicUs() - t0) / 1e6);
  TarbusLink_UnInit(p.pty.path.c_str());
  std::printf("master node on a pty, %d runs: first token (poll) after start %s (bar 540..560); "
              "poll gap alone %s (bar 46..70); token retry and next poll %s (bar 46..75); "
              "request to request without a reply %s (bar 245..290); last request to the no-reply "
              "up-call %s (bar 245..290); jam %.1f octets/s (bar 100)\n",
              runs, out->firstToken.Text().c_str(), out->pollGap.Text().c_str(), out->tokenRetry.Text().c_str(),
              out->replyWait.Text().c_str(), out->noReplyUpcall.Text().c_str(), out->jamPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const char* only = argc > 2 ? argv[2] : "";
  if (std::strcmp(only, "gap") == 0) {
    SendGap(argc > 3 ? std::atol(argv[3]) : 10000);
    return 0;
  }
  if (std::strcmp(only, "timing") == 0) {
    TimingFigures t;
    MasterTiming(argc > 3 ? std::atoi(argv[3]) : 5, &t);
    return 0;
  }
  if (std::strcmp(only, "idle") == 0) {
    std::printf("one idle link: %.2f %% of a core\n", 100 * IdleShare(1, seconds));
    return 0;
  }
  const long exchanges = argc > 3 ? std::atol(argv[3]) : 10000;
  std::printf("link benchmark, %.1f s per figure, %ld exchanges for the gap\n", seconds, exchanges);
  const double idleOne = 100 * IdleShare(1, seconds);
  std::printf("one idle link (sole master, polling): %.2f %% of a core (bar < 1 %%)\n", idleOne);
  const double idleEight = 100 * IdleShare(8, seconds);
  std::printf("eight idle links: %.2f %% of a core (bar < 3 %%)\n", idleEight);
  double share = 0, rate = 0;
  BusyShare(seconds, &share, &rate);
  std::printf("one link, requests and replies back to back: %.2f %% of a core (bar < 5 %%), "
              "%.0f exchanges/s\n",
              100 * share, rate);
  std::printf("hand-off on a pty: %.0f octets/s\n", HandOffRate(1024 * 196));
  WakeErrors(seconds);
  const GapFigures gap = SendGap(exchanges);
  TimingFigures t;
  MasterTiming(5, &t);
  std::printf("link bars: one idle link %.2f %% (< 1 %%), eight idle links %.2f %% (< 3 %%), "
              "send gap min %.3f ms, %ld of %zu under 3 ms (0); first token %s (540..560), "
              "poll gap %s (46..70), reply wait %s (245..290), no-reply up-call %s (245..290)\n",
              idleOne, idleEight, gap.minMs, gap.under, gap.exchanges, t.firstToken.Text().c_str(),
              t.pollGap.Text().c_str(), t.replyWait.Text().c_str(), t.noReplyUpcall.Text().c_str());
  return 0;
}
