// The plant run's progress line on terminals of several widths, and the
// estimate of a transfer's time left as a real loader's percents come: a
// slow first chunk, then a steady pace.
#include "app/unattended/progress_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

const char kById[] =
    "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KZP3N-if00-port0 (/dev/ttyUSB0)";
const char kSaid[] =
    "zone 3 \"Boiler room\", device 2 of 4: transfer 40%, 0:34, about 0:50 left; zone 4: restore";

std::string Fit(const char* label, const char* rest, int width) {
  char out[kProgressMaxWidth + 1];
  FitProgressLine(label, rest, width, out, sizeof out);
  return out;
}

TEST(ProgressLine, FitsTheWidthAndGivesUpThePortsNameFirst) {
  const std::string whole = std::string(kById) + ": " + kSaid;
  struct Case {
    int width;
    std::string expected;
  };
  const std::string said = std::string(": ") + kSaid;
  const Case cases[] = {
      // A wide terminal: all of it, however long the port's name.
      {200, whole},
      {static_cast<int>(whole.size()), whole},
      // Narrower: the name keeps its end, what is said of the port is whole.
      {120, "..." + std::string(kById).substr(std::strlen(kById) - (120 - said.size() - 3)) + said},
      // Too narrow for both: a short name's end, then what fits.
      {60, ("..." + std::string(kById).substr(std::strlen(kById) - 9) + said).substr(0, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string line = Fit(kById, kSaid, c.width);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), static_cast<size_t>(c.width));
  }
  // A short name is never cut while the line fits.
  EXPECT_EQ(Fit("/dev/ttyUSB0", "done", 79), "/dev/ttyUSB0: done");
}

// A transfer of 1:30: the first percent after 10 s (the loader's first
// chunk), then a percent every 0.81 s. What the program said at 1% was about
// 16 minutes, the pace of the first chunk taken for the whole.
TEST(ProgressLine, TheTimeLeftIsShownOnlyOnceItMeansSomethingAndThenHoldsTrue) {
  TransferEstimate e;
  auto at = [](int percent) {
    return percent == 0 ? 0u : static_cast<uint32_t>(10000 + (percent - 1) * 810);
  };
  int firstShown = -1;
  for (int percent = 0; percent <= 100; ++percent) {
    const uint32_t now = at(percent);
    TransferEstimateStep(e, percent, now);
    const int left = TransferEstimateLeftMs(e, now);
    if (percent <= 5) {
      EXPECT_EQ(left, -1) << "an estimate at " << percent << "%";
    }
    if (left < 0) continue;
    if (firstShown < 0) firstShown = percent;
    const double truth = at(100) - now;
    EXPECT_LE(std::fabs(left - truth), 0.1 * at(100) + 1) << percent << "%: " << left;
    // Between the reports it counts down.
    EXPECT_EQ(TransferEstimateLeftMs(e, now + 300), left > 300 ? left - 300 : 0);
  }
  EXPECT_GT(firstShown, 5);
  EXPECT_LT(firstShown, 20) << "shown late";
}

}  // namespace
