// The opens every file the program writes goes through: real files, links,
// folders and fifos in a folder of the test's own, and the folder's lock as
// another user sees it.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/serial.h"

namespace {

using namespace platform;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SafeOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // What a planted link leads to: it must keep every byte.
    WriteAll(Path("target"), "target's own\n");
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Puts `what` under the name "name": nothing, a file, a link to a file,
  // a link to nowhere, a link to a folder, a folder, a fifo, a hard link to
  // the target.
  void Plant(const std::string& what) {
    const std::string name = Path("name");
    int made = 0;
    if (what == "file") WriteAll(name, "left\n");
    if (what == "link") made = symlink(Path("target").c_str(), name.c_str());
    if (what == "dangling link") made = symlink(Path("nowhere").c_str(), name.c_str());
    if (what == "link to a folder") made = symlink(Path("folder").c_str(), name.c_str());
    if (what == "folder") made = mkdir(name.c_str(), 0755);
    if (what == "fifo") made = mkfifo(name.c_str(), 0644);
    if (what == "hard link") made = link(Path("target").c_str(), name.c_str());
    ASSERT_EQ(made, 0) << what;
  }

  std::string dir_;
};

using Open = std::FILE* (*)(const char*);

// Each open against each thing under the name: it writes a regular file or
// refuses with the reason, never follows a link (its target, a dangling
// link's nowhere, a folder it leads to stay as they were), never waits on a
// fifo.
TEST_F(SafeOpen, WritesARegularFileOrRefusesNeverThroughALink) {
  struct Case {
    const char* open;
    const char* there;
    int refusal;  // FILE_NOT_REFUSED: opened
    const char* after;  // the file's content after "new\n" was written, when opened
  };
  const Case cases[] = {
      {"create", "nothing", FILE_NOT_REFUSED, "new\n"},
      {"create", "file", FILE_NAME_TAKEN, nullptr},
      {"create", "link", FILE_LINK_THERE, nullptr},
      {"create", "dangling link", FILE_LINK_THERE, nullptr},
      {"create", "folder", FILE_NOT_A_FILE, nullptr},
      {"create", "fifo", FILE_NOT_A_FILE, nullptr},
      {"append", "nothing", FILE_NOT_REFUSED, nullptr},  // not there: ENOENT
      {"append", "file", FILE_NOT_REFUSED, "left\nnew\n"},
      {"append", "link", FILE_LINK_THERE, nullptr},
      {"append", "link to a folder", FILE_LINK_THERE, nullptr},
      {"append", "fifo", FILE_NOT_A_FILE, nullptr},
      {"append", "hard link", FILE_LINK_THERE, nullptr},
      {"append or create", "nothing", FILE_NOT_REFUSED, "new\n"},
      {"append or create", "file", FILE_NOT_REFUSED, "left\nnew\n"},
      {"append or create", "link", FILE_LINK_THERE, nullptr},
      {"append or create", "dangling link", FILE_LINK_THERE, nullptr},
      {"append or create", "folder", FILE_NOT_A_FILE, nullptr},
      {"append or create", "fifo", FILE_NOT_A_FILE, nullptr},
      {"append or create", "hard link", FILE_LINK_THERE, nullptr},
      {"create", "hard link", FILE_NAME_TAKEN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.open) + " over " + c.there);
    std::system(("rm -rf " + Path("name") + " " + Path("nowhere")).c_str());
    Plant(c.there);
    const std::string open = c.open;
    const Open how = open == "create" ? FileCreateNew
                     : open == "append" ? FileAppendExisting
                                        : FileAppendOrCreate;
    // A fifo without a reader would hold an open that waits for one: the
    // alarm ends the test instead.
    alarm(60);
    std::FILE* file = how(Path("name").c_str());
    alarm(0);
    if (c.after != nullptr) {
      ASSERT_NE(file, nullptr) << FileErrorText(LastError());
      std::fputs("new\n", file);
      EXPECT_EQ(std::fclose(file), 0);
      EXPECT_EQ(ReadAll(Path("name")), c.after);
    } else {
      EXPECT_EQ(file, nullptr);
      if (file != nullptr) std::fclose(file);
      const int error = LastError();
      EXPECT_EQ(FileOpenRefusal(error), c.refusal) << FileErrorText(error);
      if (c.refusal == FILE_LINK_THERE) {
        EXPECT_NE(std::string(FileErrorText(error)).find(" link"), std::string::npos);
      }
    }
    EXPECT_EQ(ReadAll(Path("target")), "target's own\n");
    struct stat st;
    EXPECT_NE(lstat(Path("nowhere").c_str(), &st), 0) << "a dangling link's target was made";
    EXPECT_NE(lstat(Path("folder/name").c_str(), &st), 0);
  }
}

// A file read back (a backup found under its name) is read only when it is
// a regular file: never what a link planted under the name leads to.
TEST_F(SafeOpen, ReadBackOnlyFromARegularFile) {
  struct Case {
    const char* there;
    int refusal;
    const char* content;  // read, when opened
  };
  const Case cases[] = {
      {"file", FILE_NOT_REFUSED, "left\n"},
      {"link", FILE_LINK_THERE, nullptr},
      {"dangling link", FILE_LINK_THERE, nullptr},
      {"folder", FILE_NOT_A_FILE, nullptr},
      {"fifo", FILE_NOT_A_FILE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.there);
    std::system(("rm -rf " + Path("name")).c_str());
    Plant(c.there);
    alarm(60);
    std::FILE* file = FileOpenRead(Path("name").c_str());
    alarm(0);
    if (c.content != nullptr) {
      ASSERT_NE(file, nullptr) << FileErrorText(LastError());
      char text[16] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof text - 1, file), std::strlen(c.content));
      EXPECT_STREQ(text, c.content);
      std::fclose(file);
    } else {
      EXPECT_EQ(file, nullptr);
      if (file != nullptr) std::fclose(file);
      EXPECT_EQ(FileOpenRefusal(LastError()), c.refusal);
    }
  }
}

// The output a started process appends to: its log is never a link's target.
TEST_F(SafeOpen, AStartedProcessNeverWritesThroughALinkUnderItsOutput) {
  Plant("link");
  const char* argv[] = {"/bin/sh", "-c", "echo ran", nullptr};
  EXPECT_EQ(ProcessStart(argv, Path("name").c_str()), nullptr);
  EXPECT_EQ(FileOpenRefusal(LastError()), FILE_LINK_THERE);
  EXPECT_EQ(ReadAll(Path("target")), "target's own\n");

  // Its own file, made and then appended to by the next one.
  for (int run = 0; run < 2; ++run) {
    Process* process = ProcessStart(argv, Path("log").c_str());
    ASSERT_NE(process, nullptr);
    int code = -1;
    ASSERT_EQ(ProcessWait(process, 60000, &code), PROCESS_ENDED);
    EXPECT_EQ(code, 0);
    ProcessRelease(process);
  }
  EXPECT_EQ(ReadAll(Path("log")), "ran\nran\n");
}

// The folder's lock: a link under its name is refused; a lock file another
// user made, which this one may not write, still gives the lock.
TEST_F(SafeOpen, TheFolderLockIsNeverALinkAndNeedsNoWriteAccess) {
  Plant("link");
  ASSERT_EQ(rename(Path("name").c_str(), Path("flashloader.lock").c_str()), 0);
  EXPECT_EQ(FolderLockTake(Path("x").c_str(), 0), nullptr);
  EXPECT_EQ(FileOpenRefusal(LastError()), FILE_LINK_THERE);
  EXPECT_EQ(ReadAll(Path("target")), "target's own\n");
  unlink(Path("flashloader.lock").c_str());

  // The file is the other user's (or, run as that user, made unwritable).
  FolderLock* made = FolderLockTake(Path("x").c_str(), 0);
  ASSERT_NE(made, nullptr);
  FolderLockRelease(made);
  ASSERT_EQ(chmod(Path("flashloader.lock").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const passwd* nobody = getpwnam("nobody");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (nobody == nullptr || setgid(nobody->pw_gid) != 0 ||
                           setuid(nobody->pw_uid) != 0))
      _exit(3);
    FolderLock* lock = FolderLockTake((dir_ + "/x").c_str(), 0);
    if (lock == nullptr) _exit(1);
    // Held: a second taker waits, and gives up at the end of its wait.
    FolderLock* second = FolderLockTake((dir_ + "/x").c_str(), 100);
    FolderLockRelease(lock);
    _exit(second == nullptr ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not taken; 2: taken twice; 3: no other user";
}

}  // namespace
