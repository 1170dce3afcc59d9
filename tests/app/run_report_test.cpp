// The run's report: a whole JSON document after every write, the devices one
// a line in the order given, and a path that cannot be written said once and
// survived.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/unattended/run_json.h"
#include "app/unattended/run_report.h"
#include "package/image_digest.h"
#include "package/package.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunReport, WholeAfterEveryWriteWithTheDevicesInOrder) {
  char dir[] = "/tmp/run_report_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/report.json";
  ASSERT_EQ(BeginRunReport(path.c_str()), 1);
  std::string text = Read(path);
  EXPECT_NE(text.find("\"program\": \""), std::string::npos) << text;
  EXPECT_NE(text.find("\"packages\": [{\"product\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"ended\": \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"devices\": [],\n \"unopened_ports\": []}"), std::string::npos) << text;

  ASSERT_EQ(AddToRunReport("{\"serial\": 1}"), 1);
  ASSERT_EQ(AddToRunReport("{\"serial\": 2}"), 1);
  ASSERT_EQ(EndRunReport(), 1);
  text = Read(path);
  EXPECT_NE(text.find("\"devices\": [\n  {\"serial\": 1},\n  {\"serial\": 2}\n ],\n \"unopened_ports\": []}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"ended\": \"\""), std::string::npos) << text;
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0) << "the part file stayed";
  std::system((std::string("rm -rf ") + dir).c_str());
}

// More devices than any fixed table held, the ports that did not open after
// them, and a link planted under the part file's name by someone else: the
// report is whole and the link's target untouched.
TEST(RunReport, EveryDeviceAndUnopenedPortKeptAndAPlantedLinkNotFollowed) {
  char dir[] = "/tmp/run_report_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/report.json";
  const std::string target = std::string(dir) + "/target.txt";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(symlink(target.c_str(), (path + ".part").c_str()), 0);

  ASSERT_EQ(BeginRunReport(path.c_str()), 1);
  EXPECT_EQ(Read(target), "keep me\n") << "the part file was written through the link";
  constexpr int kDevices = 300;
  for (int i = 1; i <= kDevices; ++i)
    ASSERT_EQ(AddToRunReport(("{\"serial\": " + std::to_string(i) + "}").c_str()), 1);
  ASSERT_EQ(AddUnopenedPortToRunReport("/dev/serial/by-id/usb-\"A\"", "in use by pid 7"), 1);
  ASSERT_EQ(EndRunReport(), 1);
  const std::string text = Read(path);
  size_t devices = 0;
  for (size_t at = text.find("{\"serial\": "); at != std::string::npos;
       at = text.find("{\"serial\": ", at + 1))
    ++devices;
  EXPECT_EQ(devices, static_cast<size_t>(kDevices)) << text;
  EXPECT_NE(text.find("  {\"serial\": 299},\n  {\"serial\": 300}\n ],\n \"unopened_ports\": [\n"
                      "  {\"port\": \"/dev/serial/by-id/usb-\\\"A\\\"\", \"reason\": \"in use by pid 7\"}\n ]}\n"),
            std::string::npos)
      << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  EXPECT_EQ(Read(target), "keep me\n");
  struct stat st;
  EXPECT_NE(lstat((path + ".part").c_str(), &st), 0) << "the part file stayed";
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::system((std::string("rm -rf ") + dir).c_str());
}

// What a site needs to tell runs apart: the PC, a run id of each run's own,
// the carried image by its digest; start and end as ISO 8601 in UTC.
TEST(RunReport, HeadNamesThePcTheRunAndTheImage) {
  char dir[] = "/tmp/run_report_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/report.json";
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::string ids[2];
  for (std::string& id : ids) {
    ASSERT_EQ(BeginRunReport(path.c_str()), 1);
    ASSERT_EQ(EndRunReport(), 1);
    runjson::Report r;
    ASSERT_TRUE(runjson::ReadReport(Read(path), &r)) << Read(path);
    EXPECT_EQ(r.head.host, host);
    EXPECT_FALSE(r.head.runId.empty());
    id = r.head.runId;
    ASSERT_FALSE(r.head.packages.empty());
    for (const runjson::ReportPackage& p : r.head.packages) {
      char digest[kImageDigestSize];
      ImageDigest(*FindPackage(p.product), digest);
      EXPECT_EQ(p.sha256, digest);
    }
    EXPECT_TRUE(std::regex_match(r.head.started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << r.head.started;
    EXPECT_LE(r.head.started, r.head.ended);
  }
  EXPECT_NE(ids[0], ids[1]);
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(RunReport, APathThatCannotBeWrittenFailsAndNoReportIsNoWork) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(BeginRunReport("/nonexistent-folder/report.json"), 0);
  EXPECT_EQ(AddToRunReport("{}"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "flashloader: cannot write the report /nonexistent-folder/report.json\n");
  EXPECT_EQ(BeginRunReport(""), 1);
  EXPECT_EQ(AddToRunReport("{}"), 1);
  EXPECT_EQ(EndRunReport(), 1);
}

}  // namespace
