// Port names of the other platform: the opening form and the shown form.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/port_names.h"

using namespace platform;

namespace {

// Checks the port-name helpers against fixed case tables. ComPortName builds the name a port
// number opens by, and ShownPortName gives the part of a name meant for display. WindowsDevicePath
// and PortDevicePath turn a given name into the path that is opened. Buffer sizes are tried at the
// edge where the terminator no longer fits.
TEST(PortNames, NumberGivesTheNameItOpensBy) {
  struct Case { int number; const char* name; } cases[] = {
      {1, "Com1"}, {9, "Com9"}, {10, "\\\\.\\Com10"}, {12, "\\\\.\\Com12"}, {255, "\\\\.\\Com255"},
  };
  for (const Case& c : cases) {
    // Starting with "junk" means a success has to overwrite the whole string.
    char out[32] = "junk";
    EXPECT_TRUE(ComPortName(c.number, out, sizeof out)) << c.number;
    EXPECT_STREQ(out, c.name);
  }
}

TEST(PortNames, RefusesBadNumbersAndShortBuffers) {
  char out[32] = "junk";
  EXPECT_FALSE(ComPortName(0, out, sizeof out));
  // A refused number leaves an empty string rather than the old content.
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(ComPortName(-3, out, sizeof out));
  char small[9];  // "\\.\Com10" needs 9 characters and the terminator
  EXPECT_FALSE(ComPortName(10, small, sizeof small));
  EXPECT_STREQ(small, "");
  // Nine characters plus the terminator make 10, the smallest buffer that succeeds.
  char exact[10];
  EXPECT_TRUE(ComPortName(10, exact, sizeof exact));
  EXPECT_EQ(std::strlen(exact), 9u);
  // "Com9" is four characters, so five bytes fit and four leave no room for the terminator.
  char tiny[5];
  EXPECT_TRUE(ComPortName(9, tiny, sizeof tiny));
  EXPECT_FALSE(ComPortName(9, tiny, 4));
}

TEST(PortNames, ShownNameIsTheTextAfterTheLastBackslash) {
  struct Case { const char* name; const char* shown; } cases[] = {
      {"\\\\.\\Com12", "Com12"}, {"Com3", "Com3"}, {"", ""},
      {"a\\b\\", ""}, {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ShownPortName(c.name), c.shown) << c.name;
  char name[32];
  ASSERT_TRUE(ComPortName(12, name, sizeof name));
  // In \\.\Com12 the last backslash is at index 3, so the shown part starts at name + 4.
  EXPECT_STREQ(ShownPortName(name), "Com12");
  EXPECT_EQ(ShownPortName(name), name + 4);  // a view into the name, not a copy
}

TEST(PortNames, WindowsDevicePathRule) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"com3", "\\\\.\\com3"},     {"COM3", "\\\\.\\COM3"}, {"Com12", "\\\\.\\Com12"},
      {"COM123", "\\\\.\\COM123"}, {"COM1234", "COM1234"},  {"X1", "X1"},
      {"COM", "COM"},               {"CO", "CO"},            {"CON1", "CON1"},
      {"TTY1", "TTY1"},             {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    char path[64];
    ASSERT_TRUE(WindowsDevicePath(c.name, path, sizeof path)) << c.name;
    EXPECT_STREQ(path, c.path) << c.name;
  }
  char tiny[6];
  // \\.\COM3 is eight characters, more than six bytes can hold.
  EXPECT_FALSE(WindowsDevicePath("COM3", tiny, sizeof tiny));
}

TEST(PortNames, PosixOpensThePathAsGiven) {
  char path[64];
  ASSERT_TRUE(PortDevicePath("COM3", path, sizeof path));
  EXPECT_STREQ(path, "COM3");
  ASSERT_TRUE(PortDevicePath("/tmp/x/flashbus0", path, sizeof path));
  EXPECT_STREQ(path, "/tmp/x/flashbus0");
  char tiny[4];
  // "/dev/pts/3" is ten characters, far beyond a four-byte buffer.
  EXPECT_FALSE(PortDevicePath("/dev/pts/3", tiny, sizeof tiny));
}

}  // namespace
