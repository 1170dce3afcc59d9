// The run's report: a whole JSON document after every write, the devices one
// a line in the order given, and a path that cannot be written said once and
// survived.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/run_report.h"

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
  EXPECT_NE(text.find("\"devices\": []}"), std::string::npos) << text;

  ASSERT_EQ(AddToRunReport("{\"serial\": 1}"), 1);
  ASSERT_EQ(AddToRunReport("{\"serial\": 2}"), 1);
  ASSERT_EQ(EndRunReport(), 1);
  text = Read(path);
  EXPECT_NE(text.find("\"devices\": [\n  {\"serial\": 1},\n  {\"serial\": 2}\n ]}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"ended\": \"\""), std::string::npos) << text;
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0) << "the part file stayed";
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
