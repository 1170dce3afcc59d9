// Our link in a ring of two masters with an independent station that follows
// the MS/TP standard's own state machines, on a line paced at 38400 baud (the
// peer models the wire). The peer's counters are the witness. The tests judge
// what the ring does: the token goes both ways, long replies are kept, a
// request nobody answers ends in no reply and the ring goes on, a lost token
// is made again and the ring forms anew, our link goes on alone when the peer
// dies. How punctually that happens (our reply wait, which station makes the
// token first, collisions and lost replies with the peer on time, token gaps)
// is what bench_two_masters reports.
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
using linktrial::JsonRaw;

// Each step here takes a second or less; a station that missed its slot in
// a stall waits some 2.2 s for the next, and may miss that too.
constexpr int kPatienceMs = 15000;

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
    ExpectRingOfTwo("at the start");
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
  uint32_t Outcomes() const {
    return trial_.repliesKept + trial_.repliesStale + trial_.repliesWrong + trial_.noReply + trial_.otherOutcomes;
  }

  // The token goes 20 more times each way (a second does, or a few where a
  // stall made a station miss its slot and wait for its next chance).
  void ExpectRingOfTwo(const char* when) {
    const long long fromUs = TokensFromUs();
    const long long toUs = TokensToUs();
    ASSERT_TRUE(linktrial::WaitFor([&] { return TokensFromUs() >= fromUs + 20 && TokensToUs() >= toUs + 20; },
                                   kPatienceMs))
        << "no ring of two " << when << ": " << stats_;
  }

  // Nothing the peer saw may be a broken frame or a wrong answer to its own
  // requests; those no stall of the machine makes.
  void ExpectCleanWire(const char* when) {
    Refresh();
    EXPECT_EQ(JsonInt(stats_, "bad_crc"), 0) << when;
    EXPECT_EQ(JsonInt(stats_, "replies_wrong"), 0) << when;
    EXPECT_EQ(trial_.repliesWrong.load(), 0u) << when << ": a reply that is no echo of any request of ours";
  }

  // Asks for one more request and waits for its outcome.
  void OneRequest() {
    const uint32_t before = Outcomes();
    trial_.requestsWanted.fetch_add(1, std::memory_order_release);
    // About 0.45 s a request: 310 octets each way and the 245 ms between.
    ASSERT_TRUE(linktrial::WaitFor([&] { return Outcomes() > before; }, kPatienceMs))
        << "a request without an outcome; sent " << trial_.requestsSent << ", refused " << trial_.sendRefused;
  }

  // Sends 310-octet requests to the peer, one at a time, until `count`
  // replies have come back as the request's echo. The peer answers 245 ms
  // after the request, 10 ms before our wait ends: a stall of the machine in
  // that wait can end it first, and one more request makes up for it.
  void KeepReplies(uint32_t count) {
    const uint32_t keptBefore = trial_.repliesKept;
    const uint32_t sentBefore = trial_.requestsSent;
    const uint32_t limit = count * 4 + 8;
    while (trial_.repliesKept - keptBefore < count) {
      ASSERT_LT(trial_.requestsSent - sentBefore, limit)
          << "replies kept " << trial_.repliesKept - keptBefore << "; no reply " << trial_.noReply << ", stale "
          << trial_.repliesStale << ", other outcomes " << trial_.otherOutcomes << ": " << stats_;
      OneRequest();
      if (HasFatalFailure()) return;
    }
    std::printf("%u replies kept of %u requests\n", count, trial_.requestsSent - sentBefore);
  }

  // Has the peer lose the token, at least `rounds` times: each time the
  // token is made again and the ring forms anew. Ours is the lower station,
  // whose slot of silence comes first, so in a round the machine did not
  // stall around the slots it makes the token alone: among `rounds` + 6
  // rounds at least one shows it doing so.
  void LoseTokenRounds(int rounds) {
    int alone = 0;
    int round = 0;
    for (; round < rounds || (alone == 0 && round < rounds + 6); ++round) {
      const long long ours = RegeneratedByUs();
      const long long theirs = JsonInt(stats_, "regenerations");
      const long long lost = JsonInt(stats_, "lost_token");
      ASSERT_TRUE(peer_.Command("lose-token"));
      ASSERT_TRUE(linktrial::WaitFor([&] { return Peer("lost_token") > lost; }, kPatienceMs))
          << "the peer did not lose the token: " << stats_;
      ASSERT_TRUE(linktrial::WaitFor([&] {
        Refresh();
        return JsonInt(stats_, "regenerations_seen." + std::to_string(ours_)) > ours ||
               JsonInt(stats_, "regenerations") > theirs;
      }, kPatienceMs)) << "nobody made the lost token again: " << stats_;
      const long long tokensBack = TokensFromUs();
      ASSERT_TRUE(linktrial::WaitFor([&] { return TokensFromUs() >= tokensBack + 5; }, kPatienceMs))
          << "the ring did not form again: " << stats_;
      Refresh();
      if (JsonInt(stats_, "regenerations") == theirs && RegeneratedByUs() == ours + 1) {
        ++alone;
      } else {
        std::printf("lost token %d: not made by our station alone: %s\n", round + 1,
                    JsonRaw(stats_, "regeneration_log").c_str());
      }
    }
    EXPECT_GT(alone, 0) << "in " << round << " rounds our station never made the lost token alone";
  }

  linktrial::StandardMaster peer_;
  linktrial::Trial trial_;
  std::string python_;
  std::string stats_;
  int ours_ = 0;
  bool linkRunning_ = false;
};

TEST_F(TwoMasters, HoldsTheRingKeepsLongRepliesRegeneratesAloneAndSurvivesThePeersDeath) {
  StartRing(1, 2, 3);
  if (IsSkipped() || HasFatalFailure()) return;

  // Replies 245 ms after a 310-octet request, several in a row, while the
  // token goes round and the peer sends its own requests through us.
  // (A send the gate refused, because a stall let the peer's frame meet our
  // token, is tried again with the next one; bench_two_masters counts them.)
  KeepReplies(6);
  if (HasFatalFailure()) return;
  EXPECT_GT(trial_.peerRequests.load(), 0u) << "the peer's own requests never reached us";
  ExpectCleanWire("ring with requests");

  // Requests nobody answers: each ends in no reply (another outcome only
  // where a stall let some other frame meet the wait), none in data, and
  // the ring goes on.
  ASSERT_TRUE(peer_.Command("reply-delay -1"));
  const uint32_t keptBefore = trial_.repliesKept;
  const uint32_t noReplyBefore = trial_.noReply;
  for (int sent = 0; trial_.noReply - noReplyBefore < 3; ++sent) {
    ASSERT_LT(sent, 8) << "no reply " << trial_.noReply - noReplyBefore << ", other outcomes "
                       << trial_.otherOutcomes;
    OneRequest();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(trial_.repliesKept.load(), keptBefore) << "an answer the peer never sent";
  ExpectRingOfTwo("after the unanswered requests");
  ASSERT_TRUE(peer_.Command("reply-delay 245"));

  // A lost token: we are the lower station, so ours is the first slot.
  LoseTokenRounds(2);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the lost tokens");

  // The peer dies: we go on alone, keep the token and can send.
  ASSERT_TRUE(peer_.Command("die"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint32_t possessionsAlone = trial_.possessions;
  trial_.notesWanted.fetch_add(3, std::memory_order_release);
  ASSERT_TRUE(linktrial::WaitFor([&] { return trial_.notesSent >= 3; }, kPatienceMs))
      << "our link alone did not send; refused " << trial_.sendRefused;
  EXPECT_GT(trial_.possessions.load(), possessionsAlone) << "our link alone no longer uses the token";

  // It comes back: the ring of two forms again.
  ASSERT_TRUE(peer_.Command("return"));
  ExpectRingOfTwo("after the peer's return");
  if (HasFatalFailure()) return;
  KeepReplies(2);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the peer's return");
}

TEST_F(TwoMasters, LostTokenIsMadeAgainByTheLowerStationFarApart) {
  StartRing(10, 13, 15);
  if (IsSkipped() || HasFatalFailure()) return;
  LoseTokenRounds(2);
  if (HasFatalFailure()) return;
  ExpectCleanWire("after the lost tokens");
}

}  // namespace
