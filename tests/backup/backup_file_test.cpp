// The backup file on its own: names, create-new, the part a file is written
// under and its rename, the record reader's bounds and taking a member out
// of a write request.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "backup/backup_file.h"
#include "platform/file.h"
#include "support/folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

class InTempDir : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/fbfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(home_), 0);
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }
  static void Put(const char* name, const Bytes& bytes) {
    std::FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }
  static Bytes Get(const char* name) {
    Bytes bytes;
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
  }
  static std::vector<std::string> NamesStartingWith(const std::string& start) {
    return testsupport::NamesStartingWith(start);
  }
  std::string dir_;
  char home_[4096];
};

TEST(BackupNames, ModelAndSerialThenSetNumber) {
  char prefix[kBackupPrefixSize];
  char name[kBackupNameSize];
  ASSERT_EQ(FormatBackupNames("M1", 42, prefix, name), 1);
  EXPECT_STREQ(prefix, "M142");
  EXPECT_STREQ(name, "M142-31.tbi");
  ASSERT_EQ(FormatBackupNames("QRF-TC-2000", -7, prefix, name), 1);
  EXPECT_STREQ(name, "QRF-TC-2000-7-31.tbi");
}

TEST(BackupNames, ANameThatWouldBeCutIsRefused) {
  char prefix[kBackupPrefixSize];
  char name[kBackupNameSize];
  // 31 characters of model and a ten-digit serial number: cut, the name
  // could be another device's.
  EXPECT_EQ(FormatBackupNames("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 1234567890, prefix, name), 0);
  EXPECT_STREQ(name, "");
  // The longest that fits: 40 characters of prefix, 47 of name.
  ASSERT_EQ(FormatBackupNames("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 123456789, prefix, name), 1);
  EXPECT_EQ(std::string(name).size(), 47u);
}

TEST(BackupNames, ADevicesTextNeverMakesAPath) {
  struct Case {
    const char* model;
    const char* name;
  };
  const Case cases[] = {
      {"../../x/PWN", "___.__x_PWN7-31.tbi"},
      {"..", "__7-31.tbi"},
      {"a\\b", "a_b7-31.tbi"},
      {"TC\x1b[2J\x9b", "TC__2J_7-31.tbi"},
      {"QRF-TC-2000 v1.2+", "QRF-TC-2000_v1.2+7-31.tbi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    char prefix[kBackupPrefixSize];
    char name[kBackupNameSize];
    ASSERT_EQ(FormatBackupNames(c.model, 7, prefix, name), 1);
    EXPECT_STREQ(name, c.name);
  }
}

// A model whose name before its first '.' is a device of Windows gives no
// name that opens the device there; every other name stays as files already
// have it.
TEST(BackupNames, NoNameIsAReservedDeviceName) {
  struct Case {
    const char* model;
    const char* name;
  };
  const Case cases[] = {
      {"CON.", "CON_.7-31.tbi"},
      {"con.x", "con_.x7-31.tbi"},
      {"NUL.2000", "NUL_.20007-31.tbi"},
      {"Aux.", "Aux_.7-31.tbi"},
      {"prn.1", "prn_.17-31.tbi"},
      {"COM1.", "COM1_.7-31.tbi"},
      {"lpt9.a", "lpt9_.a7-31.tbi"},
      {"COM0.", "COM0_.7-31.tbi"},
      {"CON:", "CON_7-31.tbi"},    // no '.': the serial number follows in the stem
      {"NUL", "NUL7-31.tbi"},      // "NUL7-31" is no device
      {"COM", "COM7-31.tbi"},      // "COM7-31" neither
      {"CONX.", "CONX.7-31.tbi"},  // not reserved: kept as it was
      {"COM10.", "COM10.7-31.tbi"},
      {"LPT.", "LPT.7-31.tbi"},
      {"XCON.", "XCON.7-31.tbi"},
      {"QRF-TC-2000", "QRF-TC-20007-31.tbi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    char prefix[kBackupPrefixSize];
    char name[kBackupNameSize];
    ASSERT_EQ(FormatBackupNames(c.model, 7, prefix, name), 1);
    EXPECT_STREQ(name, c.name);
    // The device's own names (port part and number) follow the prefix.
    EXPECT_EQ(std::string(name).rfind(prefix, 0), 0u);
  }
  // The '_' that makes it safe may not make the name longer than it may be.
  char prefix[kBackupPrefixSize];
  char name[kBackupNameSize];
  EXPECT_EQ(FormatBackupNames("CON.ABCDEFGHIJKLMNOPQRSTUVWXYZ0", 123456789, prefix, name), 0);
  EXPECT_STREQ(name, "");
}

TEST(BackupNames, ThePartNameIsNoBackupName) {
  char prefix[kBackupPrefixSize];
  char name[kBackupNameSize];
  char path[kBackupPathSize];
  char part[kBackupPartPathSize];
  for (const char* model : {"M1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}) {
    SCOPED_TRACE(model);
    ASSERT_EQ(FormatBackupNames(model, 123456789, prefix, name), 1);
    std::snprintf(path, sizeof path, "%s", name);
    FormatBackupPartName(path, part);
    // The whole name, the longest too, and a suffix that no backup name ends in.
    EXPECT_EQ(std::string(part), std::string(name) + ".part");
    EXPECT_NE(std::string(part).substr(std::string(part).size() - 4), ".tbi");
  }
}

TEST_F(InTempDir, CreateNeverOpensWhatExists) {
  Put("kept.tbi", {1, 2, 3});
  EXPECT_EQ(CreateBackupFile("kept.tbi"), nullptr);
  EXPECT_EQ(Get("kept.tbi"), (Bytes{1, 2, 3}));

  // A planted link, to a file or to nowhere, is not followed.
  Put("target", {9});
  ASSERT_EQ(symlink("target", "link.tbi"), 0);
  EXPECT_EQ(CreateBackupFile("link.tbi"), nullptr);
  EXPECT_EQ(Get("target"), (Bytes{9}));
  ASSERT_EQ(symlink("nowhere", "dangling.tbi"), 0);
  EXPECT_EQ(CreateBackupFile("dangling.tbi"), nullptr);
  struct stat st;
  EXPECT_NE(lstat("nowhere", &st), 0);

  std::FILE* fresh = CreateBackupFile("new.tbi");
  ASSERT_NE(fresh, nullptr);
  const uint8_t body[] = {4, 1, 1, 2, 7, 1, 2};
  EXPECT_EQ(AppendSettingsRecord(fresh, body, sizeof body), 1);
  std::fclose(fresh);
  EXPECT_EQ(Get("new.tbi"), (Bytes{7, 0, 4, 1, 1, 2, 7, 1, 2}));
}

// What a killed run left under the part name goes; a link planted there is
// taken away, not followed.
TEST_F(InTempDir, APartIsCreatedFresh) {
  Put("a.tbi.part", {7, 0, 4, 1});
  Put("target", {9});
  ASSERT_EQ(symlink("target", "b.tbi.part"), 0);
  const uint8_t body[] = {4, 1, 0};
  for (const char* part : {"a.tbi.part", "b.tbi.part"}) {
    SCOPED_TRACE(part);
    bool claimed = false;
    std::FILE* file = CreateBackupPartFile(part, &claimed);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(AppendSettingsRecord(file, body, sizeof body), 1);
    std::fclose(file);
    EXPECT_EQ(Get(part), (Bytes{3, 0, 4, 1, 0}));
    struct stat st;
    ASSERT_EQ(lstat(part, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(Get("target"), (Bytes{9}));
}

// Finished, the whole file is under its name and nowhere else; when it cannot
// take its name it is under neither, and what holds the name stays. Alike
// whether the file claimed its name (renamed before it is closed) or not
// (closed first, as where a file cannot claim it).
TEST_F(InTempDir, AFinishedFileIsUnderItsNameOnly) {
  const uint8_t body[] = {4, 1, 1, 2, 7, 1, 2};
  const Bytes record = {7, 0, 4, 1, 1, 2, 7, 1, 2};
  const struct {
    const char* name;  // of the file; its part adds ".part"
    bool folderInTheWay;
    bool claimed;
    int finished;
  } cases[] = {
      {"free.tbi", false, true, 1},
      {"taken.tbi", true, true, 0},
      {"unclaimed.tbi", false, false, 1},
      {"unclaimed-taken.tbi", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = std::string(c.name) + ".part";
    if (c.folderInTheWay) {
      ASSERT_EQ(mkdir(c.name, 0700), 0);
    }
    bool claimed = false;
    std::FILE* file = CreateBackupPartFile(part.c_str(), &claimed);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(AppendSettingsRecord(file, body, sizeof body), 1);
    EXPECT_EQ(FinishBackupFile(file, part.c_str(), c.name, c.claimed), c.finished);
    EXPECT_FALSE(platform::FileClaimed(part.c_str()));
    EXPECT_EQ(NamesStartingWith(c.name), std::vector<std::string>{c.name});
    struct stat st;
    ASSERT_EQ(lstat(c.name, &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), c.folderInTheWay);
    if (c.finished) {
      EXPECT_EQ(Get(c.name), record);
    }
  }

  // A write that failed: the part goes, nothing takes the name.
  for (const bool asClaimed : {true, false}) {
    bool claimed = false;
    std::FILE* file = CreateBackupPartFile("failed.tbi.part", &claimed);
    EXPECT_EQ(DiscardBackupFile(file, "failed.tbi.part", asClaimed), 1);
    EXPECT_EQ(NamesStartingWith("failed"), std::vector<std::string>{});
  }
}

// A part being written holds its name against every other writer, in this
// program or another, until it has its own name; one a killed writer left
// holds nothing, and the next writer replaces it.
TEST_F(InTempDir, APartBeingWrittenHoldsItsName) {
  bool claimed = false;
  std::FILE* writing = CreateBackupPartFile("a.tbi.part", &claimed);
  ASSERT_NE(writing, nullptr);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(platform::FileClaimed("a.tbi.part"));
  bool second = true;
  EXPECT_EQ(CreateBackupPartFile("a.tbi.part", &second), nullptr);
  EXPECT_FALSE(second);
  const uint8_t body[] = {4, 1, 0};
  ASSERT_EQ(AppendSettingsRecord(writing, body, sizeof body), 1);
  EXPECT_EQ(FinishBackupFile(writing, "a.tbi.part", "a.tbi", claimed), 1);
  EXPECT_EQ(Get("a.tbi"), (Bytes{3, 0, 4, 1, 0}));
  EXPECT_FALSE(platform::FileClaimed("a.tbi.part"));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    bool held = false;
    std::FILE* file = CreateBackupPartFile("b.tbi.part", &held);
    const char said = file != nullptr && held ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // Nothing between the fork and the kill may end the test early: the
  // writer would wait on for ever.
  char said = 0;
  EXPECT_EQ(read(ready[0], &said, 1), 1);
  EXPECT_EQ(said, 'y');
  EXPECT_TRUE(platform::FileClaimed("b.tbi.part"));
  EXPECT_EQ(CreateBackupPartFile("b.tbi.part", &claimed), nullptr);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(platform::FileClaimed("b.tbi.part"));
  std::FILE* next = CreateBackupPartFile("b.tbi.part", &claimed);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(claimed);
  EXPECT_EQ(DiscardBackupFile(next, "b.tbi.part", claimed), 1);
}

struct RecordCase {
  const char* name;
  Bytes file;
  uint32_t offset;
  int result;
  uint16_t length;
};

Bytes Record(uint16_t length, size_t bodyBytes) {
  Bytes bytes = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  for (size_t i = 0; i < bodyBytes; ++i) bytes.push_back(static_cast<uint8_t>(i + 1));
  return bytes;
}

TEST_F(InTempDir, RecordReaderStaysInsideTheFileAndTheBody) {
  Bytes two = Record(3, 3);
  const Bytes second = Record(510, 510);
  two.insert(two.end(), second.begin(), second.end());
  const RecordCase cases[] = {
      {"empty file", {}, 0, RECORD_END, 0},
      {"one record", Record(3, 3), 0, RECORD_READ, 3},
      {"after the last record", Record(3, 3), 5, RECORD_END, 0},
      {"largest body", two, 5, RECORD_READ, 510},
      {"length above 510", Record(600, 600), 0, RECORD_DAMAGED, 0},
      {"511", Record(511, 511), 0, RECORD_DAMAGED, 0},
      {"body cut short", Record(20, 5), 0, RECORD_DAMAGED, 0},
      {"one length octet", {0x05}, 0, RECORD_DAMAGED, 0},
      {"empty body", Record(0, 0), 0, RECORD_DAMAGED, 0},
      {"no room for class, instance and count", Record(2, 2), 0, RECORD_DAMAGED, 0},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put("r.tbi", c.file);
    std::FILE* f = std::fopen("r.tbi", "rb");
    ASSERT_NE(f, nullptr);
    uint8_t body[kMaxRecordBody + 4];
    std::fill(std::begin(body), std::end(body), 0xEE);
    uint16_t length = 99;
    EXPECT_EQ(ReadSettingsRecord(f, c.offset, body, &length), c.result);
    EXPECT_EQ(length, c.length);
    for (size_t i = kMaxRecordBody; i < sizeof body; ++i) ASSERT_EQ(body[i], 0xEE) << i;
    std::fclose(f);
  }
}

// A file is a device's by the serial number its identity record holds,
// whatever comes before it in that record, and whole when it reads to its
// end.
TEST_F(InTempDir, AFileIsTheDevicesByTheSerialNumberInside) {
  auto body = [](Bytes b) {
    Bytes r = {static_cast<uint8_t>(b.size()), 0};
    r.insert(r.end(), b.begin(), b.end());
    return r;
  };
  auto join = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Class 1, instance 1: the model number (a text), then the serial number
  // 917 as a 32-bit number.
  const Bytes identity = body({1, 1, 2, 9, 9, 3, 'Q', 'R', 0, 7, 6, 0, 0, 0x03, 0x95});
  const Bytes setting = body({3, 1, 1, 1, 3, 0x01, 0x41});
  const Bytes otherSerial = body({1, 1, 1, 7, 6, 0, 0, 0x13, 0x35});
  const Bytes cut = Bytes(setting.begin(), setting.end() - 2);
  struct Case {
    const char* name;
    Bytes file;
    int owner;
  };
  const Case cases[] = {
      {"whole", join({setting, identity, setting}), BACKUP_OWNED_WHOLE},
      {"cut after the identity", join({identity, cut}), BACKUP_OWNED_NOT_WHOLE},
      {"cut before the identity", join({cut, identity}), BACKUP_NOT_OWNED},
      {"another serial number", join({otherSerial, setting}), BACKUP_NOT_OWNED},
      {"no identity record", join({setting}), BACKUP_NOT_OWNED},
      {"empty", {}, BACKUP_NOT_OWNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("M917-31.tbi", c.file);
    EXPECT_EQ(BackupFileOwnerOf("M917-31.tbi", 917), c.owner);
  }
  EXPECT_EQ(BackupFileOwnerOf("none-31.tbi", 917), BACKUP_NOT_OWNED);
}

struct RemoveCase {
  const char* name;
  Bytes request;
  uint8_t member;
  Bytes expected;
};

TEST(RemoveMember, TakesOutOneMemberAndItsValue) {
  const RemoveCase cases[] = {
      {"first of three", {1, 0x0A, 3, 1, 3, 7, 1, 5, 1, 3, 0, 215, 2, 4, 0xFF, 0xFB}, 7,
       {1, 0x0A, 3, 1, 2, 1, 3, 0, 215, 2, 4, 0xFF, 0xFB}},
      {"last", {1, 0x0A, 3, 1, 2, 1, 3, 0, 215, 7, 1, 5}, 7, {1, 0x0A, 3, 1, 1, 1, 3, 0, 215}},
      {"behind a text", {1, 0x0A, 3, 2, 2, 9, 9, 2, 'H', 'i', 7, 1, 1}, 7, {1, 0x0A, 3, 2, 1, 9, 9, 2, 'H', 'i'}},
      {"not there", {1, 0x0A, 3, 1, 1, 1, 3, 0, 215}, 7, {1, 0x0A, 3, 1, 1, 1, 3, 0, 215}},
      {"member number as the last octet", {1, 0x0A, 3, 1, 2, 1, 3, 0, 215, 7}, 7,
       {1, 0x0A, 3, 1, 2, 1, 3, 0, 215, 7}},
      {"value runs past the end", {1, 0x0A, 3, 1, 1, 7, 5, 0, 0}, 7, {1, 0x0A, 3, 1, 1, 7, 5, 0, 0}},
      {"count larger than the members", {1, 0x0A, 3, 1, 9, 1, 1, 4}, 7, {1, 0x0A, 3, 1, 9, 1, 1, 4}},
      {"no members", {1, 0x0A, 3, 1, 0}, 7, {1, 0x0A, 3, 1, 0}},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = c.request;
    const uint16_t length =
        RemoveMember(c.member, request.data(), static_cast<uint16_t>(request.size()));
    EXPECT_EQ(Bytes(request.begin(), request.begin() + length), c.expected);
  }
}

}  // namespace
