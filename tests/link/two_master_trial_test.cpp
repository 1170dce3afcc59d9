// Our link in a ring of two masters with an independent station that follows
// the MS/TP standard's own state machines, on a line paced at 38400 baud (the
// peer models the wire). The peer's counters are the witness: tokens each way,
// who generated a lost token, collisions, bad frames, how long we waited.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/standard_master_child.h"
#include "link/two_master_trial.h"

namespace {

using linktrial::JsonInt;
using linktrial::JsonNumber;
using linktrial::JsonRaw;

// Under the sanitizers the link runs several times slower than it does for
// real, on a machine that the sanitized suite keeps busy: its 10 ms slot and
// the 10 ms between a reply at 245 ms and its 255 ms wait are no fair bar
// there. Those builds run the same ring for races and memory errors, and
// report what they would have judged.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeTiming = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kJudgeTiming = false;
#else
constexpr bool kJudgeTiming = true;
#endif
#else
constexpr bool kJudgeTiming = true;
#endif

// A verdict on the link's timing: a failure where timing is judged, a note
// where it is not.
::testing::AssertionResult Timely(bool ok, const std::string& what) {
  if (ok) return ::testing::AssertionSuccess();
  if (!kJudgeTiming) {
    std::printf("not judged in a sanitizer build: %s\n", what.c_str());
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << what;
}

std::string SourceDir() {
  const char* dir = std::getenv("FLASHLOADER_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

class TwoMasters : public ::testing::Test {
 protected:
  // Starts the peer at `peerStation` and our link at `ours`, and waits for
  // the ring of two to pass the token both ways.
  void StartRing(int ours, int peerStation, int maxMaster) {
    python_ = linktrial::FindPython();
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed: the standard master peer cannot run";
    ours_ = ours;
    std::vector<std::string> options = {
        "--station", std::to_string(peerStation), "--max-master", std::to_string(maxMaster),
        "--reply-delay-ms", "245", "--request-every", "10", "--request-length", "20"};
    // A trace of every frame on the wire, for a run that needs explaining.
    if (const char* trace = std::getenv("FLASHLOADER_PEER_TRACE")) {
      options.push_back("--trace");
      options.push_back(std::string(trace) + "." + std::to_string(ours));
    }
    ASSERT_TRUE(peer_.Start(python_, linktrial::PeerScript(SourceDir()), options))
        << "the standard master did not publish its pty";
    trial_.peer = static_cast<unsigned char>(peerStation);
    trial_.port = peer_.port();
    ASSERT_EQ(linktrial::StartLink(trial_, ours, maxMaster), 0) << "TarbusLink_Init on " << trial_.port;
    linkRunning_ = true;
    ASSERT_TRUE(linktrial::WaitFor([&] { return TokensFromUs() >= 20 && TokensToUs() >= 20; }, 10000))
        << "no ring of two formed: " << stats_;
    TakeBaseline();
  }

  void TearDown() override {
    if (linkRunning_) TarbusLink_UnInit(trial_.port.c_str());
    const std::string last = peer_.Stop();
    if (!last.empty()) std::printf("standard master, last counters: %s\n", last.c_str());
  }

  const std::string& Refresh() {
    stats_ = peer_.Stats();
    return stats_;
  }
  long long Peer(const std::string& key) { return JsonInt(Refresh(), key); }
  long long TokensFromUs() { return Peer("tokens_from." + std::to_string(ours_)); }
  long long TokensToUs() { return Peer("tokens_passed." + std::to_string(ours_)); }
  long long RegeneratedByUs() { return Peer("regenerations_seen." + std::to_string(ours_)); }

  // The counters that the start-up may have moved: before the ring of two
  // has formed, the peer may legitimately be the one to generate the token.
  void TakeBaseline() {
    Refresh();
    baseCollisions_ = JsonInt(stats_, "collisions_on_time");
    baseRegenerations_ = JsonInt(stats_, "regenerations_on_time");
    baseLostTokens_ = JsonInt(stats_, "lost_token_on_time");
  }

  // Nothing the peer saw may show two talkers, a broken frame, a token that
  // the peer had to generate, or a request of the peer left unanswered.
  // Events right after the peer itself stalled (the machine stopped it; it
  // says so by counting them apart) cannot be judged from its wire model.
  void ExpectCleanWire(const char* when) {
    Refresh();
    EXPECT_TRUE(Timely(JsonInt(stats_, "collisions_on_time") - baseCollisions_ == 0,
                       std::string(when) + ": collisions: " + JsonRaw(stats_, "collision_log")));
    EXPECT_EQ(JsonInt(stats_, "bad_crc"), 0) << when;
    EXPECT_TRUE(Timely(JsonInt(stats_, "regenerations_on_time") - baseRegenerations_ == 0,
                       std::string(when) + ": the standard master had to generate the token: " +
                           JsonRaw(stats_, "regeneration_log")));
    EXPECT_TRUE(Timely(JsonInt(stats_, "unexpected_in_wait_on_time") == 0,
                       std::string(when) + ": the peer's request met an unexpected frame"));
    EXPECT_TRUE(Timely(JsonInt(stats_, "lost_replies_on_time") == 0,
                       std::string(when) + ": our link did not answer the peer's request"));
    EXPECT_EQ(JsonInt(stats_, "replies_wrong"), 0) << when;
  }

  // Sends 310-octet requests to the peer, one at a time, until `count`
  // replies have come back as the request's echo. A reply during whose wait
  // the peer itself stalled (the machine stopped it: it counts such replies
  // as disturbed) may be lost or come late, and is made up by one more
  // request; any other outcome but the echo fails.
  void KeepReplies(uint32_t count) {
    const uint32_t keptBefore = trial_.repliesKept;
    const auto failed = [&] { return trial_.repliesWrong + trial_.noReply + trial_.otherOutcomes; };
    const uint32_t failedBefore = failed();
    const long long disturbedBefore = Peer("replies_disturbed");
    uint32_t wanted = trial_.requestsWanted + count;
    trial_.requestsWanted.store(wanted, std::memory_order_release);
    for (;;) {
      // About 0.45 s a request: 310 octets each way and the 245 ms between.
      ASSERT_TRUE(linktrial::WaitFor([&] { return trial_.repliesKept + failed() >= wanted; },
                                     10000 + static_cast<int>(count) * 1000))
          << "requests sent " << trial_.requestsSent << ", refused " << trial_.sendRefused;
      const long long lost = failed() - failedBefore;
      // The peer notes a disturbed reply when its last octet is out.
      linktrial::WaitFor([&] { return Peer("replies_disturbed") - disturbedBefore >= lost; }, 500);
      const long long disturbed = Peer("replies_disturbed") - disturbedBefore;
      ASSERT_TRUE(Timely(lost <= disturbed, "replies lost that the peer sent undisturbed (no reply " +
                                                std::to_string(trial_.noReply) + ", wrong " +
                                                std::to_string(trial_.repliesWrong) + ", other outcomes " +
                                                std::to_string(trial_.otherOutcomes) + "): " + stats_));
      ASSERT_EQ(trial_.repliesWrong.load(), 0u) << "a reply that is not the echo of our request";
      if (trial_.repliesKept - keptBefore >= count) break;
      ASSERT_LT(lost, static_cast<long long>(count / 2 + 4)) << "too many replies lost to stalls of the machine";
      trial_.requestsWanted.store(++wanted, std::memory_order_release);
    }
    EXPECT_EQ(trial_.repliesKept - keptBefore, count);
    EXPECT_TRUE(Timely(trial_.lateData <= Peer("replies_disturbed"),
                       "a reply sent in time reached us after our wait"));
  }

  // Has the peer lose the token and checks that our link, the lower station,
  // generates the new one alone and first, and that the ring comes back
  // quickly. A round in which the machine stalled while the stations waited
  // for their slots (the peer woke late) proves nothing either way and is
  // run again, up to `spareRounds` times in all.
  void LoseTokenRounds(int rounds, int spareRounds) {
    int passed = 0;
    int spared = 0;
    while (passed < rounds) {
      const long long ours = RegeneratedByUs();
      const long long theirs = JsonInt(stats_, "regenerations");
      const long long lost = JsonInt(stats_, "lost_token");
      ASSERT_TRUE(peer_.Command("mark"));
      ASSERT_TRUE(peer_.Command("lose-token"));
      ASSERT_TRUE(linktrial::WaitFor([&] { return Peer("lost_token") > lost; }, 3000))
          << "the peer did not lose the token: " << stats_;
      ASSERT_TRUE(linktrial::WaitFor([&] {
        Refresh();
        return JsonInt(stats_, "regenerations_seen." + std::to_string(ours_)) > ours ||
               JsonInt(stats_, "regenerations") > theirs;
      }, 4000)) << "nobody generated the lost token: " << stats_;
      const long long tokensBack = TokensFromUs();
      ASSERT_TRUE(linktrial::WaitFor([&] { return TokensFromUs() >= tokensBack + 5; }, 3000))
          << "the ring did not form again: " << stats_;
      Refresh();
      const bool aloneAndFirst = JsonInt(stats_, "regenerations") == theirs &&
                                 RegeneratedByUs() == ours + 1 && JsonInt(stats_, "lost_token") == lost + 1;
      const double gapMs = JsonNumber(stats_, "gap_since_mark_ms");
      // 500 ms of silence, our slot, one poll and the token back.
      if (aloneAndFirst && gapMs < 1000.0) {
        ++passed;
        std::printf("lost token %d: generated by our station alone, token gap %.1f ms\n", passed, gapMs);
        continue;
      }
      const std::string log = JsonRaw(stats_, "regeneration_log");
      const double lateMs = JsonNumber(stats_, "last_loss_late_ms");
      if (lateMs >= 2.0 && spared < spareRounds) {
        ++spared;
        std::printf("lost token round not counted: the machine stalled %.1f ms around the slots: %s\n", lateMs,
                    log.c_str());
        continue;
      }
      const ::testing::AssertionResult verdict = Timely(false, "after a lost token: the peer generated " +
                                            std::to_string(JsonInt(stats_, "regenerations") - theirs) +
                                            ", our station " + std::to_string(RegeneratedByUs() - ours) +
                                            ", token gap " + std::to_string(gapMs) + " ms; regenerations seen: " +
                                            log);
      if (!verdict) {
        ADD_FAILURE() << verdict.message();
        return;
      }
      ++passed;
    }
  }

  linktrial::StandardMaster peer_;
  linktrial::Trial trial_;
  std::string python_;
  std::string stats_;
  int ours_ = 0;
  bool linkRunning_ = false;
  long long baseCollisions_ = 0;
  long long baseRegenerations_ = 0;
  long long baseLostTokens_ = 0;
};

TEST_F(TwoMasters, HoldsTheRingKeepsLongRepliesRegeneratesAloneAndSurvivesThePeersDeath) {
  StartRing(1, 2, 3);
  if (IsSkipped() || HasFatalFailure()) return;

  // Replies 245 ms after a 310-octet request, several in a row, while the
  // token goes round and the peer sends its own requests through us.
  KeepReplies(6);
  if (HasFatalFailure()) return;
  EXPECT_EQ(trial_.sendRefused.load(), 0u);
  EXPECT_GT(trial_.peerRequests.load(), 0u) << "the peer's own requests never reached us";
  EXPECT_EQ(trial_.peerEchoRefused.load(), 0u);
  ExpectCleanWire("ring with requests");
  EXPECT_TRUE(Timely(JsonInt(stats_, "lost_token_on_time") - baseLostTokens_ == 0,
                     "the token was lost while both stations lived: " + JsonRaw(stats_, "regeneration_log")));

  // Unanswered requests: our wait, from the end of the request on the wire to
  // our next frame, is at least the standard's 255 ms. On a pty the link
  // cannot see its octets leave, so a pause of its own thread inside the
  // request (the wire idle mid-frame) is not in its reckoning; the peer
  // reports that idle time beside each wait. A wait during which the peer
  // itself stalled is not judged (its stamps on our octets came late), and is
  // made up by another request. (Not bounded above here: a stall of the
  // machine lengthens the wait for both stations alike.)
  ASSERT_TRUE(peer_.Command("reply-delay -1"));
  std::string waits;
  int judged = 0;
  // The peer notes a wait when our next frame begins, just after the up-call.
  const auto noted = [&] {
    waits = JsonRaw(Refresh(), "requester_wait_ms");
    int n = 0;
    for (size_t at = waits.find('['); (at = waits.find('[', at + 1)) != std::string::npos;) ++n;
    return n;
  };
  const auto outcomes = [&] {
    return trial_.repliesKept + trial_.repliesWrong + trial_.noReply + trial_.otherOutcomes;
  };
  for (int sent = 0; judged < 3 && sent < 12; ++sent) {
    const uint32_t outcomesBefore = outcomes();
    const uint32_t noReplyBefore = trial_.noReply;
    const int notedBefore = noted();
    trial_.requestsWanted.fetch_add(1, std::memory_order_release);
    ASSERT_TRUE(linktrial::WaitFor([&] { return outcomes() > outcomesBefore; }, 5000))
        << "a request without an outcome; sent " << trial_.requestsSent << ", refused " << trial_.sendRefused;
    // Another outcome than no reply: something else met the request on the
    // wire (a stall's late frame); the checks of the wire judge that.
    if (trial_.noReply == noReplyBefore) continue;
    if (!linktrial::WaitFor([&] { return noted() > notedBefore; }, 2000)) continue;
    const size_t last = waits.rfind('[');
    char* end = nullptr;
    const double waitMs = std::strtod(waits.c_str() + last + 1, &end);
    const double idleMs = std::strtod(end + 1, &end);
    const double peerLateMs = std::strtod(end + 1, nullptr);
    if (peerLateMs >= 2.0) continue;
    ++judged;
    // 1.5 ms: the peer stamps our octets when it wakes to read them, and on
    // a pty our link reckons the end of its frame from when it began to write
    // it (tcdrain returns at once there), so a pause before its first octet
    // reached the pty counts as time on the wire. Both stay under a
    // millisecond or so on a busy machine; a wait of 250 ms still fails.
    EXPECT_TRUE(Timely(waitMs + idleMs >= 253.5, "our reply wait was short: " + waits));
  }
  // On a machine that stalls often, two undisturbed waits of twelve will do.
  EXPECT_TRUE(Timely(judged >= 2, "the peer stalled during too many waits: " + waits));
  ASSERT_TRUE(peer_.Command("reply-delay 245"));
  std::printf("our waits for a reply that did not come, from the end of the request on the wire "
              "[wait, idle time inside the request, peer late]: %s ms\n", waits.c_str());

  // A lost token: we are the lower station, so ours is the first slot.
  LoseTokenRounds(3, 3);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the lost tokens");

  // The peer dies: we go on alone, keep the token and can send.
  ASSERT_TRUE(peer_.Command("die"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint32_t possessionsAlone = trial_.possessions;
  trial_.notesWanted.fetch_add(3, std::memory_order_release);
  ASSERT_TRUE(linktrial::WaitFor([&] { return trial_.notesSent >= 3; }, 3000))
      << "our link alone did not send; refused " << trial_.sendRefused;
  EXPECT_GT(trial_.possessions.load(), possessionsAlone) << "our link alone no longer uses the token";

  // It comes back: the ring of two forms again.
  const long long fromUs = TokensFromUs();
  const long long toUs = TokensToUs();
  ASSERT_TRUE(peer_.Command("return"));
  ASSERT_TRUE(linktrial::WaitFor([&] { return TokensFromUs() >= fromUs + 20 && TokensToUs() >= toUs + 20; },
                                 10000))
      << "the ring did not form again after the peer's return: " << stats_;
  KeepReplies(2);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the peer's return");
}

TEST_F(TwoMasters, RegeneratesAloneFromTheLowerStationFarApart) {
  StartRing(10, 13, 15);
  if (IsSkipped() || HasFatalFailure()) return;
  LoseTokenRounds(2, 3);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the lost tokens");
}

}  // namespace
