// Our link as one of two masters on a line with the standard master peer:
// its delegates send long requests to the peer on demand, keep count of the
// outcomes, and echo the peer's own requests back to it.
#pragma once
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "link/tarbus_link.h"

namespace linktrial {

constexpr unsigned short kRequestLength = 310;
constexpr unsigned char kRequestMark = 0x01;      // first octet of our requests
constexpr unsigned char kPeerRequestMark = 0x50;  // first octet of the peer's requests
constexpr int kBaud = 38400;

struct Trial {
  unsigned char peer = 0;                    // the peer's station; set before the link starts
  std::atomic<uint32_t> possessions{0};      // token-obtained calls; link thread
  std::atomic<uint32_t> requestsWanted{0};   // requests to send in all; test thread
  std::atomic<uint32_t> requestsSent{0};     // requests written; link thread
  std::atomic<uint8_t> outstanding{0};       // 1 from a request written to its outcome; link thread
  std::atomic<uint32_t> repliesKept{0};      // UPCALL_DATA carrying the echo of the request; link thread
  std::atomic<uint32_t> repliesStale{0};     // UPCALL_DATA carrying the echo of an earlier request; link thread
  std::atomic<uint32_t> repliesWrong{0};     // UPCALL_DATA that is no echo of ours at all; link thread
  std::atomic<uint32_t> noReply{0};          // UPCALL_NO_REPLY; link thread
  std::atomic<uint32_t> otherOutcomes{0};    // codes 2 to 4; link thread
  std::atomic<uint32_t> lateData{0};         // an echo of ours arriving with no request waiting; link thread
  std::atomic<uint32_t> sendRefused{0};      // TarbusLink_SendFrame results of 1; link thread
  std::atomic<uint32_t> notesWanted{0};      // data frames without reply to send; test thread
  std::atomic<uint32_t> notesSent{0};        // of which written; link thread
  std::atomic<uint32_t> peerRequests{0};     // peer requests echoed; link thread
  std::atomic<uint32_t> peerEchoRefused{0};  // echoes the gate refused; link thread
  std::string port;                          // set before the link starts
  // Optional record of what the delegates saw, on the monotonic clock the
  // peer's trace uses: filled by the link thread, read once it has stopped.
  static constexpr uint32_t kEvents = 1 << 16;
  struct Event {
    double time;
    uint8_t code;    // 255: token obtained; else the up-call code
    uint8_t source;
    uint16_t length;
  };
  Event* events = nullptr;                   // kEvents entries, or null for no record; set before the link starts
  std::atomic<uint32_t> eventCount{0};       // entries written; link thread
  unsigned char request[kRequestLength] = {};  // the request in flight; link thread
};

inline Trial* g_trial = nullptr;

inline void Record(Trial& t, uint8_t code, uint8_t source, uint16_t length) {
  if (t.events == nullptr) return;
  const uint32_t at = t.eventCount.load(std::memory_order_relaxed);
  if (at >= Trial::kEvents) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  t.events[at] = {static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9, code, source, length};
  t.eventCount.store(at + 1, std::memory_order_release);
}

inline void FillRequest(unsigned char* out, uint32_t sequence) {
  out[0] = kRequestMark;
  out[1] = static_cast<unsigned char>(sequence);
  for (unsigned i = 2; i < kRequestLength; ++i) out[i] = static_cast<unsigned char>(sequence * 7 + i);
}

inline unsigned char OnToken(const char* portName) {
  Trial& t = *g_trial;
  Record(t, 255, 0, 0);
  t.possessions.fetch_add(1, std::memory_order_relaxed);
  if (t.outstanding.load(std::memory_order_relaxed) == 0 &&
      t.requestsSent.load(std::memory_order_relaxed) < t.requestsWanted.load(std::memory_order_acquire)) {
    FillRequest(t.request, t.requestsSent.load(std::memory_order_relaxed) + 1);
    if (TarbusLink_SendFrame(portName, t.peer, t.request, kRequestLength, 1) == 0) {
      t.outstanding.store(1, std::memory_order_relaxed);
      t.requestsSent.fetch_add(1, std::memory_order_release);
    } else {
      t.sendRefused.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  if (t.notesSent.load(std::memory_order_relaxed) < t.notesWanted.load(std::memory_order_acquire)) {
    static const unsigned char note[4] = {0x02, 0x00, 0x00, 0x00};
    if (TarbusLink_SendFrame(portName, t.peer, note, sizeof note, 0) == 0) {
      t.notesSent.fetch_add(1, std::memory_order_release);
    } else {
      t.sendRefused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return 0;
}

inline unsigned char OnUpcall(const char* portName, const unsigned char* data, unsigned char source,
                              unsigned short length, unsigned char code) {
  Trial& t = *g_trial;
  Record(t, code, source, length);
  if (code == UPCALL_DATA && data != nullptr && length > 0 && data[0] == kPeerRequestMark) {
    // The peer asks: echo at once, inside the up-call, as a replier must.
    if (TarbusLink_SendFrame(portName, source, data, length, 0) == 0) {
      t.peerRequests.fetch_add(1, std::memory_order_relaxed);
    } else {
      t.peerEchoRefused.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  if (t.outstanding.load(std::memory_order_relaxed) == 0) {
    if (code != UPCALL_DATA) {
      t.otherOutcomes.fetch_add(1, std::memory_order_relaxed);
    } else if (data != nullptr && length > 0 && data[0] == kRequestMark) {
      t.lateData.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  t.outstanding.store(0, std::memory_order_relaxed);
  if (code == UPCALL_DATA) {
    const bool ours = source == t.peer && length == kRequestLength && data != nullptr && data[0] == kRequestMark;
    const bool echo = ours && std::memcmp(data, t.request, kRequestLength) == 0;
    // The echo of an earlier request: its reply came late (a stall) and met
    // the wait of the next one.
    (echo ? t.repliesKept : ours ? t.repliesStale : t.repliesWrong).fetch_add(1, std::memory_order_release);
  } else if (code == UPCALL_NO_REPLY) {
    t.noReply.fetch_add(1, std::memory_order_release);
  } else {
    t.otherOutcomes.fetch_add(1, std::memory_order_release);
  }
  return 0;
}

inline unsigned char StartLink(Trial& trial, int station, int maxMaster) {
  g_trial = &trial;
  LinkConfig config{};
  config.portName = trial.port.c_str();
  config.baudRate = kBaud;
  config.maxMaster = maxMaster;
  config.maxInfoFrames = 1;
  config.stationAddress = station;
  config.tokenObtained = OnToken;
  config.upcall = OnUpcall;
  return TarbusLink_Init(&config);
}

// Polls `done` every 20 ms until it holds or `timeoutMs` has passed.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace linktrial
