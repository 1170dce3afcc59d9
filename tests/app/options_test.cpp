/*
 * Tests the flashloader's command-line parsing. ParsePlantOptions reads the "--" options into
 * plantOptions and ParseCommandLine reads the short ones into commandLineOptions. Parse runs them
 * in start-up order on a built argv, captures what they print on standard error, and copies the
 * resulting fields into a Parsed. Table tests compare the return value (1 accepted, 0 refused),
 * the stored fields and the exact error lines. Other tests check port resolution, the direct-mode
 * accessors, the product policies and ParseYesNo.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/unattended/plant_options.h"
#include "package/eligibility.h"

namespace {

// One parse's outcome: result is what the parsers returned, direct is DirectModeRequested(), and
// the other fields are copied from commandLineOptions after both parsers ran.
struct Parsed {
  int result;
  std::string port;
  int address;
  int postFlashWrite;
  int settingsBackup;
  int showBanner;
  int direct;
};

// Both parsers, as start-up runs them: the "--" options first. What they
// said on standard error goes to `said`.
Parsed Parse(std::vector<std::string> args, std::string* said = nullptr) {
  // The program name goes first, as a real argv has it, so argc counts it and the parsers start
  // reading at index 1.
  args.insert(args.begin(), "flashloader");
  std::vector<char*> argv;
  // The pointers point into the strings of the by-value `args`. That vector is not resized after
  // this, so they stay valid until Parse returns.
  for (std::string& a : args) argv.push_back(a.data());
  // The terminating null keeps argv[argc] == nullptr, as a real main receives it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  // Capture starts before the first parser, so a message from either parser ends up in `said`.
  testing::internal::CaptureStderr();
  int result = ParsePlantOptions(argc, argv.data());
  // The short-option parser runs only if the plant parser returned 1. A refusal there, for example
  // "--json" without --list, returns 0 before ParseCommandLine runs.
  if (result == 1) result = ParseCommandLine(argc, argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  if (said != nullptr) *said = err;
  return {result,
          commandLineOptions.port,
          commandLineOptions.address,
          commandLineOptions.postFlashWrite,
          commandLineOptions.settingsBackup,
          commandLineOptions.showBanner,
          DirectModeRequested()};
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  Parsed expected;
};

// Accepted command lines. Besides the fields, each one must print nothing. In these cases direct
// is 1 exactly when a port was given with -c, even without -a ("port alone"), and YES/NO values
// match whatever their letter case ("-bnO" gives NO).
TEST(CommandLine, Table) {
  const Case cases[] = {
      {"nothing", {}, {1, "", 0, UNSET, UNSET, UNSET, 0}},
      {"port alone", {"-cCom7"}, {1, "Com7", 0, UNSET, UNSET, UNSET, 1}},
      {"all four", {"-a16", "-cCom7", "-bnO", "-fyEs"}, {1, "Com7", 16, YES, NO, UNSET, 1}},
      {"values after a space", {"-c", "Com7", "-a", "17"}, {1, "Com7", 17, UNSET, UNSET, UNSET, 1}},
      {"yes and no after a space", {"-f", "no", "-b", "YES", "-v", "yes"}, {1, "", 0, NO, YES, YES, 0}},
      {"glued and apart mixed", {"-c", "Com7", "-a254", "-fNO"}, {1, "Com7", 254, NO, UNSET, UNSET, 1}},
      {"lowest address", {"-cCom7", "-a", "1"}, {1, "Com7", 1, UNSET, UNSET, UNSET, 1}},
      {"the last one counts", {"-cCom3", "-cCom4", "-a5", "-a6", "-vno", "-vyes"}, {1, "Com4", 6, UNSET, UNSET, YES, 1}},
      {"with the plant's options", {"--report", "r.json", "-c", "Com7", "--capture=w.pcap"}, {1, "Com7", 0, UNSET, UNSET, UNSET, 1}},
      {"upgrade-all keeps -f and -b", {"--upgrade-all", "-f", "NO", "-bno"}, {1, "", 0, NO, NO, UNSET, 0}},
      {"banner yes", {"-vyes"}, {1, "", 0, UNSET, UNSET, YES, 0}},
      {"banner NO", {"-vNO"}, {1, "", 0, UNSET, UNSET, NO, 0}},
      {"19 characters fit", {"-c/dev/serial/by-xyz"}, {1, "/dev/serial/by-xyz", 0, UNSET, UNSET, UNSET, 1}},
  };
  for (const Case& c : cases) {
    std::string said;
    Parsed p = Parse(c.args, &said);
    EXPECT_EQ(p.result, c.expected.result) << c.what << ": " << said;
    // An accepted command line must be silent: any stderr output counts as a failure, even if
    // every field matches.
    EXPECT_EQ(said, "") << c.what;
    EXPECT_EQ(p.port, c.expected.port) << c.what;
    EXPECT_EQ(p.address, c.expected.address) << c.what;
    EXPECT_EQ(p.postFlashWrite, c.expected.postFlashWrite) << c.what;
    EXPECT_EQ(p.settingsBackup, c.expected.settingsBackup) << c.what;
    EXPECT_EQ(p.showBanner, c.expected.showBanner) << c.what;
    EXPECT_EQ(p.direct, c.expected.direct) << c.what;
  }
}

// Every argument the program does not take is refused with one line that
// names the option (start-up then ends with 2).
TEST(CommandLine, RefusedWithAMessageNamingTheOption) {
  // Every refused case must return 0 and print exactly one line. "not X" quotes the given text,
  // while "needs" covers a missing value or one that looks like another option ("-a -1", "-c
  // -a17"). 4294967553 is 2^32 + 257, and the message quotes it exactly as typed.
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"-cCom7", "-a300"}, "flashloader: -a takes a bus address from 1 to 254, not 300\n"},
      {{"-cCom7", "-a", "255"}, "flashloader: -a takes a bus address from 1 to 254, not 255\n"},
      {{"-cCom7", "-a0"}, "flashloader: -a takes a bus address from 1 to 254, not 0\n"},
      {{"-cCom7", "-a17x"}, "flashloader: -a takes a bus address from 1 to 254, not 17x\n"},
      {{"-cCom7", "-a4294967553"}, "flashloader: -a takes a bus address from 1 to 254, not 4294967553\n"},
      {{"-cCom7", "-a+17"}, "flashloader: -a takes a bus address from 1 to 254, not +17\n"},
      {{"-cCom7", "-a", "-1"}, "flashloader: -a needs a bus address from 1 to 254\n"},
      {{"-cCom7", "-a"}, "flashloader: -a needs a bus address from 1 to 254\n"},
      {{"-fMAYBE"}, "flashloader: -f takes YES or NO, not MAYBE\n"},
      {{"-bYESS"}, "flashloader: -b takes YES or NO, not YESS\n"},
      {{"-f", "maybe"}, "flashloader: -f needs YES or NO\n"},
      {{"-v"}, "flashloader: -v needs YES or NO\n"},
      {{"-c"}, "flashloader: -c needs a port\n"},
      {{"-c", "-a17"}, "flashloader: -c needs a port\n"},
      {{"-c", ""}, "flashloader: -c needs a port\n"},
      {{"-a17"}, "flashloader: -a needs -c, the port of the device\n"},
      {{"--list", "-cCom7"}, "flashloader: -c and -a upgrade one device: not with --list\n"},
      {{"--upgrade-all", "-c", "Com7", "-a", "17"}, "flashloader: -c and -a upgrade one device: not with --upgrade-all\n"},
      {{"--port"}, "flashloader: --port needs a port's path\n"},
      {{"--report="}, "flashloader: --report needs a file\n"},
      {{"--capture", "--list"}, "flashloader: --capture needs a file\n"},
      {{"--list=yes"}, "flashloader: --list takes no value\n"},
      {{"-x"}, "flashloader: unknown option -x (see flashloader --help)\n"},
      {{"-CCom7"}, "flashloader: unknown option -CCom7 (see flashloader --help)\n"},
      {{"-hx"}, "flashloader: unknown option -hx (see flashloader --help)\n"},
      {{"--cCom7"}, "flashloader: unknown option --cCom7 (see flashloader --help)\n"},
      {{"--port-all"}, "flashloader: unknown option --port-all (see flashloader --help)\n"},
      {{"Com7"}, "flashloader: unexpected argument Com7 (see flashloader --help)\n"},
      {{"x-cCom7"}, "flashloader: unexpected argument x-cCom7 (see flashloader --help)\n"},
      {{"-f", "NO", "NO"}, "flashloader: unexpected argument NO (see flashloader --help)\n"},
      {{"-"}, "flashloader: unexpected argument - (see flashloader --help)\n"},
      {{"--json"}, "flashloader: --json goes with --list\n"},
      {{"--one-at-a-time", "--list"}, "flashloader: --one-at-a-time goes with --upgrade-all\n"},
      {{"--one-at-a-time=yes", "--upgrade-all"}, "flashloader: --one-at-a-time takes no value\n"},
  };
  for (const auto& c : cases) {
    std::string said;
    const Parsed p = Parse(c.args, &said);
    std::string what;
    // The arguments are joined with spaces so a failure names the command line that caused it.
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(p.result, 0) << what;
    EXPECT_EQ(said, c.said) << what;
  }
}

// "-h" is "--help"; what follows it is not looked at.
TEST(CommandLine, HelpByEitherName) {
  // ParsePlantOptions is called directly with argc 2. It must return 1 and set plantOptions.help
  // for both spellings.
  for (const char* help : {"-h", "--help"}) {
    std::string a = help;
    char* argv[] = {const_cast<char*>("flashloader"), a.data(), nullptr};
    EXPECT_EQ(ParsePlantOptions(2, argv), 1) << help;
    EXPECT_TRUE(plantOptions.help) << help;
  }
}

// The plant's options take their values after a space as well as after '='.
TEST(CommandLine, PlantOptionsApartOrGlued) {
  std::string said;
  // Values after a space and after '=' mix in one command. The --port values are kept in the order
  // given, so portCount is 2.
  Parsed p = Parse({"--list", "--port", "/dev/ttyUSB0", "--port=/dev/ttyUSB1", "--capture",
                    "wire.pcap", "--report=run.json"},
                   &said);
  ASSERT_EQ(p.result, 1) << said;
  ASSERT_EQ(plantOptions.portCount, 2);
  EXPECT_STREQ(plantOptions.ports[0], "/dev/ttyUSB0");
  EXPECT_STREQ(plantOptions.ports[1], "/dev/ttyUSB1");
  EXPECT_STREQ(plantOptions.captureFile, "wire.pcap");
  EXPECT_STREQ(plantOptions.reportFile, "run.json");
  EXPECT_TRUE(plantOptions.list);
}

// Every argument counts, however many there are.
TEST(CommandLine, EveryArgumentCounts) {
  std::vector<std::string> args;
  // 300 "-vno" followed by one "-vyes": the value from the 301st argument must win, so nothing
  // cuts the list short.
  for (int i = 0; i < 300; ++i) args.push_back("-vno");
  args.push_back("-vyes");
  EXPECT_EQ(Parse(args).showBanner, YES);
}

TEST(CommandLine, DirectModePortAndAddress) {
  // After the accepted "-cCom7 -a16", the accessors return that port and address. The refused
  // "-a16" that follows leaves DirectModePort() null, so no port remains from the earlier parse.
  Parse({"-cCom7", "-a16"});
  ASSERT_NE(DirectModePort(), nullptr);
  EXPECT_STREQ(DirectModePort(), "Com7");
  EXPECT_EQ(DirectModeAddress(), 16);
  Parse({"-a16"});
  EXPECT_EQ(DirectModePort(), nullptr);
}

TEST(CommandLine, LongPortNameResolvesOrIsRefused) {
  // The temporary directory's long name makes every path inside it longer than the 19 characters a
  // port may take.
  char dir[] = "/tmp/options_test_long_name_directory.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/serial-by-id-usb-adapter-port0";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);

  // A long symlink is accepted because it resolves to /dev/null, and the resolved target is what
  // gets stored as the port.
  Parsed p = Parse({"-c" + link, "-a16"});
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.port, "/dev/null");
  EXPECT_EQ(p.direct, 1);

  // Resolves to itself, still too long: refused, and nothing half stored.
  std::string file = std::string(dir) + "/a-plain-file-with-a-long-name";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A plain file resolves to itself and stays too long. The parse is refused, and neither a port
  // nor direct mode is stored.
  p = Parse({"-c" + file, "-a16"});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.port, "");
  EXPECT_EQ(p.direct, 0);

  std::string said;
  // A path that does not exist cannot be resolved. It is refused with the length message.
  p = Parse({"-c", "/no/such/device/with/a/long/name"}, &said);
  EXPECT_EQ(p.result, 0);
  EXPECT_NE(said.find("the port name given with -c is longer than 19 characters"),
            std::string::npos)
      << said;

  // A short name that leads to a device is stored as that device's path.
  std::string shortLink = "/tmp/fl-opt-" + std::to_string(getpid());
  ASSERT_EQ(symlink("/dev/null", shortLink.c_str()), 0);
  // Resolution also applies to short names: the link is stored as its target, not as the name
  // typed.
  p = Parse({"-c" + shortLink, "-a16"});
  EXPECT_EQ(p.port, "/dev/null");
  unlink(shortLink.c_str());

  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

// The switches reach the upgrade through the product policies.
TEST(CommandLine, PoliciesFollowTheSwitches) {
  // Each case sets -f and -b. With neither switch given, PostFlashEnabled(20) and
  // BackupEnabled(20) both return 1. A NO for -b turns off only the backup, and a NO for -f turns
  // off only the post-flash step.
  struct Switches {
    std::vector<std::string> args;
    int postFlash;
    int backup;
  } cases[] = {
      {{}, 1, 1},          {{"-bnO"}, 1, 0},     {{"-bYES"}, 1, 1}, {{"-b", "no"}, 1, 0},
      {{"-fNO"}, 0, 1},    {{"-fno", "-bno"}, 0, 0},
  };
  for (const Switches& c : cases) {
    Parse(c.args);
    EXPECT_EQ(PostFlashEnabled(20), c.postFlash) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(BackupEnabled(20), c.backup) << (c.args.empty() ? "" : c.args[0]);
  }
}

// The whole word must match, in any letter case. The empty string, prefixes such as "Y", and
// longer text such as "NOPE" or "yes!" all give UNSET.
TEST(YesNoValues, AnyLetterCase) {
  EXPECT_EQ(ParseYesNo("YES"), YES);
  EXPECT_EQ(ParseYesNo("yEs"), YES);
  EXPECT_EQ(ParseYesNo("no"), NO);
  EXPECT_EQ(ParseYesNo("nO"), NO);
  EXPECT_EQ(ParseYesNo(""), UNSET);
  EXPECT_EQ(ParseYesNo("Y"), UNSET);
  EXPECT_EQ(ParseYesNo("NOPE"), UNSET);
  EXPECT_EQ(ParseYesNo("yes!"), UNSET);
}

}  // namespace

namespace {

// A bus's devices one after another: asked for with --upgrade-all, and
// passed to each bus run with its --bus-run.
TEST(CommandLine, OneAtATimeWithTheRunOfEveryBus) {
  // --one-at-a-time is accepted with --upgrade-all, and with a --bus-run that has its --port, and
  // either way it sets plantOptions.oneAtATime.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--upgrade-all", "--one-at-a-time"},
        std::vector<std::string>{"--bus-run=s", "--port=/dev/ttyUSB0", "--one-at-a-time"}}) {
    EXPECT_EQ(Parse(args).result, 1) << args[0];
    EXPECT_TRUE(plantOptions.oneAtATime) << args[0];
  }
  // A later parse without the option clears the flag again, so its value is not carried over from
  // the previous parse.
  EXPECT_EQ(Parse({"--upgrade-all"}).result, 1);
  EXPECT_FALSE(plantOptions.oneAtATime);
}

}  // namespace
