// Serial ports over pty pairs: the test plays the far end on the master side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "support/pty_pair.h"

using namespace platform;
using testsupport::PtyPair;

namespace {

// A bound on how long a call that must end soon may take: seconds away from
// what it takes and from a wait that does not end (or ends by a limit of 10 s).
constexpr uint32_t kEndsAtLeastMs = 3000;

// A pty pair with the slave side opened through the platform layer.
class SerialOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened first: once the port is open no further open gets in (but root's).
    probe_ = open(pty_.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe_, 0);
    port_ = SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE);
    ASSERT_NE(port_, nullptr) << "errno " << LastError();
    ASSERT_TRUE(SerialConfigure(port_, 38400));
  }
  void TearDown() override {
    if (port_) SerialClose(port_);
    if (probe_ >= 0) close(probe_);
  }
  void SetReadTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
    SerialTimeouts t;
    t.readInterval = interval;
    t.readTotalMultiplier = multiplier;
    t.readTotalConstant = constant;
    ASSERT_TRUE(SerialSetTimeouts(port_, t));
  }
  // Octets written by the far end after `delayMs`, from another thread.
  std::thread SendLater(uint32_t delayMs, std::vector<uint8_t> octets) {
    return std::thread([this, delayMs, octets] {
      SleepMs(delayMs);
      pty_.write(octets);
    });
  }
  // Waits until `count` octets written by the far end can be read. The
  // kernel passes them on from a worker of its own, which a busy machine
  // runs late; a read that comes first waits for that worker.
  void LetArrive(int count) {
    for (int i = 0; i < 1000; i++) {
      int ready = 0;
      if (ioctl(probe_, FIONREAD, &ready) == 0 && ready >= count) return;
      SleepMs(5);
    }
    ADD_FAILURE() << "the octets did not arrive";
  }

  PtyPair pty_;
  SerialPort* port_ = nullptr;
  int probe_ = -1;  // a second descriptor of the slave, to look at it
};

TEST_F(SerialOnPty, SecondOpenFailsUntilTheFirstIsClosed) {
  EXPECT_EQ(SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE), nullptr);
  EXPECT_EQ(LastError(), EBUSY);
  // Another name for the same device (as a simulator's link is) is no way round.
  std::string link = testing::TempDir() + "serial_link_" + std::to_string(getpid());
  unlink(link.c_str());
  ASSERT_EQ(symlink(pty_.slavePath().c_str(), link.c_str()), 0);
  EXPECT_EQ(SerialOpen(link.c_str(), SERIAL_READ_WRITE), nullptr);
  EXPECT_TRUE(SerialClose(port_));
  port_ = SerialOpen(link.c_str(), SERIAL_READ_WRITE);
  EXPECT_NE(port_, nullptr);
  unlink(link.c_str());
}

// The line as the port had it comes back on close; while open it is raw.
TEST(SerialSetUp, PutsTheLineBackAsItWasFound) {
  PtyPair pty;
  int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  termios found{};
  ASSERT_EQ(tcgetattr(other, &found), 0);
  found.c_lflag |= ICANON | ECHO | ISIG;
  found.c_iflag |= IXON | IXOFF | ICRNL;
  found.c_oflag |= OPOST | ONLCR;
  found.c_cflag |= CRTSCTS | HUPCL;
  found.c_cc[VINTR] = 0x07;
  found.c_cc[VMIN] = 1;
  cfsetispeed(&found, B9600);
  cfsetospeed(&found, B9600);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &found), 0);
  ASSERT_EQ(tcgetattr(other, &found), 0);

  SerialPort* port = SerialOpen(pty.slavePath().c_str(), SERIAL_READ_WRITE);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(SerialConfigure(port, 38400));
  termios during{};
  ASSERT_EQ(tcgetattr(other, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(during.c_cflag & CRTSCTS, 0u) << "no flow control on the bus";
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B38400));
  EXPECT_TRUE(SerialClose(port));

  termios after{};
  ASSERT_EQ(tcgetattr(other, &after), 0);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_cc[VINTR], 0x07);
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  close(other);
}

// The lock files of the terminal programs' convention, in a folder of the
// test's own.
class SerialLockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/serial_locks_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    SerialSetLockDirectory(dir_.c_str());
    std::string device = pty_.slavePath().substr(5);  // below /dev/
    for (char& c : device)
      if (c == '/') c = '_';
    lock_ = dir_ + "/LCK.." + device;
  }
  void TearDown() override {
    SerialSetLockDirectory(nullptr);
    unlink(lock_.c_str());
    rmdir(dir_.c_str());
  }
  void WriteLock(const std::string& content, time_t age = 0) {
    FILE* f = fopen(lock_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(content.c_str(), f);
    fclose(f);
    if (age > 0) {
      timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
      utimensat(AT_FDCWD, lock_.c_str(), times, 0);
    }
  }
  std::string ReadLock() {
    FILE* f = fopen(lock_.c_str(), "r");
    if (f == nullptr) return "";
    char text[64] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return std::string(text, n);
  }
  // A pid whose process has ended and been reaped; -1 when none was made.
  static pid_t DeadPid() {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    if (dead > 0) waitpid(dead, nullptr, 0);
    return dead;
  }
  static std::string Pid(int pid) {
    char text[16];
    snprintf(text, sizeof text, "%10d\n", pid);
    return text;
  }
  PtyPair pty_;
  std::string dir_;
  std::string lock_;
};

TEST_F(SerialLockFiles, TakenWithOurPidAndGivenBackOnClose) {
  SerialPort* port = SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(ReadLock(), Pid(getpid()));
  EXPECT_TRUE(SerialClose(port));
  struct stat gone{};
  EXPECT_NE(stat(lock_.c_str(), &gone), 0);
}

// A process that ends with its port open leaves no lock file behind: not
// at an exit, not at the end a control signal brings, not at a crash.
TEST_F(SerialLockFiles, GoneWithEveryEndThatClosesNoPort) {
  struct Case {
    const char* end;
    bool signalled;
    int code;  // the exit code, or the signal
  };
  const Case cases[] = {
      {"exit", false, 4},
      {"interrupt", true, SIGINT},
      {"terminate", true, SIGTERM},
      {"hang-up", true, SIGHUP},
      {"abort", true, SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    // A line of its own: the exclusive mode a killed opener leaves on a
    // terminal would refuse the next case's open by anyone but root.
    PtyPair pty;
    std::string device = pty.slavePath().substr(5);
    for (char& ch : device)
      if (ch == '/') ch = '_';
    lock_ = dir_ + "/LCK.." + device;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      const std::string end = c.end;
      if (c.signalled && end != "abort")
        ConsoleSetControlHandler([](int) { return 0; });
      if (SerialOpen(pty.slavePath().c_str(), SERIAL_READ_WRITE) == nullptr) _exit(99);
      char start = 0;
      if (write(ready[1], "o", 1) != 1 || read(go[0], &start, 1) != 1) _exit(98);
      if (end == "exit") std::exit(4);
      if (end == "abort") std::abort();
      for (;;) pause();
    }
    close(ready[1]);
    close(go[0]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1) << "the child did not open the port";
    close(ready[0]);
    EXPECT_EQ(ReadLock(), Pid(child));
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    if (c.signalled && std::string(c.end) != "abort") kill(child, c.code);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    struct stat gone{};
    EXPECT_NE(stat(lock_.c_str(), &gone), 0) << "left: " << ReadLock();
    unlink(lock_.c_str());
  }
}

TEST_F(SerialLockFiles, LiveOwnersRefuseStaleLocksAreReclaimed) {
  const pid_t dead = DeadPid();
  ASSERT_GT(dead, 0);
  struct Case {
    std::string content;
    time_t age;
    bool opens;
  } cases[] = {
      {Pid(1), 0, false},          // init: alive
      {Pid(getppid()), 0, false},  // a live process of another user of the line
      {Pid(dead), 0, true},        // its owner is gone
      {Pid(getpid()), 0, true},    // a pid used again: we hold no port here
      {"", 0, false},              // being written by its owner this moment
      {"garbage", 60, true},       // left long ago
  };
  for (const Case& c : cases) {
    WriteLock(c.content, c.age);
    SerialPort* port = SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE);
    EXPECT_EQ(port != nullptr, c.opens) << c.content;
    if (port == nullptr) {
      EXPECT_EQ(LastError(), EBUSY);
      EXPECT_EQ(ReadLock(), c.content) << "a live owner's file is left alone";
      continue;
    }
    EXPECT_EQ(ReadLock(), Pid(getpid())) << c.content;
    SerialClose(port);
  }
}

// Who holds a port, by its lock file: a live owner is named, a lock file
// whose owner has gone, or none at all, names nobody.
TEST_F(SerialLockFiles, HolderIsTheLiveOwnerOfTheLockFile) {
  const pid_t dead = DeadPid();
  ASSERT_GT(dead, 0);
  const struct {
    std::string content;
    int holder;
  } cases[] = {{Pid(getppid()), static_cast<int>(getppid())}, {Pid(dead), 0}, {"garbage", 0}};
  for (const auto& c : cases) {
    WriteLock(c.content);
    EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), c.holder) << c.content;
  }
  unlink(lock_.c_str());
  EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), 0);
  SerialPort* port = SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), static_cast<int>(getpid()));
  SerialClose(port);
}

// Who holds a port by flock() alone, with no lock file: the process that
// took it (found through a link to the device as well), never this process
// for a lock of its own, and nobody once the holder has ended.
TEST_F(SerialLockFiles, HolderByFlockWithoutALockFile) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    const int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
    const char said = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  ASSERT_EQ(said, 'y');
  const std::string link = dir_ + "/bus0";
  ASSERT_EQ(symlink(pty_.slavePath().c_str(), link.c_str()), 0);
  struct stat none{};
  EXPECT_NE(stat(lock_.c_str(), &none), 0) << "a lock file";
  EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), static_cast<int>(holder));
  EXPECT_EQ(SerialPortHolder(link.c_str()), static_cast<int>(holder));
  EXPECT_EQ(SerialOpen(pty_.slavePath().c_str(), SERIAL_READ_WRITE), nullptr);
  EXPECT_EQ(LastError(), EBUSY);
  char why[128];
  SerialNotOpenedText(link.c_str(), EBUSY, why, sizeof why);
  const std::string told = why, expected = "in use by pid " + std::to_string(holder) + " (";
  EXPECT_EQ(told.rfind(expected, 0), 0u) << told;
  EXPECT_EQ(told.back(), ')') << told << ": the holder's program name";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), 0);

  const int own = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(own, 0);
  ASSERT_EQ(flock(own, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(SerialPortHolder(pty_.slavePath().c_str()), 0) << "this process's own lock";
  close(own);
  unlink(link.c_str());
}

// What a person is told of a port that did not open, whoever runs it: a
// user who may not open the device is pointed at the group that may.
TEST(SerialOpen, WhyAPortDidNotOpenForAPerson) {
  char why[128];
  SerialNotOpenedText("/nonexistent/ttyX", 0, why, sizeof why);
  EXPECT_STREQ(why, "no such port");
  SerialNotOpenedText("/nonexistent/ttyX", ENOENT, why, sizeof why);
  EXPECT_STREQ(why, "no such port");
  SerialNotOpenedText("/dev/null", EACCES, why, sizeof why);
  EXPECT_STREQ(why, "permission denied (is this user in the group dialout? see the README)");
  // A device only root may open, looked at by a user who is not root.
  char dir[] = "/tmp/serial-why-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string device = std::string(dir) + "/ttyX";
  const int fd = open(device.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(dir, 0755), 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(answer[0]);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
    char text[128];
    SerialNotOpenedText(device.c_str(), 0, text, sizeof text);
    if (write(answer[1], text, strlen(text)) < 0) _exit(1);
    _exit(0);
  }
  close(answer[1]);
  char got[128] = {};
  ASSERT_GT(read(answer[0], got, sizeof got - 1), 0);
  close(answer[0]);
  waitpid(child, nullptr, 0);
  EXPECT_STREQ(got, "permission denied (is this user in the group dialout? see the README)");
  unlink(device.c_str());
  rmdir(dir);
}

TEST(SerialOpen, RefusesWhatIsNoPort) {
  EXPECT_EQ(SerialOpen("/nonexistent/ttyX", SERIAL_READ_WRITE), nullptr);
  EXPECT_EQ(LastError(), ENOENT);
  EXPECT_EQ(SerialOpen("/dev/null", SERIAL_READ_WRITE), nullptr);
  EXPECT_EQ(LastError(), ENOTTY);
  EXPECT_EQ(SerialOpen("", SERIAL_READ_WRITE), nullptr);
  PtyPair pty;
  EXPECT_EQ(SerialOpen(pty.slavePath().c_str(), 0), nullptr);
}

TEST_F(SerialOnPty, ConfiguresRaw8N1AtEachBusRate) {
  // A second descriptor, opened around the lock, to look at the line settings.
  int probe = probe_;
  struct Case { int baud; speed_t code; } cases[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SerialConfigure(port_, c.baud));
    termios tio;
    ASSERT_EQ(tcgetattr(probe, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.code) << c.baud;
    EXPECT_EQ(cfgetispeed(&tio), c.code) << c.baud;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  }
  // Set baud changes the rate only.
  ASSERT_TRUE(SerialSetBaud(port_, 19200));
  termios tio;
  ASSERT_EQ(tcgetattr(probe, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_EQ(tio.c_lflag & ICANON, 0u);
  EXPECT_FALSE(SerialSetBaud(port_, 12345));
  EXPECT_FALSE(SerialConfigure(port_, 0));
  ASSERT_EQ(tcgetattr(probe, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200)) << "a refused rate changed the line";
}

TEST_F(SerialOnPty, EveryOctetValuePassesUnchangedBothWays) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(SerialWrite(port_, all.data(), all.size()), 256);
  EXPECT_EQ(pty_.read(256, 5000), all);

  pty_.write(all);
  SetReadTimeouts(0, 0, 5000);
  std::vector<uint8_t> in(256);
  EXPECT_EQ(SerialRead(port_, in.data(), in.size()), 256);
  EXPECT_EQ(in, all);
}

TEST_F(SerialOnPty, DefaultTimeoutsReturnAtOnceWithWhatHasArrived) {
  SerialTimeouts t;
  ASSERT_TRUE(SerialGetTimeouts(port_, &t));
  EXPECT_EQ(t.readInterval, kMaxDword);
  EXPECT_EQ(t.readTotalMultiplier, 0u);
  EXPECT_EQ(t.readTotalConstant, 0u);

  // "At once": far below a wait that never ends.
  uint8_t buf[16];
  uint32_t t0 = MonotonicMs();
  EXPECT_EQ(SerialRead(port_, buf, 1), 0);
  EXPECT_LT(MonotonicMs() - t0, kEndsAtLeastMs);

  pty_.write({1, 2, 3});
  LetArrive(3);
  t0 = MonotonicMs();
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), 3);
  EXPECT_LT(MonotonicMs() - t0, kEndsAtLeastMs);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(SerialRead(port_, buf, 1), 0);
}

TEST_F(SerialOnPty, ReadTimeoutsBoundTheWait) {
  // Each case: time-outs, the octets the far end sends (before the read, or
  // after a delay while it waits), the read size, and what the read must
  // give and how soon at least. The read must end seconds before a longer
  // limit would end it (a total of 10 s, or none at all); the octets the far
  // end sends late come long before the limit that ends the read without
  // them, so a stall of the machine cannot make them miss it.
  struct Case {
    const char* what;
    uint32_t interval, multiplier, constant;
    int sendAfterMs;  // -1: already there when the read starts
    std::vector<uint8_t> send;
    size_t size;
    int expect;
    uint32_t minMs;
  } cases[] = {
      {"total constant, idle line", 0, 0, 100, 0, {}, 10, 0, 100},
      {"multiplier times size plus constant", 0, 10, 50, 0, {}, 5, 0, 100},
      {"total limit ends a partial read", 0, 10, 50, -1, {7, 8}, 5, 2, 100},
      {"read ends when the size is in", 0, 0, 10000, 20, {1, 2, 3, 4}, 4, 4, 20},
      {"interval ends the read after the last octet", 30, 0, 0, 60, {5, 6}, 10, 2, 90},
      {"interval under a longer total", 30, 0, 10000, 20, {5}, 10, 1, 50},
      {"any octet ends a return-on-any read", kMaxDword, kMaxDword, 10000, 50, {9}, 10, 1, 50},
      {"return-on-any waits its constant", kMaxDword, kMaxDword, 100, 0, {}, 10, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetReadTimeouts(c.interval, c.multiplier, c.constant);
    std::vector<uint8_t> buf(c.size);
    if (c.sendAfterMs < 0) {
      pty_.write(c.send);
      LetArrive(static_cast<int>(c.send.size()));
    }
    // Timed from before the sender starts, so its delay counts in full.
    uint32_t t0 = MonotonicMs();
    std::thread sender;
    if (!c.send.empty() && c.sendAfterMs >= 0) sender = SendLater(static_cast<uint32_t>(c.sendAfterMs), c.send);
    int n = SerialRead(port_, buf.data(), buf.size());
    uint32_t took = MonotonicMs() - t0;
    if (sender.joinable()) sender.join();
    EXPECT_EQ(n, c.expect);
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.minMs + kEndsAtLeastMs);
    if (n > 0) {
      EXPECT_EQ(buf[0], c.send[0]);
    }
    SerialPurge(port_, PURGE_RX);
  }
}

TEST_F(SerialOnPty, PurgeDropsWhatHasArrived) {
  pty_.write({1, 2, 3, 4, 5});
  LetArrive(5);
  EXPECT_TRUE(SerialPurge(port_, PURGE_RX));
  uint8_t buf[8];
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), 0);
  // What arrives after the purge is kept.
  pty_.write({6});
  LetArrive(1);
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 6);
  EXPECT_TRUE(SerialPurge(port_, PURGE_TX));
  EXPECT_TRUE(SerialPurge(port_, PURGE_RX | PURGE_TX));
  EXPECT_FALSE(SerialPurge(port_, 0));
}

TEST_F(SerialOnPty, NoLineErrorsOnAPty) {
  EXPECT_EQ(SerialLineErrorFlag(port_), 0);
  pty_.write({0xFF, 0x00});
  LetArrive(2);
  EXPECT_EQ(SerialLineErrorFlag(port_), 0);
  SerialSetLowLatency(port_);  // no such setting on a pty: quietly nothing
  uint8_t buf[2];
  EXPECT_EQ(SerialRead(port_, buf, 2), 2);
}

// The wait for input: it times out on a quiet line, ends as soon as octets
// arrive, takes none of them, and on a hung-up line fails at once.
TEST_F(SerialOnPty, WaitForInputTakesNothingAndEndsOnArrivalOrHangUp) {
  uint32_t t0 = MonotonicMs();
  EXPECT_EQ(SerialWaitReadable(port_, 30), 0);
  EXPECT_GE(MonotonicMs() - t0, 29u);

  std::thread later = SendLater(20, {7, 8});
  t0 = MonotonicMs();
  EXPECT_EQ(SerialWaitReadable(port_, 10000), 1);
  EXPECT_LT(MonotonicMs() - t0, kEndsAtLeastMs);  // on arrival, not at the time-out
  later.join();
  LetArrive(2);
  EXPECT_EQ(SerialWaitReadable(port_, 0), 1);
  uint8_t buf[4] = {};
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), 2);  // both still there
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1], 8);
  EXPECT_EQ(SerialWaitReadable(port_, 0), 0);

  pty_.closeMaster();
  t0 = MonotonicMs();
  EXPECT_EQ(SerialWaitReadable(port_, 10000), -1);
  EXPECT_LT(MonotonicMs() - t0, kEndsAtLeastMs);
  EXPECT_EQ(SerialWaitReadable(nullptr, 0), -1);
}

TEST_F(SerialOnPty, HangUpIsSeenAndFailsReadsAndWrites) {
  EXPECT_FALSE(SerialHungUp(port_));
  pty_.closeMaster();
  EXPECT_TRUE(SerialHungUp(port_));
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), -1);
  EXPECT_EQ(LastError(), EIO);
  // A waiting read does not sit out its time-out on a dead line, nor spin.
  SetReadTimeouts(0, 0, 0);
  uint32_t t0 = MonotonicMs();
  EXPECT_EQ(SerialRead(port_, buf, sizeof buf), -1);
  EXPECT_LT(MonotonicMs() - t0, kEndsAtLeastMs);
  EXPECT_EQ(SerialWrite(port_, buf, sizeof buf), -1);
  EXPECT_TRUE(SerialClose(port_));
  port_ = nullptr;
}

// Sets FLASHLOADER_PORTS for one test and puts it back afterwards.
class PortsVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("FLASHLOADER_PORTS");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("FLASHLOADER_PORTS", old_.c_str(), 1);
    } else {
      unsetenv("FLASHLOADER_PORTS");
    }
    for (const std::string& l : links_) unlink(l.c_str());
  }
  std::string Link(const std::string& target, size_t length) {
    std::string path = testing::TempDir() + "p" + std::to_string(getpid()) + "_" +
                       std::to_string(links_.size()) + "_";
    while (path.size() < length) path += 'x';
    unlink(path.c_str());
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    links_.push_back(path);
    return path;
  }
  std::vector<std::string> List(int maxNames = 32) {
    char names[32][kPortGivenNameSize];
    int n = ListCandidatePorts(names, maxNames);
    return std::vector<std::string>(names, names + n);
  }

  bool hadOld_ = false;
  std::string old_;
  std::vector<std::string> links_;
};

TEST_F(PortsVariable, IsTheWholeListOfOpenablePorts) {
  PtyPair a, b, c, held;
  SerialPort* busy = SerialOpen(held.slavePath().c_str(), SERIAL_READ_WRITE);
  ASSERT_NE(busy, nullptr);
  std::string longLink = Link(c.slavePath(), 40);   // a long name is listed as given
  std::string shortLink = Link(a.slavePath(), 20);  // a second name of a: listed once
  std::string value = a.slavePath() + "::/nonexistent/tty9:" + held.slavePath() + ":" +
                      b.slavePath() + ":" + longLink + ":" + shortLink;
  setenv("FLASHLOADER_PORTS", value.c_str(), 1);
  std::vector<std::string> expect = {a.slavePath(), b.slavePath(), longLink};
  EXPECT_EQ(List(), expect);
  EXPECT_EQ(List(2), std::vector<std::string>(expect.begin(), expect.begin() + 2));
  // Listing opened and closed each: the ports are free again.
  SerialPort* p = SerialOpen(a.slavePath().c_str(), SERIAL_READ_WRITE);
  EXPECT_NE(p, nullptr);
  SerialClose(p);
  // Once the holder lets go, the port is listed.
  SerialClose(busy);
  EXPECT_EQ(List().size(), 4u);

  setenv("FLASHLOADER_PORTS", "", 1);
  EXPECT_TRUE(List().empty());
  setenv("FLASHLOADER_PORTS", "/nonexistent/ttyUSB0", 1);
  EXPECT_TRUE(List().empty());
}

TEST_F(PortsVariable, ResolveDevicePathFollowsLinksWhenTheResultFits) {
  PtyPair pty;
  std::string link = Link(pty.slavePath(), 60);
  char out[32];
  ASSERT_TRUE(ResolveDevicePath(link.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), pty.slavePath());
  char tiny[4];
  EXPECT_FALSE(ResolveDevicePath(link.c_str(), tiny, sizeof tiny));
  EXPECT_EQ(LastError(), ENAMETOOLONG);
  EXPECT_FALSE(ResolveDevicePath("/nonexistent/x", out, sizeof out));
}

}  // namespace
