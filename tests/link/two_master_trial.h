// Our link as one of two masters on a line with the standard master peer:
// its delegates send long requests to the peer on demand, keep count of the
// outcomes, and echo the peer's own requests back to it.
#pragma once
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
  std::atomic<uint32_t> repliesWrong{0};     // UPCALL_DATA from the peer that is not the echo; link thread
  std::atomic<uint32_t> noReply{0};          // UPCALL_NO_REPLY; link thread
  std::atomic<uint32_t> otherOutcomes{0};    // codes 2 to 4; link thread
  std::atomic<uint32_t> lateData{0};         // an echo of ours arriving with no request waiting; link thread
  std::atomic<uint32_t> sendRefused{0};      // TarbusLink_SendFrame results of 1; link thread
  std::atomic<uint32_t> notesWanted{0};      // data frames without reply to send; test thread
  std::atomic<uint32_t> notesSent{0};        // of which written; link thread
  std::atomic<uint32_t> peerRequests{0};     // peer requests echoed; link thread
  std::atomic<uint32_t> peerEchoRefused{0};  // echoes the gate refused; link thread
  std::string port;                          // set before the link starts
  unsigned char request[kRequestLength] = {};  // the request in flight; link thread
};

inline Trial* g_trial = nullptr;

inline void FillRequest(unsigned char* out, uint32_t sequence) {
  out[0] = kRequestMark;
  out[1] = static_cast<unsigned char>(sequence);
  for (unsigned i = 2; i < kRequestLength; ++i) out[i] = static_cast<unsigned char>(sequence * 7 + i);
}

inline unsigned char OnToken(const char* portName) {
  Trial& t = *g_trial;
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
    const bool echo = source == t.peer && length == kRequestLength &&
                      std::memcmp(data, t.request, kRequestLength) == 0;
    (echo ? t.repliesKept : t.repliesWrong).fetch_add(1, std::memory_order_release);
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
