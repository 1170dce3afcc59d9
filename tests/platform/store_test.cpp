// The store on a real SQLite file in a folder of its own.
#include "platform/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;

// Sets an environment variable for the life of the object (unset: null).
class ScopedEnv {
 public:
  // Null and empty are kept apart: a null `value` unsets the variable, while "" sets it to an
  // empty value, and the location cases below need both.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The comma expression copies the old text and marks it present in one statement; it is copied
    // because a later setenv may leave the pointer getenv gave invalid.
    if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Objects for the same name must end in reverse order, as locals do. In
  // FolderAndFileMadeOnFirstWrite, the local puts back the fixture's file_, and TearDown's
  // env_.reset() then puts back what was there before the test.
  ~ScopedEnv() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // The caller's pointer is kept, not copied, so the name must outlive the object; every use here
  // passes a literal.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Each test gets a new folder of its own, with FLASHLOADER_STORE pointing at devices.sqlite inside
// it. SetUp makes the folder but not the file, so the first store write is what creates it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/devices.sqlite";
    // Held by pointer so TearDown can put the variable back before the folder is removed, not only
    // when the fixture is destroyed.
    env_ = std::make_unique<ScopedEnv>("FLASHLOADER_STORE", file_.c_str());
  }
  void TearDown() override {
    env_.reset();
    // Removes the database with any folders a test made below it; a nonzero status from the shell
    // fails the test.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  bool Exists(const std::string& path) {
    // True for any kind of entry, file or folder alike.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  // Runs SQL on the database file directly, as something other than the
  // store would.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file when it is absent, so this also works before the store has
    // written anything.
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << sql;
    // sqlite3_free accepts null, which is what `error` holds when the statement succeeded.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Creates key `path` with a few values and closes it.
  void Write(const char* path, const char* text, uint32_t number) {
    StoreKey* key = nullptr;
    // A null parent makes the path count from the top, and the keys on the way are made too. A
    // failed create ends the helper before any value is set.
    ASSERT_EQ(StoreCreateKey(nullptr, path, &key), kStoreOk);
    EXPECT_EQ(StoreSetString(key, "Text", text), kStoreOk);
    EXPECT_EQ(StoreSetDword(key, "Number", number), kStoreOk);
    // The close is what makes the values seen by other readers, as ChangesAppearTogetherOnClose
    // shows.
    ASSERT_EQ(StoreCloseKey(key), kStoreOk);
  }

  std::string dir_;
  std::string file_;
  std::unique_ptr<ScopedEnv> env_;
};

// The order tried is FLASHLOADER_STORE when it is non-empty (a relative path is taken as it
// stands), then XDG_STATE_HOME when it is absolute plus "/flashloader/devices.sqlite", then HOME
// plus "/.local/state/flashloader/devices.sqlite".
TEST(StoreLocation, FromTheEnvironment) {
  struct Case {
    const char* store;
    const char* state;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/data/my.sqlite", "/state", "/home/u", "/data/my.sqlite"},
      {"relative.sqlite", "/state", "/home/u", "relative.sqlite"},
      {nullptr, "/state", "/home/u", "/state/flashloader/devices.sqlite"},
      {"", "/state", "/home/u", "/state/flashloader/devices.sqlite"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/flashloader/devices.sqlite"},
      {nullptr, "", "/home/u", "/home/u/.local/state/flashloader/devices.sqlite"},
      // A relative state folder is not to be used.
      {nullptr, "state", "/home/u", "/home/u/.local/state/flashloader/devices.sqlite"},
  };
  for (const Case& c : cases) {
    // These three objects end with each iteration, so no case's environment leaks into the next.
    ScopedEnv store("FLASHLOADER_STORE", c.store);
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    char out[256];
    ASSERT_EQ(StoreLocation(out, sizeof out), kStoreOk);
    EXPECT_STREQ(out, c.expected);
    // strlen(expected) bytes hold every character but not the NUL: "relative.sqlite" has 15
    // characters, so a 15-byte buffer must fail while 256 bytes succeed.
    EXPECT_EQ(StoreLocation(out, std::strlen(c.expected)), kStoreFailed) << "no room for the NUL";
  }
}

TEST(StorePortPart, AfterTheLastSlash) {
  EXPECT_STREQ(StorePortPart("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_STREQ(StorePortPart("/dev/serial/by-id/usb-x"), "usb-x");
  EXPECT_STREQ(StorePortPart("ttyS1"), "ttyS1");
  // A path that ends in a slash leaves an empty port part rather than the last folder's name.
  EXPECT_STREQ(StorePortPart("/dev/"), "");
}

TEST_F(StoreTest, FolderAndFileMadeOnFirstWrite) {
  // A path two folders deeper than the fixture's, neither of which exists yet.
  std::string nested = dir_ + "/a/b/devices.sqlite";
  ScopedEnv store("FLASHLOADER_STORE", nested.c_str());
  StoreKey* key = nullptr;
  // Reading creates nothing.
  EXPECT_EQ(StoreOpenKey(nullptr, "Root", &key), kStoreFailed);
  EXPECT_EQ(key, nullptr);
  // Checks the first new folder, not just the file, so a read that made folders without a file
  // would also be caught.
  EXPECT_FALSE(Exists(dir_ + "/a"));
  ASSERT_EQ(StoreCreateKey(nullptr, "Root", &key), kStoreOk);
  ASSERT_EQ(StoreCloseKey(key), kStoreOk);
  EXPECT_TRUE(Exists(nested));
}

TEST_F(StoreTest, ValuesRoundTripAndReplace) {
  // 0xFFFFFFFF, the largest dword, shows that all 32 bits survive the trip.
  Write("Root\\Port\\4", "DKV123", 0xFFFFFFFFu);
  StoreKey* key = nullptr;
  ASSERT_EQ(StoreOpenKey(nullptr, "Root\\Port\\4", &key), kStoreOk);
  char text[33];
  uint32_t number = 0;
  EXPECT_EQ(StoreGetString(key, "Text", text, sizeof text), kStoreOk);
  EXPECT_STREQ(text, "DKV123");
  EXPECT_EQ(StoreGetDword(key, "Number", &number), kStoreOk);
  EXPECT_EQ(number, 0xFFFFFFFFu);
  // Names compare without letter case, as registry names do.
  EXPECT_EQ(StoreGetString(key, "TEXT", text, sizeof text), kStoreOk);
  // The wrong type or a missing name leaves the output alone.
  std::strcpy(text, "kept");
  number = 7;
  EXPECT_EQ(StoreGetString(key, "Number", text, sizeof text), kStoreFailed);
  EXPECT_EQ(StoreGetDword(key, "Text", &number), kStoreFailed);
  EXPECT_EQ(StoreGetDword(key, "Missing", &number), kStoreFailed);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(number, 7u);
  ASSERT_EQ(StoreCloseKey(key), kStoreOk);

  // Keys on the way were made; a value may change its type.
  ASSERT_EQ(StoreOpenKey(nullptr, "root\\PORT", &key), kStoreOk);
  StoreKey* below = nullptr;
  EXPECT_EQ(StoreOpenKey(key, "4", &below), kStoreOk);
  EXPECT_EQ(StoreCloseKey(below), kStoreOk);
  // Key 5 was never written, so the open fails and the output is set to null.
  EXPECT_EQ(StoreOpenKey(key, "5", &below), kStoreFailed);
  EXPECT_EQ(below, nullptr);
  StoreCloseKey(key);
  // Writing an existing key again replaces its values rather than failing: create on a key that
  // exists opens it for writing.
  Write("Root\\Port\\4", "x", 1);
  ASSERT_EQ(StoreCreateKey(nullptr, "Root\\Port\\4", &key), kStoreOk);
  // A dword under a name that held a string replaces both the value and its type, so reading it as
  // a dword now succeeds.
  EXPECT_EQ(StoreSetDword(key, "Text", 3), kStoreOk);
  EXPECT_EQ(StoreGetDword(key, "Text", &number), kStoreOk);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(StoreCloseKey(key), kStoreOk);
}

TEST_F(StoreTest, ReadKeyRefusesWrites) {
  Write("Root", "a", 1);
  StoreKey* key = nullptr;
  ASSERT_EQ(StoreOpenKey(nullptr, "Root", &key), kStoreOk);
  // A key from StoreOpenKey is for reading only: both a value write and a create below it fail,
  // yet the close still succeeds.
  EXPECT_EQ(StoreSetString(key, "Text", "b"), kStoreFailed);
  StoreKey* below = nullptr;
  EXPECT_EQ(StoreCreateKey(key, "Sub", &below), kStoreFailed);
  EXPECT_EQ(StoreCloseKey(key), kStoreOk);
}

TEST_F(StoreTest, KeyPathsWithEmptyOrOverlongParts) {
  std::string longPart(kStoreMaxKeyName + 1, 'k');
  std::string longest(kStoreMaxKeyName, 'k');
  // Paths split on single backslashes. A leading, trailing or doubled separator gives an empty
  // part, so all three are refused, as is any part over kStoreMaxKeyName; a part of exactly that
  // length must be accepted.
  const std::string bad[] = {"", "\\Root", "Root\\", "Root\\\\4", "Root\\" + longPart};
  for (const std::string& path : bad) {
    StoreKey* key = nullptr;
    EXPECT_EQ(StoreCreateKey(nullptr, path.c_str(), &key), kStoreFailed) << path;
    EXPECT_EQ(key, nullptr);
  }
  StoreKey* key = nullptr;
  EXPECT_EQ(StoreCreateKey(nullptr, ("Root\\" + longest).c_str(), &key), kStoreOk);
  EXPECT_EQ(StoreCloseKey(key), kStoreOk);
}

// What a top key writes is seen by others only once it is closed.
TEST_F(StoreTest, ChangesAppearTogetherOnClose) {
  Write("Root", "before", 1);
  StoreKey* writer = nullptr;
  ASSERT_EQ(StoreCreateKey(nullptr, "Root", &writer), kStoreOk);
  StoreKey* device = nullptr;
  // The device key is made under the open top key, so its writes join that same change.
  ASSERT_EQ(StoreCreateKey(writer, "Port\\4", &device), kStoreOk);
  EXPECT_EQ(StoreSetString(device, "Text", "new"), kStoreOk);
  EXPECT_EQ(StoreSetString(writer, "Text", "after"), kStoreOk);

  StoreKey* reader = nullptr;
  // Port\4 was only created inside the writer's change, so a reader opened meanwhile does not find
  // it; Root itself still shows the committed "before".
  EXPECT_EQ(StoreOpenKey(nullptr, "Root\\Port\\4", &reader), kStoreFailed);
  ASSERT_EQ(StoreOpenKey(nullptr, "Root", &reader), kStoreOk);
  char text[33];
  EXPECT_EQ(StoreGetString(reader, "Text", text, sizeof text), kStoreOk);
  EXPECT_STREQ(text, "before");
  EXPECT_EQ(StoreCloseKey(reader), kStoreOk);

  EXPECT_EQ(StoreCloseKey(device), kStoreOk);
  // Closing the top key is what makes the device's value and the top key's value appear, both at
  // once.
  ASSERT_EQ(StoreCloseKey(writer), kStoreOk);
  ASSERT_EQ(StoreOpenKey(nullptr, "Root\\Port\\4", &reader), kStoreOk);
  EXPECT_EQ(StoreGetString(reader, "Text", text, sizeof text), kStoreOk);
  EXPECT_STREQ(text, "new");
  EXPECT_EQ(StoreCloseKey(reader), kStoreOk);
}

// A writer that dies half way leaves the store as it was.
TEST_F(StoreTest, CrashHalfWayKeepsTheStoreAsItWas) {
  Write("Root\\Port\\4", "old", 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so nothing in the child closes either key and its
  // change is left unfinished.
  if (child == 0) {
    StoreKey* key = nullptr;
    if (StoreCreateKey(nullptr, "Root\\Port\\4", &key) != kStoreOk) _exit(2);
    StoreSetString(key, "Text", "new");
    StoreKey* other = nullptr;
    StoreCreateKey(key, "Sub", &other);
    StoreSetDword(other, "Number", 2);
    _exit(0);  // no close: the transaction is never ended
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status of 0 shows that the child's create succeeded (it exits with 2 otherwise), so an
  // "old" value below really means the child's change was dropped.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  StoreKey* key = nullptr;
  ASSERT_EQ(StoreOpenKey(nullptr, "Root\\Port\\4", &key), kStoreOk);
  char text[33];
  EXPECT_EQ(StoreGetString(key, "Text", text, sizeof text), kStoreOk);
  EXPECT_STREQ(text, "old");
  StoreKey* other = nullptr;
  EXPECT_EQ(StoreOpenKey(key, "Sub", &other), kStoreFailed);
  StoreCloseKey(key);
  // And the next writer goes on from there.
  Write("Root\\Port\\4", "next", 3);
}

// Stores that cannot be opened or written: nothing is made of them, nothing
// of what was there is lost.
TEST_F(StoreTest, UnusableStoresFailCleanly) {
  std::string notADatabase = dir_ + "/garbage.sqlite";
  std::string garbage(4096, '\x5a');
  // Each temporary stream writes and closes at the end of its own statement, before any path is
  // tried.
  std::ofstream(notADatabase, std::ios::binary) << garbage;
  std::string plainFile = dir_ + "/plain";
  std::ofstream(plainFile) << "x";
  ASSERT_EQ(mkdir((dir_ + "/folder.sqlite").c_str(), 0700), 0);

  // Each path fails in its own way: a file that is not a database, a folder that is a plain file,
  // a folder where the file belongs, and a folder that cannot be made.
  const std::string paths[] = {
      notADatabase,
      plainFile + "/devices.sqlite",  // its folder is a file
      dir_ + "/folder.sqlite",        // a folder where the file would be
      "/proc/flashloader/devices.sqlite",
  };
  for (const std::string& path : paths) {
    ScopedEnv store("FLASHLOADER_STORE", path.c_str());
    StoreKey* key = nullptr;
    EXPECT_EQ(StoreCreateKey(nullptr, "Root", &key), kStoreFailed) << path;
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(StoreOpenKey(nullptr, "Root", &key), kStoreFailed) << path;
  }
  std::ifstream in(notADatabase, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  // The garbage file comes back byte for byte, so the failed opens neither truncated it nor wrote
  // to it.
  EXPECT_EQ(kept.str(), garbage);
}

// The file is input too: whatever its rows hold, a read stays within its
// output and takes only a value of the asked type.
TEST_F(StoreTest, HostileValuesAreBoundedOrRefused) {
  // Write first makes the store's tables and the key Root. Each case then puts a raw row under the
  // name V, bypassing the store's own checks.
  Write("Root", "x", 1);
  struct Case {
    const char* type;  // SQL for the type column
    const char* data;  // SQL for the data column
    int stringResult;
    const char* text;  // read into 8 bytes
    int dwordResult;
    uint32_t number;
  } cases[] = {
      {"1", "'short'", kStoreOk, "short", kStoreFailed, 0},
      {"1", "'a string far longer than its room'", kStoreOk, "a strin", kStoreFailed, 0},
      {"1", "CAST('ab' || char(0) || 'cd' AS BLOB)", kStoreOk, "ab", kStoreFailed, 0},
      {"1", "x'414243'", kStoreOk, "ABC", kStoreFailed, 0},
      {"1", "''", kStoreOk, "", kStoreFailed, 0},
      {"1", "x''", kStoreOk, "", kStoreFailed, 0},
      {"1", "NULL", kStoreFailed, nullptr, kStoreFailed, 0},
      {"1", "12", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "4294967295", kStoreFailed, nullptr, kStoreOk, 0xFFFFFFFFu},
      {"4", "0", kStoreFailed, nullptr, kStoreOk, 0},
      {"4", "4294967296", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "-1", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "9223372036854775807", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "1.5", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "'12'", kStoreFailed, nullptr, kStoreFailed, 0},
      {"4", "x'01000000'", kStoreFailed, nullptr, kStoreFailed, 0},
      {"'4'", "5", kStoreFailed, nullptr, kStoreOk, 5},  // numeric text becomes a number
      {"'dword'", "5", kStoreFailed, nullptr, kStoreFailed, 0},
      {"3", "x'41'", kStoreFailed, nullptr, kStoreFailed, 0},
  };
  for (const Case& c : cases) {
    // INSERT OR REPLACE lets each case overwrite the V row left by the case before it.
    Sql(std::string("INSERT OR REPLACE INTO store_values(key, name, type, data) VALUES('Root', "
                    "'V', ") + c.type + ", " + c.data + ")");
    StoreKey* key = nullptr;
    ASSERT_EQ(StoreOpenKey(nullptr, "Root", &key), kStoreOk);
    char text[10];
    // Ten bytes filled with '#', but the read is given 8: byte 8 staying '#' proves nothing is
    // written past the size given. For example, "a string far longer than its room" must come back
    // as 7 characters and a NUL.
    std::memset(text, '#', sizeof text);
    uint32_t number = 0xABCD;
    EXPECT_EQ(StoreGetString(key, "V", text, 8), c.stringResult) << c.type << " " << c.data;
    if (c.stringResult == kStoreOk)
      EXPECT_STREQ(text, c.text) << c.data;
    else
      EXPECT_EQ(text[0], '#');
    EXPECT_EQ(text[8], '#') << "beyond the given size";
    EXPECT_EQ(StoreGetDword(key, "V", &number), c.dwordResult) << c.type << " " << c.data;
    // 0xABCD acts as a marker: it must survive every refused dword read.
    EXPECT_EQ(number, c.dwordResult == kStoreOk ? c.number : 0xABCDu) << c.data;
    StoreCloseKey(key);
  }
}

// A file whose tables are not the store's reads as empty and is not written.
TEST_F(StoreTest, ForeignTablesReadAsEmpty) {
  // A store_keys table whose columns are not the store's makes the file foreign; it is then
  // neither read as the store nor written.
  Sql("CREATE TABLE store_keys(other INTEGER);");
  StoreKey* key = nullptr;
  EXPECT_EQ(StoreOpenKey(nullptr, "Root", &key), kStoreFailed);
  EXPECT_EQ(StoreCreateKey(nullptr, "Root", &key), kStoreFailed);
  EXPECT_EQ(key, nullptr);
}

}  // namespace

namespace {

TEST_F(StoreTest, SubkeysListedOneLevelDownOnly) {
  Write("Root\\B", "b", 2);
  Write("Root\\a", "a", 1);
  Write("Root\\a\\deeper", "d", 3);
  Write("Rooted\\x", "x", 4);  // shares the prefix, not the key
  StoreKey* root = nullptr;
  // Opening "root" finds "Root", since key names compare without letter case.
  ASSERT_EQ(StoreOpenKey(nullptr, "root", &root), kStoreOk);
  std::vector<std::string> names;
  char name[16];
  for (uint32_t i = 0; StoreEnumKey(root, i, name, sizeof name) == kStoreOk; ++i) names.push_back(name);
  // a before B is neither the order the keys were written (B came first) nor byte order ('B' sorts
  // before 'a'), so subkeys are listed in order without letter case. Rooted\x, which only shares
  // the prefix, is left out, and so is a\deeper, which is two levels down.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(StoreEnumKey(root, 2, name, sizeof name), kStoreFailed);
  // An index past the end fails and leaves the name empty.
  EXPECT_STREQ(name, "");
  char tiny[1];
  // One byte holds only the NUL, so even the one-letter name "a" does not fit.
  EXPECT_EQ(StoreEnumKey(root, 0, tiny, sizeof tiny), kStoreFailed) << "a name that does not fit";
  StoreCloseKey(root);
}

TEST_F(StoreTest, DeletedKeyTakesItsSubkeysAndValuesAndNothingElse) {
  Write("Root\\a", "a", 1);
  Write("Root\\a\\deeper", "d", 3);
  // Guards against deleting by text prefix: "Root\a" must not take "Root\ab" with it.
  Write("Root\\ab", "ab", 5);   // shares the name's start, not the key
  Write("Root\\b", "b", 2);
  EXPECT_EQ(StoreDeleteKey(nullptr, "ROOT\\A"), kStoreOk) << "names compare without case";
  StoreKey* key = nullptr;
  EXPECT_EQ(StoreOpenKey(nullptr, "Root\\a", &key), kStoreFailed);
  EXPECT_EQ(StoreOpenKey(nullptr, "Root\\a\\deeper", &key), kStoreFailed);
  ASSERT_EQ(StoreOpenKey(nullptr, "Root\\ab", &key), kStoreOk);
  uint32_t number = 0;
  EXPECT_EQ(StoreGetDword(key, "Number", &number), kStoreOk);
  EXPECT_EQ(number, 5u);
  StoreCloseKey(key);
  // Created again, the key has none of its old values.
  ASSERT_EQ(StoreCreateKey(nullptr, "Root\\a", &key), kStoreOk);
  EXPECT_EQ(StoreGetDword(key, "Number", &number), kStoreFailed);
  // Within a write, the deletion is part of its change.
  EXPECT_EQ(StoreDeleteKey(key, "nothing"), kStoreOk) << "what does not exist is deleted";
  StoreKey* root = nullptr;
  ASSERT_EQ(StoreCloseKey(key), kStoreOk);
  ASSERT_EQ(StoreCreateKey(nullptr, "Root", &root), kStoreOk);
  ASSERT_EQ(StoreDeleteKey(root, "b"), kStoreOk);
  {
    StoreKey* reader = nullptr;
    // The deletion of b is part of the open write, so a separate reader still finds b until the
    // root key is closed.
    ASSERT_EQ(StoreOpenKey(nullptr, "Root\\b", &reader), kStoreOk) << "not before the close";
    StoreCloseKey(reader);
  }
  ASSERT_EQ(StoreCloseKey(root), kStoreOk);
  EXPECT_EQ(StoreOpenKey(nullptr, "Root\\b", &key), kStoreFailed);
  StoreKey* reader = nullptr;
  EXPECT_EQ(StoreOpenKey(nullptr, "Root", &reader), kStoreOk);
  // A key opened for reading may not delete anything; ab is still there afterwards.
  EXPECT_EQ(StoreDeleteKey(reader, "ab"), kStoreFailed) << "a key opened for reading deletes nothing";
  StoreCloseKey(reader);
}

// A list of subkeys read while another thread adds keys that sort first:
// the list is the store at one moment, no name twice, none left out.
TEST_F(StoreTest, AReadKeySeesOneMoment) {
  StoreKey* key = nullptr;
  ASSERT_EQ(StoreCreateKey(nullptr, "Root", &key), kStoreOk);
  // Twenty children, m0 to m19, all made in one write. Any name starting with "a" sorts before all
  // of them.
  for (int i = 0; i < 20; ++i) {
    StoreKey* child = nullptr;
    ASSERT_EQ(StoreCreateKey(key, ("m" + std::to_string(i)).c_str(), &child), kStoreOk);
    StoreSetDword(child, "Number", static_cast<uint32_t>(i));
    StoreCloseKey(child);
  }
  ASSERT_EQ(StoreCloseKey(key), kStoreOk);
  StoreKey* root = nullptr;
  ASSERT_EQ(StoreOpenKey(nullptr, "Root", &root), kStoreOk);
  char name[16];
  std::vector<std::string> names;
  // The first name is read before the writer thread starts, so the read's moment begins before the
  // added key exists.
  ASSERT_EQ(StoreEnumKey(root, 0, name, sizeof name), kStoreOk);
  names.push_back(name);
  std::atomic<int> written{0};
  // The thread adds "a-first", which would sort first. A listing that moved to the new state part
  // way through would shift every later index by one and give some name twice.
  std::thread writer([&] {
    StoreKey* added = nullptr;
    if (StoreCreateKey(nullptr, "Root\\a-first", &added) == kStoreOk &&
        StoreSetDword(added, "Number", 99) == kStoreOk && StoreCloseKey(added) == kStoreOk)
      written = 1;
  });
  // The writer's change waits for this read to end: what it reads stays
  // the store before it.
  for (uint32_t i = 1; StoreEnumKey(root, i, name, sizeof name) == kStoreOk; ++i) {
    names.push_back(name);
    StoreKey* child = nullptr;
    ASSERT_EQ(StoreOpenKey(root, name, &child), kStoreOk) << name;
    StoreCloseKey(child);
  }
  StoreKey* late = nullptr;
  // Root still sees the store as it was when its read began, so the key added meanwhile is not
  // there.
  EXPECT_EQ(StoreOpenKey(root, "a-first", &late), kStoreFailed) << "written after the read began";
  StoreCloseKey(root);
  writer.join();
  // Joined only after root is closed, since the writer's change waits for the read to end.
  EXPECT_EQ(written, 1) << "the writer waited for the read, and wrote";
  std::set<std::string> distinct(names.begin(), names.end());
  // Both checks are needed: a name given twice would make names.size() larger than the distinct
  // count, and a name left out would make the distinct count fall below 20.
  EXPECT_EQ(distinct.size(), 20u);
  EXPECT_EQ(names.size(), 20u);
  ASSERT_EQ(StoreOpenKey(nullptr, "Root\\a-first", &late), kStoreOk) << "seen by the next read";
  StoreCloseKey(late);
}

}  // namespace
