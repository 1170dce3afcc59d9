// The backup and restore worker over the real link against a simulated
// device (bussim as a child process), with real backup files in a temporary
// folder. The link's send is watched, so that a test can see every request
// the worker made and can make chosen requests go unanswered (they are sent
// to an address nobody holds).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/screens.h"
#include "backup/backup_worker.h"
#include "link/tarbus_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/sync.h"
#include "service/bussim_child.h"
#include "service/device_services.h"
#include "service/transport.h"
#include "upgrade/relocation.h"
#include "support/folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using servicetest::BusSim;

constexpr uint8_t kHomeAddress = 17;
constexpr uint8_t kFactoryAddress = 16;  // and the boot loader's
constexpr uint8_t kSilentAddress = 99;
constexpr uint32_t kSerial = 4242;
const char kModel[] = "QRF-TC-2000";
const char kFileName[] = "QRF-TC-20004242-31.tbi";
const char kPartName[] = "QRF-TC-20004242-31.tbi.part";

// ---- the watched link -------------------------------------------------------

struct LossRule {
  Bytes prefix;       // requests that start so
  int remaining;      // go unanswered this many more times
  Bytes sendInstead;  // when set: are answered as if they were this request
};

// The backup file's two names as a request went out (the worker waits for
// its answer then, and changes no file).
struct NamesAtSend {
  Bytes request;
  bool file;  // kFileName
  bool part;  // kPartName
};

bool Exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

std::mutex wireMutex;
std::vector<Bytes> wireSent;     // every request the link took, in order
std::vector<NamesAtSend> namesAtSend;
std::vector<LossRule> lossRules;
void (*beforeSend)(const unsigned char* data, unsigned short length) = nullptr;

bool StartsWith(const unsigned char* data, unsigned short length, const Bytes& prefix) {
  return length >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

unsigned char WatchedSendFrame(const char* portName, unsigned char destination,
                               const unsigned char* data, unsigned short length,
                               unsigned char expectReply) {
  if (beforeSend != nullptr) beforeSend(data, length);
  const NamesAtSend names = {Bytes(data, data + length), Exists(kFileName), Exists(kPartName)};
  LossRule* rule = nullptr;
  {
    std::lock_guard<std::mutex> hold(wireMutex);
    for (LossRule& r : lossRules)
      if (r.remaining > 0 && StartsWith(data, length, r.prefix)) rule = &r;
  }
  const bool swapped = rule != nullptr && !rule->sendInstead.empty();
  const unsigned char* wire = swapped ? rule->sendInstead.data() : data;
  const unsigned short wireLength =
      swapped ? static_cast<unsigned short>(rule->sendInstead.size()) : length;
  const unsigned char sent = TarbusLink_SendFrame(
      portName, rule != nullptr && !swapped ? kSilentAddress : destination, wire, wireLength,
      expectReply);
  if (sent == 0) {
    std::lock_guard<std::mutex> hold(wireMutex);
    wireSent.emplace_back(data, data + length);
    namesAtSend.push_back(names);
    if (rule != nullptr) --rule->remaining;
  }
  return sent;
}

const service::BusLinkOps kWatchedLink = {TarbusLink_Init, TarbusLink_UnInit, WatchedSendFrame};

void LoseRequests(const Bytes& prefix, int times) {
  std::lock_guard<std::mutex> hold(wireMutex);
  lossRules.push_back({prefix, times, {}});
}

// The next request that starts with `prefix` gets the answer to `instead`:
// what a late answer to an earlier request looks like to the worker.
void AnswerOnceAsIf(const Bytes& prefix, const Bytes& instead) {
  std::lock_guard<std::mutex> hold(wireMutex);
  lossRules.push_back({prefix, 1, instead});
}

std::vector<Bytes> SentStartingWith(const Bytes& prefix) {
  std::lock_guard<std::mutex> hold(wireMutex);
  std::vector<Bytes> found;
  for (const Bytes& request : wireSent)
    if (StartsWith(request.data(), static_cast<unsigned short>(request.size()), prefix))
      found.push_back(request);
  return found;
}

void ForgetWire() {
  std::lock_guard<std::mutex> hold(wireMutex);
  wireSent.clear();
  namesAtSend.clear();
  lossRules.clear();
  beforeSend = nullptr;
}

std::vector<NamesAtSend> NamesSeen() {
  std::lock_guard<std::mutex> hold(wireMutex);
  return namesAtSend;
}

// ---- the device's identity, found where the tests' device can be -----------

bool IsTheDevice(const char* port, uint8_t address, const char* model, uint32_t serial) {
  char text[32] = {0};
  service::MemberValue value;
  value.text = text;
  value.textSize = sizeof text;
  if (service::ReadMember(port, address, 1, 9, 1, value) != 0 || std::strcmp(text, model) != 0)
    return false;
  service::MemberValue number;
  return service::ReadMember(port, address, 1, 7, 1, number) == 0 && number.value == serial;
}

uint8_t FindAtHomeOrFactory(const char* port, uint8_t, uint8_t, uint32_t, const char* model,
                            uint32_t serial) {
  for (uint8_t address : {kHomeAddress, kFactoryAddress})
    if (IsTheDevice(port, address, model, serial)) return address;
  return kNoDevice;
}

int SettledAtOnce(const char*, uint8_t) { return 1; }

// The backup file as the worker settles the device, the last step before it
// says the job has ended. Worker thread; read after the job's end.
struct {
  bool file, part;
  Bytes content;
} atSettle;

int SettledNotingTheFile(const char*, uint8_t) {
  atSettle.file = Exists(kFileName);
  atSettle.part = Exists(kPartName);
  atSettle.content.clear();
  if (std::FILE* f = std::fopen(kFileName, "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) atSettle.content.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return 1;
}

// ---- files ------------------------------------------------------------------

Bytes ReadWhole(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using testsupport::NamesStartingWith;

// The bodies of a well-formed backup file.
std::vector<Bytes> Records(const Bytes& file) {
  std::vector<Bytes> bodies;
  size_t at = 0;
  while (at + 2 <= file.size()) {
    const size_t length = file[at] | (file[at + 1] << 8);
    if (at + 2 + length > file.size()) break;
    bodies.emplace_back(file.begin() + static_cast<long>(at + 2),
                        file.begin() + static_cast<long>(at + 2 + length));
    at += 2 + length;
  }
  return bodies;
}

Bytes WithLength(const Bytes& body) {
  Bytes record = {static_cast<uint8_t>(body.size() & 0xFF), static_cast<uint8_t>(body.size() >> 8)};
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

std::string Digest(const std::string& statePath) {
  std::ifstream in(statePath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::string key = "\"settings_digest\": \"";
  const size_t at = all.find(key);
  return at == std::string::npos ? std::string() : all.substr(at + key.size(), 16);
}

std::string Scenario() { return servicetest::SourceDir() + "/tests/backup/backup.scn"; }

// ---- the fixture: a device on a bus, the worker stepping, a folder ----------

class BackupWorkerBus : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/fbwXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_TRUE(sim_.Start({"--scenario", Scenario(), "--fast", "--state", StatePath()}));
    ForgetWire();
    service::SetBusLinkOps(&kWatchedLink);
    ASSERT_EQ(service::OpenBusPort(sim_.port()), 0);
    portOpen_ = true;

    InitBackupWorker();
    SetBackupRecovery(FindAtHomeOrFactory);
    SetBackupSettle(SettledAtOnce);
    stop_.store(false);
    worker_ = std::thread([this] {
      while (!stop_.load()) {
        BackupStep();
        platform::SleepMs(10);
      }
    });

    record_ = {};
    std::snprintf(record_.portName, sizeof record_.portName, "%s", sim_.port());
    record_.address = kHomeAddress;
    record_.hardwareId = 20;
    record_.serialNumber = kSerial;
    std::snprintf(record_.modelNumber, sizeof record_.modelNumber, "%s", kModel);
  }

  void TearDown() override {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    StopBus();
    service::SetBusLinkOps(nullptr);
    SetBackupRecovery(nullptr);
    SetBackupSettle(nullptr);
    ASSERT_EQ(chdir(home_), 0);
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }

  std::string StatePath() const { return dir_ + "/state.json"; }

  // Closes the port and ends the simulator, which writes its state.
  void StopBus() {
    if (portOpen_) service::CloseBusPort(sim_.port());
    portOpen_ = false;
    sim_.Stop();
  }

  // The digest of the scenario's device as it starts.
  std::string DigestAtStart() {
    BusSim fresh;
    const std::string path = dir_ + "/fresh.json";
    if (!fresh.Start({"--scenario", Scenario(), "--fast", "--state", path})) return "no bussim";
    fresh.Stop();
    return Digest(path);
  }

  // Waits for the worker's job as the screens do; -1 when it never ends.
  static int JobResult() {
    for (int seconds = 0; seconds < 150; ++seconds) {
      const int result = WaitBackupWorker(1000);
      if (result != BACKUP_RUNNING) return result;
    }
    return -1;
  }

  void Send(uint8_t address, const Bytes& request) {
    uint8_t reply[service::kReplyBufferSize];
    uint16_t length = 0;
    uint8_t code = 0;
    ASSERT_EQ(service::SendRequest(sim_.port(), address, request.data(),
                                   static_cast<uint16_t>(request.size()), 1, nullptr, reply,
                                   &length, &code),
              0);
    ASSERT_EQ(code, UPCALL_DATA);
    ASSERT_GE(length, 2);
  }

  bool WaitForPing(uint8_t address, int answer) {
    for (int i = 0; i < 40; ++i) {
      if (service::PingDevice(sim_.port(), address) == answer) return true;
      platform::SleepMs(100);
    }
    return false;
  }

  // An upgrade in short: into the boot loader, one chunk, out again. The
  // device comes back with factory settings at the factory address.
  void UpgradeResettingSettings() {
    const Bytes entry = {0x01, 0xEA, 0x5C, 0x3A, 0x1E, 0x47};
    ASSERT_EQ(service::PostRequest(sim_.port(), kHomeAddress, entry.data(), 6, 0, nullptr), 0);
    ASSERT_TRUE(WaitForPing(kFactoryAddress, 2)) << "not in its boot loader";
    Send(kFactoryAddress, {0x01, 0xEC});
    Send(kFactoryAddress, {0x01, 0xEE});
    Send(kFactoryAddress, {0x01, 0xED, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0xAA});
    Send(kFactoryAddress, {0x01, 0xEF});
    ASSERT_TRUE(WaitForPing(kFactoryAddress, 1)) << "not back in its application";
  }

  uint32_t Member(uint8_t address, uint8_t cls, uint8_t member, uint8_t instance) {
    service::MemberValue value;
    EXPECT_EQ(service::ReadMember(sim_.port(), address, cls, member, instance, value), 0);
    return value.value;
  }

  int Backup() {
    if (StartBackup(record_, kHomeAddress) != 1) return -2;
    return JobResult();
  }

  BusSim sim_;
  bool portOpen_ = false;
  std::string dir_;
  char home_[4096] = {0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
  service::DeviceRecord record_{};
};

TEST_F(BackupWorkerBus, RestoreAfterAnUpgradeThatResetTheSettingsGivesThemBack) {
  const std::string before = DigestAtStart();
  ASSERT_EQ(before.size(), 16u);

  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  EXPECT_EQ(backupInProgress.load(), 0);
  const Bytes file = ReadWhole(kFileName);
  const std::vector<Bytes> records = Records(file);
  std::vector<std::pair<int, int>> pairs;
  for (const Bytes& body : records) pairs.emplace_back(body[0], body[1]);
  // Every class but 16, every instance, in the device's order.
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {3, 2}, {4, 1}, {5, 1}, {17, 1}}));

  UpgradeResettingSettings();
  ASSERT_EQ(Member(kFactoryAddress, 3, 1, 1), 200u) << "the settings were not reset";

  ForgetWire();
  // The real search and settle command: the restore of class 17 moves the
  // device home, and the worker must follow it there.
  SetBackupRecovery(nullptr);
  SetBackupSettle(nullptr);
  ASSERT_EQ(StartRestore(record_, kFactoryAddress), 1);
  EXPECT_EQ(JobResult(), BACKUP_COMPLETE);
  EXPECT_FALSE(Exists(kFileName));

  // Class 3 records went back without member 7 (read-only on the device);
  // the others exactly as the file holds them.
  const std::vector<Bytes> writes = SentStartingWith({0x01, 0x0A});
  ASSERT_EQ(writes.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    Bytes whole = {0x01, 0x0A};
    whole.insert(whole.end(), records[i].begin(), records[i].end());
    if (records[i][0] != 3) {
      EXPECT_EQ(writes[i], whole);
      continue;
    }
    ASSERT_EQ(writes[i].size(), whole.size() - 3);  // member 7 was a u8: 3 octets
    EXPECT_EQ(writes[i][4], whole[4] - 1);
    for (size_t at = 5; at < writes[i].size();) {
      EXPECT_NE(writes[i][at], 7) << "member 7 sent for class 3";
      service::MemberValue value;
      at += 1 + service::DecodeValue(std::span(writes[i]).subspan(at + 1), value);
    }
  }

  // The address setting took the device home again; the restore followed it.
  EXPECT_EQ(Member(kHomeAddress, 3, 1, 1), 215u);
  StopBus();
  EXPECT_EQ(Digest(StatePath()), before);
}

TEST_F(BackupWorkerBus, ASecondBackupKeepsTheFirstFile) {
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  const Bytes first = ReadWhole(kFileName);
  ASSERT_FALSE(first.empty());

  service::MemberValue changed;
  changed.type = service::VALUE_U16;
  changed.value = 230;
  ASSERT_EQ(service::WriteMember(sim_.port(), kHomeAddress, 3, 1, 1, changed), 0);
  ForgetWire();
  EXPECT_EQ(Backup(), BACKUP_EXISTING_FILE_KEPT);
  EXPECT_EQ(ReadWhole(kFileName), first);
  EXPECT_EQ(backupInProgress.load(), 0);
  // Nothing is read for a file that is not written.
  EXPECT_EQ(SentStartingWith({0x01, 0x02, 0x02}).size(), 1u);
  EXPECT_TRUE(SentStartingWith({0x01, 0x02, 0x03}).empty());
  EXPECT_TRUE(SentStartingWith({0x01, 0x05}).empty());
}

// The file is written under its part name and has its own name only once it
// is whole: at every request of the backup the name is free, when the job
// ends the file is under its name alone, record for record what the device
// answers.
TEST_F(BackupWorkerBus, TheFileHasItsNameOnlyWhenWhole) {
  SetBackupSettle(SettledNotingTheFile);
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);

  const std::vector<NamesAtSend> seen = NamesSeen();
  // The identity reads and the class list come before the file; every
  // instance list and read after it.
  bool created = false;
  int reads = 0;
  for (const NamesAtSend& at : seen) {
    SCOPED_TRACE(testing::PrintToString(at.request));
    const auto starts = [&at](const Bytes& prefix) {
      return StartsWith(at.request.data(), static_cast<unsigned short>(at.request.size()), prefix);
    };
    created = created || starts({0x01, 0x02, 0x03});
    if (starts({0x01, 0x05})) ++reads;
    EXPECT_FALSE(at.file) << "the name was taken while the file was written";
    EXPECT_EQ(at.part, created);
  }
  EXPECT_GE(reads, 6);
  // Before the job's end was said, the file had its name and the part was gone.
  EXPECT_TRUE(atSettle.file);
  EXPECT_FALSE(atSettle.part);
  const Bytes file = ReadWhole(kFileName);
  EXPECT_EQ(atSettle.content, file);
  EXPECT_EQ(NamesStartingWith("QRF-TC-20004242"), std::vector<std::string>{kFileName});

  const std::vector<Bytes> records = Records(file);
  ASSERT_EQ(records.size(), 6u);
  size_t whole = 0;
  for (const Bytes& body : records) {
    whole += 2 + body.size();
    uint8_t reply[service::kReplyBufferSize];
    uint16_t length = 0;
    uint8_t code = 0;
    const uint8_t read[] = {0x01, 0x05, body[0], body[1]};
    ASSERT_EQ(service::SendRequest(sim_.port(), kHomeAddress, read, sizeof read, 1, nullptr, reply,
                                   &length, &code),
              0);
    ASSERT_GE(length, 2);
    EXPECT_EQ(Bytes(reply + 2, reply + length), body) << int(body[0]) << "/" << int(body[1]);
  }
  EXPECT_EQ(whole, file.size()) << "octets after the last record";
}

// A part a killed run left behind is no backup: a restore finds nothing to
// restore, and the next backup deletes it and writes the file afresh.
TEST_F(BackupWorkerBus, AStrayPartIsNeverTakenForABackup) {
  // A whole record of a class the device has, and half of the next.
  Bytes stray = WithLength({4, 1, 1, 2, 7, 1, 9});
  stray.insert(stray.end(), {20, 0, 3, 1});
  WriteWhole(kPartName, stray);

  ASSERT_EQ(StartRestore(record_, kHomeAddress), 1);
  EXPECT_EQ(JobResult(), BACKUP_COMPLETE);
  EXPECT_TRUE(SentStartingWith({0x01, 0x0A}).empty()) << "the part was restored";

  ForgetWire();
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);  // not "Using Existing Backup File"
  EXPECT_FALSE(Exists(kPartName));
  std::vector<std::pair<int, int>> pairs;
  for (const Bytes& body : Records(ReadWhole(kFileName))) pairs.emplace_back(body[0], body[1]);
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {3, 2}, {4, 1}, {5, 1}, {17, 1}}));
}

// A file that cannot take its name (a folder took it while the settings
// were read) is no backup: the part is deleted, the job fails and says so,
// and what holds the name is left alone.
TEST_F(BackupWorkerBus, AFileThatCannotTakeItsNameIsDeletedAndTheBackupFails) {
  beforeSend = [](const unsigned char* data, unsigned short) {
    if (data[1] == 0x05) mkdir(kFileName, 0700);
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(Backup(), BACKUP_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                std::string("Failed to Write Backup File ") + kFileName + "\r\n"),
            std::string::npos);
  EXPECT_EQ(backupInProgress.load(), 0);
  EXPECT_FALSE(Exists(kPartName));
  struct stat st;
  ASSERT_EQ(lstat(kFileName, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(BackupWorkerBus, ALinkPlantedUnderTheNameIsNotFollowed) {
  ASSERT_EQ(symlink("elsewhere.tbi", kFileName), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Backup(), BACKUP_FAILED);  // nothing to fall back on: no success claimed
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to Create Backup File"),
            std::string::npos);
  EXPECT_FALSE(Exists("elsewhere.tbi"));
  EXPECT_EQ(backupInProgress.load(), 0);
  EXPECT_TRUE(SentStartingWith({0x01, 0x05}).empty());
}

TEST_F(BackupWorkerBus, AClassWhoseInstanceListFailsFourTimesIsLeftOut) {
  struct Case {
    int losses;
    bool classKept;
    int result;
  };
  for (const Case c : {Case{3, true, BACKUP_COMPLETE}, Case{4, false, BACKUP_FAILED}}) {
    SCOPED_TRACE(c.losses);
    ForgetWire();
    std::remove(kFileName);
    LoseRequests({0x01, 0x02, 0x03, 0x04}, c.losses);
    EXPECT_EQ(Backup(), c.result);
    std::vector<int> classes;
    for (const Bytes& body : Records(ReadWhole(kFileName))) classes.push_back(body[0]);
    if (c.classKept) {
      EXPECT_EQ(classes, (std::vector<int>{1, 3, 3, 4, 5, 17}));
    } else {
      EXPECT_EQ(classes, (std::vector<int>{1, 3, 3, 5, 17}));  // the next class still came
    }
  }
}

TEST_F(BackupWorkerBus, ARecordOfAnotherInstanceIsNotKeptAndTheReadIsRepeated) {
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  const std::vector<Bytes> whole = Records(ReadWhole(kFileName));
  ASSERT_EQ(whole.size(), 6u);
  std::remove(kFileName);
  ForgetWire();
  const Bytes readSecond = {0x01, 0x05, 0x03, 0x02};
  AnswerOnceAsIf(readSecond, {0x01, 0x05, 0x03, 0x01});
  EXPECT_EQ(Backup(), BACKUP_COMPLETE);
  EXPECT_EQ(Records(ReadWhole(kFileName)), whole) << "each instance once, the asked one included";
  EXPECT_EQ(SentStartingWith(readSecond).size(), 2u);
}

TEST_F(BackupWorkerBus, ARecordThatDoesNotGoBackKeepsTheFile) {
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  const Bytes backup = ReadWhole(kFileName);
  struct Case {
    const char* name;
    int losses;         // of the class 4 record's write
    Bytes extraRecord;  // appended to the file
    const char* message;
  };
  const Case cases[] = {
      {"lost four times", 4, {}, "Restoring Class 4 Instance 1 Timed Out\r\n"},
      // Class 4 has no instance 9: the device refuses the write.
      {"refused", 0, {4, 9, 1, 1, 3, 0, 5}, "Restoring Class 4 Instance 9 Refused\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = backup;
    if (!c.extraRecord.empty()) {
      const Bytes record = WithLength(c.extraRecord);
      file.insert(file.end(), record.begin(), record.end());
    }
    WriteWhole(kFileName, file);
    ForgetWire();
    LoseRequests({0x01, 0x0A, 0x04, 0x01}, c.losses);
    testing::internal::CaptureStdout();
    ASSERT_EQ(StartRestore(record_, kHomeAddress), 1);
    EXPECT_EQ(JobResult(), BACKUP_FAILED);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("keeping backup file"), std::string::npos) << out;
    EXPECT_EQ(ReadWhole(kFileName), file);
    // The records after it still went back.
    EXPECT_EQ(SentStartingWith({0x01, 0x0A, 0x11, 0x01}).size(), 1u);
  }
}

TEST_F(BackupWorkerBus, ADamagedFileIsKeptAndNothingOfTheDamageIsSent) {
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  Bytes good;
  for (const Bytes& body : Records(ReadWhole(kFileName)))
    if (body[0] == 4) good = WithLength(body);
  ASSERT_FALSE(good.empty());

  // What follows the good record; its body looks like a write of class 3.
  Bytes large = {0x58, 0x02, 3, 1, 1, 1, 3, 0, 99};  // L = 600
  large.resize(2 + 600, 0);
  Bytes cut = {20, 0, 3, 1, 1, 1, 3};  // L = 20, five octets there
  // Within the file's bound, but longer than one frame carries.
  Bytes unsendable = {0xF9, 0x01, 5, 1, 1, 4, 10, 0xFF};  // L = 505
  unsendable.resize(2 + 505, 0);
  const struct {
    const char* name;
    Bytes tail;
  } cases[] = {{"length 600", large},
               {"cut short", cut},
               {"one length octet", {0x07}},
               {"longer than a frame", unsendable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    WriteWhole(kFileName, file);
    // No backup in this run: the restore takes the file it finds.
    InitBackupWorker();
    ForgetWire();
    ASSERT_EQ(StartRestore(record_, kHomeAddress), 1);
    EXPECT_EQ(JobResult(), BACKUP_FAILED);
    EXPECT_EQ(ReadWhole(kFileName), file);
    const std::vector<Bytes> writes = SentStartingWith({0x01, 0x0A});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0][2], 4);
  }
}

TEST_F(BackupWorkerBus, IdentityReadsAreRetriedThreeTimes) {
  struct Case {
    int losses;
    int started;
  };
  for (const Case c : {Case{3, 1}, Case{4, 0}}) {
    SCOPED_TRACE(c.losses);
    ForgetWire();
    std::remove(kFileName);
    // The product: the search between the tries reads model and serial.
    LoseRequests({0x01, 0x03, 0x01, 0x01, 0x01, 0x01}, c.losses);
    ASSERT_EQ(StartBackup(record_, kHomeAddress), c.started);
    if (c.started) {
      EXPECT_EQ(JobResult(), BACKUP_COMPLETE);
    }
    EXPECT_EQ(Exists(kFileName), c.started == 1);
  }
}

// A restore that must begin within a bound begins no search for a lost
// device that could not end within it: it gives up at once, and its caller
// ends within the bound; without a bound, or with room, the read is searched
// for and repeated.
std::atomic<int> searches{0};
uint8_t CountedSearch(const char* port, uint8_t first, uint8_t last, uint32_t product,
                      const char* model, uint32_t serial) {
  ++searches;
  return FindAtHomeOrFactory(port, first, last, product, model, serial);
}

TEST_F(BackupWorkerBus, ABoundedRestoreStartBeginsNoSearchItCouldNotEnd) {
  SetBackupRecovery(CountedSearch);
  struct Case {
    uint32_t limitMs;
    int started;
    int searched;
  };
  for (const Case c : {Case{0, 1, 1}, Case{kRecoverLimitMs, 0, 0}, Case{3 * kRecoverLimitMs, 1, 1}}) {
    SCOPED_TRACE(c.limitMs);
    ForgetWire();
    searches = 0;
    // The model number's read goes unanswered once.
    LoseRequests({0x01, 0x03, 0x01, 0x01, 0x09, 0x01}, 1);
    backupWorker.beginLimitMs = c.limitMs;
    backupWorker.beginSince = platform::MonotonicMs();
    EXPECT_EQ(StartRestore(record_, kHomeAddress), c.started);
    backupWorker.beginLimitMs = 0;
    if (c.started == 1) {
      EXPECT_EQ(JobResult(), BACKUP_COMPLETE);
    }
    EXPECT_EQ(searches.load(), c.searched);
  }
}

TEST_F(BackupWorkerBus, ARestoreWithNothingToRestoreEndsAtOnce) {
  ASSERT_EQ(StartRestore(record_, kHomeAddress), 1);
  EXPECT_EQ(JobResult(), BACKUP_COMPLETE);
  EXPECT_TRUE(SentStartingWith({0x01, 0x0A}).empty());
}

TEST_F(BackupWorkerBus, ARestoreWhoseFileIsGoneFails) {
  ASSERT_EQ(Backup(), BACKUP_COMPLETE);
  ASSERT_EQ(std::remove(kFileName), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(StartRestore(record_, kHomeAddress), 1);
  EXPECT_EQ(JobResult(), BACKUP_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                std::string("Failed to Open Restore File ") + kFileName + "\r\n"),
            std::string::npos);
}

// A control event (SIGINT) while the file is written, in a process of its
// own that the event ends: the handler names the part the file is written
// under, deletes it and says so; the file's own name was never taken.
TEST(BackupInterrupted, AControlEventWhileTheFileIsWrittenDeletesIt) {
  char dir[] = "/tmp/fbiXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  BusSim sim;
  ASSERT_TRUE(sim.Start({"--scenario", Scenario(), "--fast"}));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (chdir(dir) != 0) _exit(2);
    // Before any thread starts, as at program start: they inherit the mask.
    platform::ConsoleSetControlHandler(OnConsoleControl);
    service::SetBusLinkOps(&kWatchedLink);
    LoseRequests({0x01, 0x05, 0x11, 0x01}, 1000);  // the last class keeps the file open
    if (service::OpenBusPort(sim.port()) != 0) _exit(3);
    InitBackupWorker();
    SetBackupRecovery(FindAtHomeOrFactory);
    SetBackupSettle(SettledAtOnce);
    std::thread([] {
      for (;;) {
        BackupStep();
        platform::SleepMs(10);
      }
    }).detach();
    service::DeviceRecord record{};
    std::snprintf(record.portName, sizeof record.portName, "%s", sim.port());
    record.hardwareId = 20;
    record.serialNumber = kSerial;
    std::snprintf(record.modelNumber, sizeof record.modelNumber, "%s", kModel);
    if (StartBackup(record, kHomeAddress) != 1) _exit(4);
    for (int i = 0; i < 600; ++i) {
      if (backupInProgress.load() && Exists(kPartName) &&
          !SentStartingWith({0x01, 0x05, 0x11, 0x01}).empty()) {
        if (Exists(kFileName)) _exit(6);
        kill(getpid(), SIGINT);
        for (;;) pause();
      }
      platform::SleepMs(50);
    }
    _exit(5);
  }
  close(out[1]);
  std::string said;
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_NE(said.find(std::string("\n\n Program terminated during backup file creation.\n"
                                  " Deleting file ") + kPartName + "\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("\n Partial backup file successfully deleted.\n\n"), std::string::npos)
      << said;
  EXPECT_FALSE(Exists(std::string(dir) + "/" + kPartName));
  EXPECT_FALSE(Exists(std::string(dir) + "/" + kFileName));
  sim.Stop();
  ASSERT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
