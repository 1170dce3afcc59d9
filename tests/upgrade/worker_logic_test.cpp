// The programming worker's states over a fake bus: what each reply leads to,
// the ping limit, the final write and its address-16 check, and the results
// the console reads. Completions arrive on a thread of their own, as the
// link thread delivers them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_link.h"
#include "package/command_line_options.h"
#include "package/package.h"
#include "upgrade/flash_download.h"
#include "upgrade/programming_worker.h"
#include "upgrade/prompt_console.h"
#include "upgrade/relocation.h"
#include "upgrade/upgrade_ops.h"
#include "worker_harness.h"

namespace {

using upgradetest::Bytes;
using upgradetest::FakeLink;
using upgradetest::FakeReply;
using upgradetest::WaitJob;
using upgradetest::WorkerThread;

constexpr uint8_t kPing = 0x01;
constexpr uint8_t kLoaderAddress = 16;

// What the fake device and the doubles were asked, and how they answer.
struct Script {
  std::mutex pingLock;
  std::string pingPlan;                 // answers to the pings in order: 'f' fails, 'c' answers
                                        // from the boot loader, 'e' is a late answer to EF;
                                        // past its end they answer running
  size_t pingsAnswered = 0;
  std::atomic<uint8_t> lastDestination{0};
  std::atomic<uint8_t> eraseDestination{0};
  std::atomic<int> failErase{0};        // the next n EC requests fail
  std::atomic<int> failReady{0};        // the next n EE requests fail
  std::atomic<int> failExit{0};         // the next n EF requests fail (the device still acts on them)
  std::atomic<int> loaderAnswersPing{0};  // the loader address answers a search's ping
  std::atomic<int> loaderSilentPings{0};  // ... but not the next n of them (a restart)
  std::atomic<int> eraseReplyAsReady{0};  // the next n EE requests are answered with EC
  std::atomic<int> refuseFinalWrite{0};  // the next n final writes are refused
  std::atomic<int> recoveries{0};
  std::atomic<int> appearedLooks{0};    // searches for a device that left its loader unnamed
  std::atomic<uint8_t> appearedAt{0};   // ... which find it here (0: nowhere)
  std::atomic<int> appearedKnown{0};    // the devices known to the last of them
  std::atomic<int> address16Reads{0};
  std::atomic<int> someoneAt16{0};      // reads at address 16 that find a device
  std::atomic<int> opens{0};
  std::atomic<int> keys{0};
  std::atomic<size_t> entriesBeforeLoader{1};  // the loader is found once this many EA were sent
  std::atomic<int> loaderMisses{0};     // the next n searches for the loader find nothing
  std::atomic<uint8_t> runningAt{0};    // a running device answers a ping here
  std::atomic<uint8_t> identityAt{0};   // the upgraded device's identity is read here
  std::atomic<int> identityMisses{0};   // ... but not by the next n searches there (a restart)
  std::atomic<uint32_t> clockMs{0};     // the worker's clock; each search that misses takes 3 s
  std::atomic<uint8_t> loaderOnlyAt{0};  // when set, the loader answers only a search that covers
                                         // this address
  std::mutex searchLock;
  std::vector<std::pair<uint8_t, uint8_t>> loaderSearches;  // first and last of each search
};
Script* script = nullptr;

bool Take(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

FakeReply Answer(const Bytes& q, uint8_t destination) {
  script->lastDestination = destination;
  switch (q[1]) {
    case kServiceErase:
      script->eraseDestination = destination;
      if (Take(script->failErase)) return {UPCALL_NO_REPLY, {}};
      return {UPCALL_DATA, {0x01, 0xEC}};
    case kServiceReady:
      if (Take(script->failReady)) return {UPCALL_NO_REPLY, {}};
      if (Take(script->eraseReplyAsReady)) return {UPCALL_DATA, {0x01, 0xEC}};
      return {UPCALL_DATA, {0x01, 0xED}};
    case kServiceChunk:
      return {UPCALL_DATA, {0x01, 0xED, q[2], q[3], q[4], q[5]}};
    case kServiceExitLoader:
      if (Take(script->failExit)) return {UPCALL_NO_REPLY, {}};
      return {UPCALL_DATA, {0x01, 0xEF}};
    case kPing: {
      std::lock_guard<std::mutex> hold(script->pingLock);
      const size_t i = script->pingsAnswered++;
      const char plan = i < script->pingPlan.size() ? script->pingPlan[i] : '.';
      if (plan == 'f') return {UPCALL_NO_REPLY, {}};
      if (plan == 'c') return {UPCALL_DATA, {0x01, 0x01, 20, 0xCC}};
      if (plan == 'e') return {UPCALL_DATA, {0x01, 0xEF}};
      return {UPCALL_DATA, {0x01, 0x01, 20, 0x00}};
    }
    case kWriteMemberCode:
      if (Take(script->refuseFinalWrite)) return {UPCALL_DATA, {0x01, 0x84}};
      return {UPCALL_DATA, {0x01, 0x04, 0x01, 0x0D, 0x01}};
    default:
      return {UPCALL_DATA, {0x01, 0x80}};
  }
}

int Open(const char*) {
  ++script->opens;
  return 0;
}
uint8_t FindLoader(const char*, uint8_t first, uint8_t last, const char*) {
  {
    std::lock_guard<std::mutex> hold(script->searchLock);
    script->loaderSearches.emplace_back(first, last);
  }
  const uint8_t only = script->loaderOnlyAt.load();
  if (only != 0) return first <= only && only <= last ? only : kNoDevice;
  if (FakeLink::Current()->Count(kServiceEnterLoader) < script->entriesBeforeLoader.load() ||
      Take(script->loaderMisses)) {
    script->clockMs += 3000;
    return kNoDevice;
  }
  return kLoaderAddress;
}
int PingNobody(const char*, uint8_t address) {
  if (address == script->runningAt.load()) return 1;
  if (address == kLoaderAddress && Take(script->loaderSilentPings)) return 0;
  return address == kLoaderAddress && script->loaderAnswersPing.load() != 0 ? 2 : 0;
}
uint8_t FindIdentity(const char*, uint8_t first, uint8_t last, const char* model, uint32_t serial) {
  const bool match = first == last && first == script->identityAt.load() && serial == 5 &&
                     std::strcmp(model, "QRF-TC-2000") == 0;
  return match && !Take(script->identityMisses) ? first : kNoDevice;
}
uint32_t Clock() { return script->clockMs.load(); }
uint8_t Appeared(const char*, uint8_t, uint8_t, uint32_t, const uint32_t*, int knownCount) {
  ++script->appearedLooks;
  script->appearedKnown = knownCount;
  script->clockMs += 3000;
  const uint8_t at = script->appearedAt.load();
  return at != 0 ? at : kNoDevice;
}
uint8_t Recover(const char*, uint8_t, uint8_t, uint32_t, const char*, uint32_t) {
  ++script->recoveries;
  script->clockMs += 3000;  // a search takes its time
  return 19;
}
int Read(const char*, uint8_t address, uint8_t, uint8_t, uint8_t, service::MemberValue&) {
  if (address != 16) return 1;
  ++script->address16Reads;
  return Take(script->someoneAt16) ? 0 : 1;
}
void NoPause(uint32_t) {}
// The engine's own waits pass on the test's clock.
void ClockWait(uint32_t ms) { script->clockMs += ms; }

platform::ConsolePosition Cursor() { return {0, 5}; }
void SetCursor(platform::ConsolePosition) {}
void Clear(int16_t) {}
int Key() {
  ++script->keys;
  return ' ';
}
constexpr PromptConsole kQuietConsole = {
    .getCursor = Cursor, .setCursor = SetCursor, .clearLine = Clear, .waitForKey = Key};

class WorkerLogic : public testing::Test {
 protected:
  void SetUp() override {
    script = &script_;
    ops_ = {.openBusPort = Open,
            .postRequest = FakeLink::Post,
            .readMember = Read,
            .pingDevice = PingNobody,
            .findBootLoader = FindLoader,
            .findDeviceByIdentity = FindIdentity,
            .recoverDevice = Recover,
            .pause = NoPause,
            .wait = ClockWait,
            .now = Clock,
            .findAppeared = Appeared};
    SetUpgradeOps(&ops_);
    SetPromptConsole(&kQuietConsole);
    commandLineOptions.postFlashWrite = UNSET;
    link_.Start(Answer);
    worker_.Start();
    record_ = {};
    std::snprintf(record_.portName, sizeof record_.portName, "fake");
    record_.address = 17;
    record_.hardwareId = 20;
    record_.serialNumber = 5;
    std::snprintf(record_.modelNumber, sizeof record_.modelNumber, "QRF-TC-2000");
  }
  void TearDown() override {
    worker_.Stop();
    link_.Stop();
    programmingWorker.stallLimitMs = 0;
    programmingWorker.knownCount = 0;
    SetUpgradeOps(nullptr);
    SetPromptConsole(nullptr);
    commandLineOptions.postFlashWrite = UNSET;
    script = nullptr;
  }
  // The services of the requests after the chunks, in order.
  std::vector<uint8_t> Tail() {
    std::vector<uint8_t> services;
    for (const Bytes& r : link_.Requests())
      if (r[1] != kServiceChunk) services.push_back(r[1]);
    return services;
  }
  int Upgrade() {
    StartProgramming(record_);
    return WaitJob(30000);
  }

  Script script_;
  UpgradeOps ops_;
  FakeLink link_;
  WorkerThread worker_;
  service::DeviceRecord record_;
};

TEST_F(WorkerLogic, ConversationInOrderAndEveryChunkOnce) {
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(Tail(), (std::vector<uint8_t>{0xEA, 0xEC, 0xEE, 0xEF, 0x01, 0x04}));
  EXPECT_EQ(link_.Count(kServiceChunk), PackageChunkCount(20));
  EXPECT_EQ(ProgrammingPercent(), 100);
  EXPECT_EQ(link_.Requests()[0], Bytes(std::begin(kEnterLoaderRequest), std::end(kEnterLoaderRequest)));
  EXPECT_EQ(link_.Requests().back(), Bytes(std::begin(kFinalWriteRequest), std::end(kFinalWriteRequest)));
  EXPECT_EQ(script_.address16Reads.load(), 1);
}

TEST_F(WorkerLogic, EntryThatCannotBePostedEndsWithThreeAndTheNextUpgradeWorks) {
  link_.RefusePosts(1);
  EXPECT_EQ(Upgrade(), PROGRAMMING_ENTRY_FAILED);
  EXPECT_TRUE(link_.Requests().empty());
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
}

TEST_F(WorkerLogic, RepliesThatSendTheConversationBack) {
  script_.failErase = 1;          // a silent erase counts as done: EE follows
  script_.eraseReplyAsReady = 1;  // EE answered with EC: back to EC
  script_.pingPlan = "ec";        // a late EF answer is no ping's: pinged again; still in
                                  // the loader after EF: EF again
  script_.refuseFinalWrite = 2;   // refused: written again, checked again
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(Tail(), (std::vector<uint8_t>{0xEA, 0xEC, 0xEE, 0xEC, 0xEE, 0xEF, 0x01, 0x01, 0xEF,
                                          0x01, 0x04, 0x04, 0x04}));
  EXPECT_EQ(script_.address16Reads.load(), 3);
  EXPECT_EQ(script_.recoveries.load(), 0);
}

// A lost exchange with the boot loader looks at the loader's address
// first: the identity search cannot find a device in its loader.
TEST_F(WorkerLogic, LostReplyInTheLoaderIsLookedForAtTheLoaderFirst) {
  script_.failReady = 1;
  script_.loaderAnswersPing = 1;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(link_.Count(kServiceReady), 2u);
  EXPECT_EQ(script_.recoveries.load(), 0);
}

// After EF, failed pings with a search after each go on for the limit's
// time, however many there are; then the upgrade ends as failed, the device
// lost, not as a success.
TEST_F(WorkerLogic, DeviceLostAfterExitForTheLimitEndsTheUpgradeAsFailed) {
  script_.pingPlan = std::string(1000, 'f');
  EXPECT_EQ(Upgrade(), PROGRAMMING_LOST_AFTER_EXIT);
  const size_t searches = kLostAfterExitLimitMs / 3000;  // each takes 3 s here
  EXPECT_EQ(link_.Count(kPing), searches + 1);
  EXPECT_EQ(script_.recoveries.load(), static_cast<int>(searches));
  EXPECT_EQ(link_.Count(kWriteMemberCode), 0u);
}

// A device programmed from its loader without an identity is not searched
// for by one: after EF it is the running device that appeared on the bus.
TEST_F(WorkerLogic, ADeviceWithoutIdentityIsTheOneThatAppeared) {
  record_.serialNumber = 0;
  record_.bootMode = 1;
  std::snprintf(record_.modelNumber, sizeof record_.modelNumber, "QRF-BOOT");
  programmingWorker.knownSerials[0] = 2016;
  programmingWorker.knownCount = 1;
  script_.pingPlan = "f";
  script_.appearedAt = 23;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(script_.recoveries.load(), 0) << "no search by an identity it does not have";
  EXPECT_EQ(script_.appearedLooks.load(), 1);
  EXPECT_EQ(script_.appearedKnown.load(), 1);
  EXPECT_EQ(record_.address, 23);
  EXPECT_EQ(script_.lastDestination.load(), 23) << "the final write goes where it runs";
}

// Unattended, a loader that answers without the job getting anywhere ends
// it within its bound, naming the state; a person at the screens waits.
TEST_F(WorkerLogic, NoProgressInTheLoaderEndsAnUnattendedJobWithinItsBound) {
  script_.failReady = 1000000;
  programmingWorker.stallLimitMs = 60000;
  EXPECT_EQ(Upgrade(), PROGRAMMING_NO_PROGRESS);
  EXPECT_EQ(programmingWorker.stalledIn.load(), ProgrammingState::SEND_EE);
  // Each round's search takes 3 s of the test's clock: the bound, not a count.
  EXPECT_GE(script_.recoveries.load(), 60000 / 3000 - 1);
  EXPECT_LE(script_.recoveries.load(), 60000 / 3000 + 1);
  EXPECT_EQ(link_.Count(kServiceExitLoader), 0u);
}

TEST_F(WorkerLogic, PingCountStartsAgainAfterEfIsAnswered) {
  // 45 failures, the loader's answer (EF again), 45 more, each with a search
  // of 3 s: the limit is passed only if its clock went on over the answered EF.
  script_.pingPlan = std::string(45, 'f') + "c" + std::string(45, 'f');
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(link_.Count(kServiceExitLoader), 2u);
  EXPECT_EQ(link_.Count(kWriteMemberCode), 1u);
  EXPECT_EQ(script_.recoveries.load(), 90);
  // The device found elsewhere is where the later requests went.
  EXPECT_EQ(record_.address, 19);
  EXPECT_EQ(script_.lastDestination.load(), 19);
}

// A lost entry request leaves the device running its application at its
// own address: the search asks it again instead of looking for ever, and
// says so once the search has gone on for a while.
TEST_F(WorkerLogic, LostEntryIsSentAgainWhileTheDeviceStillRuns) {
  script_.entriesBeforeLoader = 2;
  script_.runningAt = 17;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Tail(), (std::vector<uint8_t>{0xEA, 0xEA, 0xEC, 0xEE, 0xEF, 0x01, 0x04}));
  EXPECT_EQ(link_.Requests()[1],
            Bytes(std::begin(kEnterLoaderRequest), std::end(kEnterLoaderRequest)));
  EXPECT_NE(out.find(" The device is still running its application; asking it again to enter "
                     "its boot loader.\r\n"),
            std::string::npos);
}

// A device that does not answer from its application is not asked again;
// a long search prints one line, not one per round.
TEST_F(WorkerLogic, LongSearchForASilentDeviceSaysSoOnce) {
  script_.loaderMisses = 10;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(link_.Count(kServiceEnterLoader), 1u);
  const std::string line = " Still looking for the device in its boot loader.\r\n";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(line, first + 1), std::string::npos);
}

struct OwnAddressCase {
  const char* name;
  uint8_t identityAt;  // where the upgraded device's identity answers
  int recoveries;      // full searches that follow
  uint8_t address;     // where the device is taken to be afterwards
};

// Out of its loader the device is looked for at its own address first; a
// running device there is taken only when it is the upgraded one.
const OwnAddressCase kOwnAddressCases[] = {
    {"TheDeviceItselfIsTaken", 17, 0, 17},
    {"AnotherDeviceThereIsNot", 0, 1, 19},
};

class OwnAddress : public WorkerLogic, public testing::WithParamInterface<OwnAddressCase> {};

TEST_P(OwnAddress, AfterTheLoaderOnlyTheDeviceItselfIsTakenAtItsAddress) {
  const OwnAddressCase& k = GetParam();
  script_.pingPlan = "f";  // the first ping after EF is lost
  script_.runningAt = 17;  // something runs at the device's own address
  script_.identityAt = k.identityAt;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(script_.recoveries.load(), k.recoveries);
  EXPECT_EQ(record_.address, k.address);
  EXPECT_EQ(script_.lastDestination.load(), k.address);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnAddress, testing::ValuesIn(kOwnAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LostExitCase {
  const char* name;
  uint8_t address;     // the device's own address
  uint8_t identityAt;  // where it runs the new firmware (0: not found there)
  int loaderAnswers;   // the loader still answers its ping
  size_t exits;        // EF requests sent
  int recoveries;      // full searches
  uint8_t after;       // where the ping and the final write go
};

// EF carried out but its reply lost: a device found running is not sent EF
// again at the loader's address; one still in its loader is.
const LostExitCase kLostExitCases[] = {
    {"RunningAtItsOwnAddressOutsideTheRange", 5, 5, 0, 1, 0, 5},
    {"RunningElsewhereInTheRange", 17, 0, 0, 1, 1, 19},
    {"StillInItsLoader", 17, 0, 1, 2, 0, kLoaderAddress},
};

class LostExit : public WorkerLogic, public testing::WithParamInterface<LostExitCase> {};

TEST_P(LostExit, DeviceFoundRunningGoesOnAsAfterTheReply) {
  const LostExitCase& k = GetParam();
  record_.address = k.address;
  script_.failExit = 1;
  script_.identityAt = k.identityAt;
  script_.loaderAnswersPing = k.loaderAnswers;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(link_.Count(kServiceExitLoader), k.exits);
  EXPECT_EQ(link_.Count(kPing), 1u);
  EXPECT_EQ(link_.Count(kWriteMemberCode), 1u);
  EXPECT_EQ(script_.recoveries.load(), k.recoveries);
  EXPECT_EQ(script_.lastDestination.load(), k.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostExit, testing::ValuesIn(kLostExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoaderStayCase {
  const char* name;
  size_t loaderAnswers;  // pings after EF answered from the boot loader
  int result;
  size_t exits;
  size_t finalWrites;
  bool failureSaid;
};

// After EF a device may stay in its loader for seconds, asked again every
// half second; one still there after the limit ends the upgrade as failed,
// with a line that says so, instead of cycling EF and the ping for ever. The
// limit is a time: however quickly the loader answers, a device that
// lingers 3 s (six more EFs) starts, and one that stays is asked for the
// whole limit.
constexpr size_t kExitsWithinTheLimit = kLoaderStayLimitMs / kExitAgainMs;
const LoaderStayCase kLoaderStayCases[] = {
    {"LingersThreeSecondsThenStarts", 6, PROGRAMMING_OK, 7, 1, false},
    {"LingersAlmostTheLimitThenStarts", kExitsWithinTheLimit - 1, PROGRAMMING_OK,
     kExitsWithinTheLimit, 1, false},
    {"StaysForGood", 1000, PROGRAMMING_STAYS_IN_LOADER, kExitsWithinTheLimit + 1, 0, true},
};

class LoaderStay : public WorkerLogic, public testing::WithParamInterface<LoaderStayCase> {};

TEST_P(LoaderStay, DeviceThatStaysInItsLoaderEndsTheUpgradeAsFailed) {
  const LoaderStayCase& k = GetParam();
  script_.pingPlan = std::string(k.loaderAnswers, 'c');
  testing::internal::CaptureStdout();
  const int result = Upgrade();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, k.result);
  EXPECT_EQ(link_.Count(kServiceExitLoader), k.exits);
  // Paced: the test's clock moved only by the engine's waits between EFs.
  EXPECT_GE(script_.clockMs.load(), (k.exits - 1) * kExitAgainMs);
  EXPECT_EQ(link_.Count(kWriteMemberCode), k.finalWrites);
  const std::string again =
      " The device is still in its boot loader; asking it again to start the new firmware.\r\n";
  const size_t first = out.find(again);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(again, first + 1), std::string::npos);
  const std::string failed =
      " The device stays in its boot loader: the new firmware did not start and the upgrade did "
      "not take. The device can be programmed again.\r\n";
  EXPECT_EQ(out.find(failed) != std::string::npos, k.failureSaid);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderStay, testing::ValuesIn(kLoaderStayCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestartCase {
  const char* name;
  const char* pings;   // answers to the posted pings ('f' lost, 'c' from the loader)
  uint8_t address;     // the device's own address
  int loaderSilent;    // looks at the loader address that go unanswered
  int loaderAnswers;   // the loader address answers when it is looked at
  uint8_t identityAt;  // where the device is found running
  int identityMisses;  // looks there that miss it
  size_t exits;        // EF requests sent
  int recoveries;      // full searches
  uint8_t after;       // where the final write goes
};

// The ping after EF is lost while the device restarts: it is looked for at
// the loader address and at its own address for a while, and found there
// without the full search, in its loader or running its new firmware.
const RestartCase kRestartCases[] = {
    {"BackInItsLoader", "fc", 17, 2, 1, 0, 0, 2, 0, kLoaderAddress},
    {"RunningAtItsOwnAddressOutsideTheRange", "f", 5, 0, 0, 5, 2, 1, 0, 5},
    {"NowhereToBeSeen", "f", 17, 0, 0, 0, 0, 1, 1, 19},
};

class Restart : public WorkerLogic, public testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, DeviceRestartingAfterEfIsFoundWithoutTheFullSearch) {
  const RestartCase& k = GetParam();
  record_.address = k.address;
  script_.pingPlan = k.pings;
  script_.loaderSilentPings = k.loaderSilent;
  script_.loaderAnswersPing = k.loaderAnswers;
  script_.identityAt = k.identityAt;
  script_.identityMisses = k.identityMisses;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(link_.Count(kServiceExitLoader), k.exits);
  EXPECT_EQ(link_.Count(kWriteMemberCode), 1u);
  EXPECT_EQ(script_.recoveries.load(), k.recoveries);
  EXPECT_EQ(script_.lastDestination.load(), k.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Restart, testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoaderSearchCase {
  const char* name;
  uint32_t product;
  uint8_t loaderAt;
  std::vector<std::pair<uint8_t, uint8_t>> searches;  // first and last, in order
};

// The loader is looked for at the device's own address, over the search
// range, and at the product's boot address when the range leaves it out.
const LoaderSearchCase kLoaderSearchCases[] = {
    {"BootAddressInTheRange", 20, 16, {{17, 17}, {16, 31}}},
    {"BootAddressAboveTheRange", 25, 32, {{17, 17}, {16, 31}, {32, 32}}},
};

class LoaderSearch : public WorkerLogic, public testing::WithParamInterface<LoaderSearchCase> {};

TEST_P(LoaderSearch, OwnAddressThenRangeThenBootAddress) {
  const LoaderSearchCase& k = GetParam();
  record_.hardwareId = k.product;
  script_.loaderOnlyAt = k.loaderAt;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(script_.loaderSearches, k.searches);
  EXPECT_EQ(script_.eraseDestination.load(), k.loaderAt);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderSearch, testing::ValuesIn(kLoaderSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerLogic, WithoutPostFlashTheUpgradeEndsAfterTheCheck) {
  commandLineOptions.postFlashWrite = NO;
  EXPECT_EQ(Upgrade(), PROGRAMMING_OK);
  EXPECT_EQ(Tail(), (std::vector<uint8_t>{0xEA, 0xEC, 0xEE, 0xEF, 0x01}));
  EXPECT_EQ(script_.address16Reads.load(), 0);
}

TEST_F(WorkerLogic, PortThatCannotOpen) {
  ops_.openBusPort = service::OpenBusPort;  // the real one, on a port that is not there
  std::snprintf(record_.portName, sizeof record_.portName, "/nonexistent/tty");
  EXPECT_EQ(Upgrade(), PROGRAMMING_PORT_FAILED);
  EXPECT_TRUE(link_.Requests().empty());
  RequestBusScan("/nonexistent/tty", 4, 32);
  EXPECT_EQ(WaitJob(5000), PROGRAMMING_PORT_FAILED);
  service::DeviceRecord found[kScanCapacity];
  EXPECT_EQ(CopyScanResults(found), 0);
}

struct Address16Case {
  const char* name;
  uint8_t address;
  uint32_t product;
  int occupiedReads;  // reads at 16 that find a device before it is free
  int prompts;
};

const Address16Case kAddress16Cases[] = {
    {"AboveSixteenAskedUntilFree", 18, 20, 2, 2},
    {"AtSixteenNeverAsked", 16, 20, 1, 0},
    {"Product17NeverAsked", 18, 17, 1, 0},
    {"Product25NeverAsked", 18, 25, 1, 0},
    {"Product31NeverAsked", 18, 31, 1, 0},
    {"NobodyAtSixteen", 18, 20, 0, 0},
};

class Address16 : public WorkerLogic, public testing::WithParamInterface<Address16Case> {};

TEST_P(Address16, PromptShownOnlyWhenSomeoneSitsAtSixteenBelowTheDevice) {
  const Address16Case& c = GetParam();
  script_.someoneAt16 = c.occupiedReads;
  testing::internal::CaptureStdout();
  const int asked = CheckAddress16("fake", c.address, c.product);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(asked, c.prompts);
  EXPECT_EQ(script_.keys.load(), c.prompts);
  if (c.prompts > 0) {
    EXPECT_NE(out.find("\n Please move the device at address 1 to an unused address. \n"
                       " If there are no empty slots 1-16, please remove the device at address 1.\n"
                       " Press any key to continue.\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Address16, testing::ValuesIn(kAddress16Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgrammingStates, NamesAndNumbers) {
  EXPECT_STREQ(ProgrammingStateName(ProgrammingState::SEND_EF), "SEND_EF");
  EXPECT_EQ(static_cast<int>(ProgrammingState::SEND_EF), 11);
  EXPECT_EQ(static_cast<int>(ProgrammingState::POST_FLASH), 13);
  EXPECT_STREQ(ProgrammingStateName(static_cast<ProgrammingState>(9)), "?");
}

}  // namespace
