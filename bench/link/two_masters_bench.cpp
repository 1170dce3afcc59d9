// Our link and the standard MS/TP master (tests/link/standard_master.py) in a
// ring of two on a line paced at 38400 baud, for minutes: 310-octet requests
// from us answered 245 ms after their end, short requests from the peer that
// we answer, and the token lost at the peer every so often; at the end,
// requests the peer leaves unanswered, for our wait as the peer sees it.
// Usage: bench_two_masters [minutes] [--lose-every SECONDS] [--ours N]
//        [--peer N] [--max-master N] [--waits N] [--trace FILE]
// The last line holds the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/standard_master_child.h"
#include "link/two_master_trial.h"

namespace {

using linktrial::JsonInt;
using linktrial::JsonNumber;

struct Options {
  double minutes = 3.0;
  double loseEvery = 20.0;  // seconds between lost tokens; 0: never
  int ours = 1;
  int peer = 2;
  int maxMaster = 3;
  int waits = 12;  // unanswered requests at the end (the peer keeps the last 20)
  std::string trace;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--lose-every" && more) {
      o.loseEvery = std::atof(argv[++i]);
    } else if (a == "--ours" && more) {
      o.ours = std::atoi(argv[++i]);
    } else if (a == "--peer" && more) {
      o.peer = std::atoi(argv[++i]);
    } else if (a == "--max-master" && more) {
      o.maxMaster = std::atoi(argv[++i]);
    } else if (a == "--waits" && more) {
      o.waits = std::atoi(argv[++i]);
    } else if (a == "--trace" && more) {
      o.trace = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      o.minutes = std::atof(a.c_str());
    } else {
      return false;
    }
  }
  return o.minutes > 0 && o.waits >= 0 && o.waits <= 20 && o.ours != o.peer && o.ours >= 0 && o.peer >= 0 && o.ours <= o.maxMaster &&
         o.peer <= o.maxMaster && o.maxMaster <= 127;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_two_masters [minutes] [--lose-every SECONDS] [--ours N] [--peer N] "
                 "[--max-master N] [--waits N] [--trace FILE]\n");
    return 2;
  }
  const std::string python = linktrial::FindPython();
  if (python.empty()) {
    std::printf("two masters: python3 is not installed; nothing measured\n");
    return 1;
  }
  std::vector<std::string> peerOptions = {"--station", std::to_string(o.peer), "--max-master",
                                          std::to_string(o.maxMaster), "--reply-delay-ms", "245",
                                          "--request-every", "10", "--request-length", "20"};
  if (!o.trace.empty()) {
    peerOptions.push_back("--trace");
    peerOptions.push_back(o.trace);
  }
  linktrial::StandardMaster peer;
  if (!peer.Start(python, linktrial::PeerScript(FLASHLOADER_SOURCE_DIR), peerOptions)) {
    std::printf("two masters: the standard master did not start\n");
    return 1;
  }
  linktrial::Trial trial;
  std::vector<linktrial::Trial::Event> events;
  if (!o.trace.empty()) {
    events.resize(linktrial::Trial::kEvents);
    trial.events = events.data();
  }
  trial.peer = static_cast<unsigned char>(o.peer);
  trial.port = peer.port();
  if (linktrial::StartLink(trial, o.ours, o.maxMaster) != 0) {
    std::printf("two masters: TarbusLink_Init failed on %s\n", trial.port.c_str());
    return 1;
  }
  const std::string us = std::to_string(o.ours);
  std::string stats;
  const auto refresh = [&] {
    stats = peer.Stats();
    return stats;
  };
  if (!linktrial::WaitFor([&] {
        refresh();
        return JsonInt(stats, "tokens_from." + us) >= 20 && JsonInt(stats, "tokens_passed." + us) >= 20;
      }, 10000)) {
    std::printf("two masters: no ring formed: %s\n", stats.c_str());
    TarbusLink_UnInit(trial.port.c_str());
    return 1;
  }
  // Counted from here: the start-up's own token generation is not a loss.
  refresh();
  const long long lostAtStart = JsonInt(stats, "lost_token");
  const long long oursAtStart = JsonInt(stats, "regenerations_seen." + us);
  const long long peersAtStart = JsonInt(stats, "regenerations");
  const long long peersOnTimeAtStart = JsonInt(stats, "regenerations_on_time");
  const long long lostOnTimeAtStart = JsonInt(stats, "lost_token_on_time");
  const long long fromUsAtStart = JsonInt(stats, "tokens_from." + us);
  const long long toUsAtStart = JsonInt(stats, "tokens_passed." + us);
  peer.Command("mark");

  int injected = 0;
  int injectedOnTime = 0;  // of which the peer took for lost with no stall just before
  int aloneAndFirst = 0;
  int byPeer = 0;
  int stalled = 0;  // losses around which the machine stalled (the peer woke late)
  double steadyGapMs = 0.0;
  double lossGapMs = 0.0;
  const auto start = std::chrono::steady_clock::now();
  auto nextLoss = start + std::chrono::milliseconds(static_cast<long>(o.loseEvery * 1000.0));
  uint32_t wanted = 0;
  uint32_t keptSeen = 0;
  long long lateAtLastRequest = 0;  // the peer's late wake-ups when the request before this one went
  long long lateAtRequest = 0;      // and when this one went
  int lostUndisturbed = 0;  // replies not kept although the peer did not stall since the request before
  while (Seconds(start) < o.minutes * 60.0) {
    // One request in flight at a time, the next as soon as the last is over.
    const uint32_t done =
        trial.repliesKept + trial.repliesStale + trial.repliesWrong + trial.noReply + trial.otherOutcomes;
    if (done >= wanted) {
      if (wanted > 0 && trial.repliesKept == keptSeen) {
        // A stall's consequences reach into the next request (a late reply,
        // the next request sent into it); the reply itself is out 100 ms on.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (JsonInt(refresh(), "late_wakeups") == lateAtLastRequest) ++lostUndisturbed;
      }
      keptSeen = trial.repliesKept;
      lateAtLastRequest = lateAtRequest;
      lateAtRequest = JsonInt(refresh(), "late_wakeups");
      trial.requestsWanted.store(++wanted, std::memory_order_release);
    }
    if (o.loseEvery > 0 && std::chrono::steady_clock::now() >= nextLoss) {
      refresh();
      steadyGapMs = std::max(steadyGapMs, JsonNumber(stats, "gap_since_mark_ms"));
      const long long ours = JsonInt(stats, "regenerations_seen." + us);
      const long long theirs = JsonInt(stats, "regenerations");
      peer.Command("mark");
      peer.Command("lose-token");
      ++injected;
      const long long lostOnTime = JsonInt(stats, "lost_token_on_time");
      linktrial::WaitFor([&] {
        refresh();
        return JsonInt(stats, "regenerations_seen." + us) > ours || JsonInt(stats, "regenerations") > theirs;
      }, 5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      refresh();
      injectedOnTime += static_cast<int>(JsonInt(stats, "lost_token_on_time") - lostOnTime);
      const bool oursOnly =
          JsonInt(stats, "regenerations_seen." + us) == ours + 1 && JsonInt(stats, "regenerations") == theirs;
      if (oursOnly) ++aloneAndFirst;
      if (JsonInt(stats, "regenerations") > theirs) ++byPeer;
      if (!oursOnly && JsonNumber(stats, "last_loss_late_ms") >= 2.0) ++stalled;
      lossGapMs = std::max(lossGapMs, JsonNumber(stats, "gap_since_mark_ms"));
      if (!oursOnly) {
        std::fprintf(stderr, "lost token %d at %.1f s: not generated by our station alone: %s\n", injected,
                     JsonNumber(stats, "uptime_s"), linktrial::JsonRaw(stats, "regeneration_log").c_str());
      }
      peer.Command("mark");
      nextLoss += std::chrono::milliseconds(static_cast<long>(o.loseEvery * 1000.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  refresh();
  steadyGapMs = std::max(steadyGapMs, JsonNumber(stats, "gap_since_mark_ms"));
  // Unanswered requests: the peer notes, for each, the time from the end of
  // the request on the wire to our next frame, the time the wire stood idle
  // inside the request (a pause of our thread, which our link cannot see on
  // a pty) and how late the peer itself woke in that wait.
  const auto outcomes = [&] {
    return trial.repliesKept + trial.repliesStale + trial.repliesWrong + trial.noReply + trial.otherOutcomes;
  };
  // The outcome of the last request first.
  linktrial::WaitFor([&] { return outcomes() >= wanted; }, 5000);
  const uint32_t noReplyBefore = trial.noReply;
  const uint32_t notKept = trial.noReply + trial.otherOutcomes + trial.repliesWrong + trial.repliesStale;
  peer.Command("reply-delay -1");
  const long long notedBefore = [&] {
    const std::string w = linktrial::JsonRaw(refresh(), "requester_wait_ms");
    return static_cast<long long>(std::count(w.begin(), w.end(), '[')) - 1;
  }();
  for (int i = 0; i < o.waits; ++i) {
    const uint32_t before = outcomes();
    trial.requestsWanted.store(++wanted, std::memory_order_release);
    linktrial::WaitFor([&] { return outcomes() > before; }, 5000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last one is noted at our next frame
  std::vector<double> waitsMs;
  int waitsDisturbed = 0;
  {
    const std::string w = linktrial::JsonRaw(refresh(), "requester_wait_ms");
    std::vector<std::string> entries;
    for (size_t at = w.find('[', 1); at != std::string::npos; at = w.find('[', at + 1)) entries.push_back(w.substr(at + 1));
    const size_t old = std::min(entries.size(), static_cast<size_t>(std::max(0LL, notedBefore)));
    for (size_t i = old; i < entries.size(); ++i) {
      char* end = nullptr;
      const double waitMs = std::strtod(entries[i].c_str(), &end);
      const double idleMs = std::strtod(end + 1, &end);
      const double lateMs = std::strtod(end + 1, nullptr);
      if (lateMs >= 2.0) {
        ++waitsDisturbed;
      } else {
        waitsMs.push_back(waitMs + idleMs);
      }
    }
  }
  std::sort(waitsMs.begin(), waitsMs.end());
  const int waitsShort = static_cast<int>(std::count_if(waitsMs.begin(), waitsMs.end(), [](double w) { return w < 253.5; }));
  TarbusLink_UnInit(trial.port.c_str());
  const std::string last = peer.Stop();
  if (!o.trace.empty()) {
    // What our delegates saw, on the clock of the peer's trace (its first
    // line gives the peer's start on that clock).
    const std::string path = o.trace + ".ours";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      const uint32_t n = trial.eventCount.load(std::memory_order_acquire);
      for (uint32_t i = 0; i < n; ++i) {
        const auto& e = events[i];
        if (e.code == 255) {
          std::fprintf(f, "%.4f token obtained\n", e.time);
        } else {
          std::fprintf(f, "%.4f up-call code %u from %u, %u octets\n", e.time, e.code, e.source, e.length);
        }
      }
      std::fclose(f);
    }
  }
  if (!last.empty()) stats = last;
  std::fprintf(stderr, "standard master, last counters: %s\n", stats.c_str());

  const long long lost = JsonInt(stats, "lost_token") - lostAtStart - injected;
  const long long lostOnTime = JsonInt(stats, "lost_token_on_time") - lostOnTimeAtStart - injectedOnTime;
  std::printf(
      "two masters, %.1f min at 38400 baud, ours %d, peer %d: token passes ours->peer %lld, peer->ours %lld; "
      "lost tokens %lld (%lld with the peer on time), besides %d made lost: generated by ours alone and first %d, "
      "by the peer %d (%d around a stall); regenerations ours %lld, peer %lld (%lld with the peer on time); "
      "collisions %lld (%lld with the peer on time); bad frames %lld; replies to our 310-octet requests at "
      "245 ms kept %u, not kept %u (no reply %u, an earlier request's echo %u; %d with the peer on time; "
      "replies disturbed by a stall %lld, late data %u); sends refused %u, echoes refused %u; our wait for a "
      "reply that did not come, with the peer on time: %zu of %u, min %.1f median %.1f max %.1f ms, %d under "
      "253.5 ms (bar 0), %d waits disturbed; peer requests answered %lld, "
      "lost %lld (%lld with the peer on time); longest token gap %.1f ms (%.1f ms outside the lost tokens); token retries by the peer %lld; "
      "peer late wake-ups %lld, worst %.1f ms\n",
      o.minutes, o.ours, o.peer, JsonInt(stats, "tokens_from." + us) - fromUsAtStart,
      JsonInt(stats, "tokens_passed." + us) - toUsAtStart, lost, lostOnTime, injected, aloneAndFirst, byPeer,
      stalled, JsonInt(stats, "regenerations_seen." + us) - oursAtStart,
      JsonInt(stats, "regenerations") - peersAtStart,
      JsonInt(stats, "regenerations_on_time") - peersOnTimeAtStart, JsonInt(stats, "collisions"),
      JsonInt(stats, "collisions_on_time"), JsonInt(stats, "bad_crc") + JsonInt(stats, "frame_aborts"),
      trial.repliesKept.load(), notKept, noReplyBefore, trial.repliesStale.load(), lostUndisturbed,
      JsonInt(stats, "replies_disturbed"), trial.lateData.load(), trial.sendRefused.load(),
      trial.peerEchoRefused.load(), waitsMs.size(), trial.noReply.load() - noReplyBefore,
      waitsMs.empty() ? 0.0 : waitsMs.front(), waitsMs.empty() ? 0.0 : waitsMs[waitsMs.size() / 2],
      waitsMs.empty() ? 0.0 : waitsMs.back(), waitsShort, waitsDisturbed,
      JsonInt(stats, "replies_received"), JsonInt(stats, "lost_replies"),
      JsonInt(stats, "lost_replies_on_time"), std::max(steadyGapMs, lossGapMs),
      steadyGapMs, JsonInt(stats, "token_retries"), JsonInt(stats, "late_wakeups"),
      JsonNumber(stats, "late_max_ms"));
  return 0;
}
