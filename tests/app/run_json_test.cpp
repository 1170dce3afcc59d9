// The program's JSON, written and read back through the one codec: port
// paths and device texts with UTF-8, quotes, backslashes and control bytes,
// long ones included, come back as they went (a byte that is no UTF-8 as
// U+FFFD); each object is one line of valid UTF-8 with no raw control; a
// reader given what is no JSON, or JSON of the wrong shape, says false and
// never throws.
#include "app/unattended/run_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace runjson;

// A path over 5000 bytes, made by repeating a segment with umlauts, a quote and a backslash until
// the byte count reaches 5000, so escaping is tested on a string far longer than any short buffer.
const std::string kLong = [] {
  std::string s = "/dev/serial/by-path/";
  while (s.size() < 5000) s += "Gebäude-Süd-\"Halle\"-\\-Ölkessel-";
  return s;
}();

// Texts as the bus and the command line give them, and as they read back.
struct Text {
  const char* what;
  std::string given;
  std::string back;
};
// Each case pairs the text written with the text expected back; they differ only for bytes that
// are no UTF-8. Per the back column, a lone or cut byte becomes one U+FFFD, the overlong NUL
// becomes two and the surrogate becomes three.
const std::vector<Text> kTexts = {
    {"plain", "Zone 17", "Zone 17"},
    {"empty", "", ""},
    {"umlauts", "Süd", "Süd"},
    {"other scripts", "温度 Δθ", "温度 Δθ"},
    {"quotes and backslashes", "a\"b\\c\\\"", "a\"b\\c\\\""},
    {"C0 controls and DEL", "\x01\x1b]0;T\x07\t\n\r\x7f", "\x01\x1b]0;T\x07\t\n\r\x7f"},
    {"C1 controls as UTF-8", "R\xc2\x9b" "31m\xc2\x80", "R\xc2\x9b" "31m\xc2\x80"},
    {"a lone byte that is no UTF-8", "R\x9b" "31m", "R\xef\xbf\xbd" "31m"},
    {"a character cut short", "S\xc3", "S\xef\xbf\xbd"},
    {"an overlong NUL and a surrogate", "\xc0\x80|\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a long path with umlauts and quotes", kLong, kLong},
};

// One line, valid as the library reads it, with no raw control: C0, DEL
// and the C1 controls written as escapes, everything else as UTF-8.
void ExpectCleanLine(const std::string& line) {
  // Every object must sit on a single line, so even a newline inside a text must leave the line as
  // an escape.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    EXPECT_FALSE(c < 0x20 || c == 0x7F) << "raw control at " << i;
    // A C1 control in UTF-8 is the byte C2 followed by 80 to 9F. Only that pair is checked,
    // because a lone 9B in the input is already replaced by U+FFFD.
    if (c == 0xC2 && i + 1 < line.size()) {
      const unsigned char next = static_cast<unsigned char>(line[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "raw C1 control at " << i;
    }
  }
}

// Every text field of one device gets the same case text, so a single loop checks the device line,
// the status line that carries it, and the report that embeds it.
TEST(RunJson, DeviceTextsRoundTripThroughTheReport) {
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.what);
    ReportDevice d;
    d.port = t.given;
    d.terminal = "/dev/ttyUSB0";
    d.homeAddress = 17;
    d.zone = 2;
    d.model = t.given;
    // The largest 32-bit serial and a phase time above the signed 32-bit range check that numbers
    // survive the codec without wrapping.
    d.serial = 4294967295u;
    d.name = t.given;
    d.versionBefore = "2.00.10";
    d.targetVersion = "2.00.13";
    d.backupFile = t.given + ".tbi";
    d.outcome = "interrupted";
    d.failedPhase = "transfer";
    d.phaseMs = {{"backup", 1200}, {"transfer", 4000000000u}};
    // Read back as 1.012, so the writer keeps three decimals of this ratio.
    d.chunkRequestsPerChunk = 1.0123456;
    d.error = t.given;
    d.finish = "run the same command again";
    d.fromJournal = true;
    const std::string line = DeviceText(d);
    ExpectCleanLine(line);
    // UTF-8 goes through as it is, never as escaped bytes.
    if (t.given == "Süd") {
      EXPECT_NE(line.find("\"name\": \"Süd\""), std::string::npos) << line;
    }
    ReportDevice back;
    ASSERT_TRUE(ReadDevice(line, &back)) << line;
    EXPECT_EQ(back.port, t.back);
    EXPECT_EQ(back.model, t.back);
    EXPECT_EQ(back.name, t.back);
    EXPECT_EQ(back.error, t.back);
    EXPECT_EQ(back.backupFile, t.back + ".tbi");
    EXPECT_EQ(back.serial, 4294967295u);
    EXPECT_EQ(back.homeAddress, 17);
    // versionAfter is never set, so it is written as null and must read back as empty rather than
    // as an empty string.
    EXPECT_FALSE(back.versionAfter.has_value()) << "no read after: null";
    EXPECT_EQ(back.phaseMs, d.phaseMs);
    EXPECT_DOUBLE_EQ(back.chunkRequestsPerChunk, 1.012);
    EXPECT_TRUE(back.fromJournal);
    EXPECT_EQ(back.finish, d.finish);

    // Through a bus run's status line into the plant run's report.
    StatusLine said;
    said.kind = StatusLine::DEVICE;
    said.verdict = 3;
    said.line = t.given;
    // The whole device line nests as the status line's device field. ObjectLine turns it back into
    // one line, which the report then holds twice.
    said.device = line;
    const std::string status = StatusLineText(said);
    ExpectCleanLine(status);
    StatusLine heard;
    ASSERT_TRUE(ReadStatusLine(status, &heard)) << status;
    EXPECT_EQ(heard.kind, StatusLine::DEVICE);
    EXPECT_EQ(heard.verdict, 3);
    EXPECT_EQ(heard.line, t.back);
    std::string kept;
    ASSERT_TRUE(ObjectLine(heard.device, &kept));
    UnopenedPort port{t.given, t.given};
    ReportHead head{"1.02.03", t.given, "20240501T120000Z-1-00000001",
                    {{20, "2.00.13", std::string(64, 'a')}}, "2024-05-01T12:00:00Z", ""};
    // Two copies of the device and one unopened port. The checks read devices[1], so the second
    // copy must come back as whole as the first.
    const std::string report = ReportText(head, {kept, kept}, {UnopenedPortText(port)});
    Report r;
    ASSERT_TRUE(ReadReport(report, &r)) << report;
    EXPECT_EQ(r.head.host, t.back);
    ASSERT_EQ(r.head.packages.size(), 1u);
    EXPECT_EQ(r.head.packages[0].sha256, std::string(64, 'a'));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[1].name, t.back);
    EXPECT_EQ(r.devices[1].port, t.back);
    ASSERT_EQ(r.unopened.size(), 1u);
    EXPECT_EQ(r.unopened[0].port, t.back);
    EXPECT_EQ(r.unopened[0].reason, t.back);
  }
}

TEST(RunJson, ListedDevicesAndProgressRoundTrip) {
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.what);
    ListedDevice d;
    d.port = t.given;
    d.terminal = t.given;
    d.address = 16;
    d.zone = 1;
    d.homeAddress = 17;
    d.product = 20;
    d.model = t.given;
    d.name = t.given;
    d.serial = 117;
    d.version = "2.00.10";
    d.mode = "loader";
    // needsUpgrade is left at its default, and the check below expects false. Setting eligible and
    // interrupted must not turn it on.
    d.eligible = true;
    d.interrupted = true;
    const std::string line = ListedDeviceText(d);
    ExpectCleanLine(line);
    ListedDevice back;
    ASSERT_TRUE(ReadListedDevice(line, &back)) << line;
    EXPECT_EQ(back.port, t.back);
    EXPECT_EQ(back.terminal, t.back);
    EXPECT_EQ(back.model, t.back);
    EXPECT_EQ(back.name, t.back);
    EXPECT_EQ(back.homeAddress, 17);
    EXPECT_EQ(back.mode, "loader");
    EXPECT_FALSE(back.needsUpgrade);
    EXPECT_TRUE(back.interrupted);

    StatusLine said;
    said.kind = StatusLine::PROGRESS;
    said.zone = 2;
    said.n = 1;
    said.m = 3;
    said.phase = "loader search";
    said.percent = 40;
    said.name = t.given;
    StatusLine heard;
    ASSERT_TRUE(ReadStatusLine(StatusLineText(said), &heard));
    EXPECT_EQ(heard.kind, StatusLine::PROGRESS);
    EXPECT_EQ(heard.phase, "loader search");
    EXPECT_EQ(heard.percent, 40);
    EXPECT_EQ(heard.name, t.back);
  }
}

// The keys and the layout the documentation and a line-minded reader rely on.
TEST(RunJson, LayoutAsDocumented) {
  ListedDevice d;
  d.port = "/dev/serial/by-id/Süd";
  d.terminal = "/dev/ttyUSB0";
  d.address = 17;
  d.zone = 2;
  d.homeAddress = 17;
  d.product = 20;
  d.model = "QRF-TC-2000";
  d.name = "K\x1b";
  d.serial = 117;
  d.version = "2.00.10";
  // mode is never set here, yet it is written as "application", which is the default the layout
  // expects.
  d.eligible = d.needsUpgrade = true;
  EXPECT_EQ(ListedDeviceText(d),
            "{\"port\": \"/dev/serial/by-id/Süd\", \"terminal\": \"/dev/ttyUSB0\", \"address\": 17, "
            "\"zone\": 2, \"home_address\": 17, \"product\": 20, \"model\": \"QRF-TC-2000\", "
            "\"name\": \"K\\u001b\", \"serial\": 117, \"version\": \"2.00.10\", \"mode\": "
            "\"application\", \"eligible\": true, \"needs_upgrade\": true, \"interrupted\": false}");
  // A default device with only version_after set. The checks pin version_after right before
  // target_version, and error, finish and from_journal as the last keys.
  ReportDevice r;
  r.versionAfter = "2.00.13";
  const std::string line = DeviceText(r);
  EXPECT_NE(line.find("\"version_after\": \"2.00.13\", \"target_version\": "), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\": \"\", \"finish\": \"\", \"from_journal\": false}"), std::string::npos)
      << line;
  // Unlike the one-line objects, a report is spread over several lines and ends with a newline.
  // Empty lists are still written as [].
  EXPECT_EQ(ReportText({"1.00.00", "pc", "id", {}, "s", ""}, {}, {}),
            "{\"program\": \"1.00.00\", \"host\": \"pc\", \"run_id\": \"id\",\n \"packages\": [],\n "
            "\"started\": \"s\", \"ended\": \"\",\n \"devices\": [],\n \"unopened_ports\": []}\n");
}

TEST(RunJson, ReadersRefuseWhatIsNotTheirsWithoutThrowing) {
  // 100000 nested brackets. The readers must refuse this input with false rather than throw.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Truncated text, non-objects, trailing text after an object, a trailing comma, single quotes,
  // bytes that are no UTF-8, and a device status whose device is an array.
  const std::vector<std::string> bad = {
      "", "{", "}", "[1]", "\"text\"", "{\"kind\": \"device\"}", "{\"kind\": \"other\"}",
      "{\"port\": \"S\xc3\xbc\xff\"}x", "{\"a\": 1,}", "{'a': 1}", "\xff\xfe", deep,
      "{\"kind\": \"device\", \"device\": [1]}"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    StatusLine s;
    Report r;
    std::string line;
    EXPECT_NO_THROW(EXPECT_FALSE(ReadStatusLine(text, &s)));
    EXPECT_NO_THROW(EXPECT_FALSE(ReadReport(text, &r)));
    // Texts shaped like status lines are valid objects, so the plain object readers may accept
    // them. Only the other texts are given to those readers.
    if (text.rfind("{\"kind\"", 0) != 0) {
      ReportDevice d;
      ListedDevice l;
      EXPECT_NO_THROW(EXPECT_FALSE(ReadDevice(text, &d)));
      EXPECT_NO_THROW(EXPECT_FALSE(ReadListedDevice(text, &l)));
      EXPECT_NO_THROW(EXPECT_FALSE(ObjectLine(text, &line)));
    }
  }
  // Keys of the wrong type keep their defaults; out-of-range numbers are bounded.
  ReportDevice d;
  // The object is accepted even though every key has the wrong type or an impossible value. Each
  // field whose key had the wrong type keeps its default: the string serial gives 0, the numeric
  // name gives "", and "yes" for from_journal gives false.
  EXPECT_NO_THROW(EXPECT_TRUE(ReadDevice(
      "{\"serial\": \"117\", \"home_address\": 1e300, \"name\": 5, \"phase_ms\": [1], "
      "\"version_after\": 2, \"zone\": -99999999999999999999, \"from_journal\": \"yes\"}",
      &d)));
  EXPECT_EQ(d.serial, 0u);
  // 1e300 is checked to leave home_address at 0. The huge negative zone is only required to be
  // read without throwing.
  EXPECT_EQ(d.homeAddress, 0);
  EXPECT_EQ(d.name, "");
  EXPECT_TRUE(d.phaseMs.empty());
  EXPECT_FALSE(d.versionAfter.has_value());
  EXPECT_FALSE(d.fromJournal);
}

}  // namespace
