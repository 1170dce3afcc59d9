// bussim's line speed as the stations hear it, and the time a device takes
// at each step of its loader and for its replies. Behaviour is judged, not
// time: every look at the real clock stays 2.5 s or more from any boundary.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "sim/bussim_client.h"

using namespace simtest;

namespace {

// Sets the client's speed as an exact rate (BOTHER), the way some serial
// libraries set every speed; 0 leaves it as it is.
bool SetExactRate(int fd, uint32_t baud) {
  if (baud == 0) return true;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER;
  t.c_ospeed = t.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace

TEST(LineSpeed, StationsHearTheBusSpeedHoweverTheClientSetIt) {
  struct { const char* bus; int code; uint32_t exact; bool heard; } cases[] = {
      // code: the client's speed code (SetLine); exact: an exact rate after it
      {"9600", 9600, 0, true},
      {"9600", 38400, 9600, true},
      {"9600", 9600, 38400, false},
      {"9600", 38400, 0, false},
      {"38400", 9600, 38400, true},
      {"38400", 38400, 9600, false},
      // a speed without a code of its own
      {"76800", 38400, 76800, true},
      {"76800", 38400, 0, false},
  };
  for (const auto& c : cases) {
    BusSim sim;
    ASSERT_TRUE(sim.Start({"--fast", "--baud", c.bus, "--add-device", "address=17"}));
    ASSERT_TRUE(sim.SetLine(c.code));
    ASSERT_TRUE(SetExactRate(sim.fd(), c.exact));
    EXPECT_EQ(sim.Request(17, Ping(), c.heard ? 1000 : 150).has_value(), c.heard)
        << "bus " << c.bus << ", client code " << c.code << " exact " << c.exact;
  }
}
