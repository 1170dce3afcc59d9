// Port enumeration over real ptys named by FLASHLOADER_PORTS.
#include "app/ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "service/bus_scan.h"
#include "service/bussim_child.h"
#include "service/transport.h"
#include "support/pty_pair.h"

using testsupport::PtyPair;

namespace {

std::string Join(const std::vector<std::unique_ptr<PtyPair>>& ptys, size_t from = 0) {
  std::string list;
  for (size_t i = from; i < ptys.size(); ++i) list += (list.empty() ? "" : ":") + ptys[i]->slavePath();
  return list;
}

TEST(EnumerateComPorts, ListsOpenablePortsInOrder) {
  std::vector<std::unique_ptr<PtyPair>> ptys;
  for (int i = 0; i < 3; ++i) ptys.push_back(std::make_unique<PtyPair>());
  std::string list = ptys[0]->slavePath() + ":/dev/no-such-port:" + Join(ptys, 1);
  setenv("FLASHLOADER_PORTS", list.c_str(), 1);
  char names[kPortSlots][kPortNameSize];
  ASSERT_EQ(EnumerateComPorts(names), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names[i], ptys[i]->slavePath());

  // A port another program holds is not offered; once free it is again.
  platform::SerialPort* held = platform::SerialOpen(ptys[1]->slavePath().c_str(), platform::SERIAL_READ_WRITE);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(EnumerateComPorts(names), 2);
  EXPECT_EQ(names[0], ptys[0]->slavePath());
  EXPECT_EQ(names[1], ptys[2]->slavePath());
  platform::SerialClose(held);
  EXPECT_EQ(EnumerateComPorts(names), 3);

  setenv("FLASHLOADER_PORTS", "", 1);
  EXPECT_EQ(EnumerateComPorts(names), 0);
  unsetenv("FLASHLOADER_PORTS");
}

// Every name is listed as the device it leads to, with the name it was
// given beside it; a device path is given as it is.
TEST(EnumerateComPorts, NamesAreResolvedToTheirDevicesAndTheGivenNameKept) {
  PtyPair linked, plain;
  char dir[] = "/tmp/ports_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/bus0";  // 26 characters: more than a bus port takes
  ASSERT_GT(link.size(), service::kMaxPortName);
  ASSERT_EQ(symlink(linked.slavePath().c_str(), link.c_str()), 0);
  std::string list = link + ":" + plain.slavePath();
  setenv("FLASHLOADER_PORTS", list.c_str(), 1);
  char names[kPortSlots][kPortNameSize];
  char known[kPortSlots][kKnownNameSize];
  ASSERT_EQ(EnumerateComPorts(names, known), 2);
  EXPECT_EQ(std::string(names[0]), linked.slavePath());
  EXPECT_EQ(std::string(known[0]), link);
  EXPECT_EQ(std::string(names[1]), plain.slavePath());
  EXPECT_EQ(std::string(known[1]), "");
  unsetenv("FLASHLOADER_PORTS");
  unlink(link.c_str());
  rmdir(dir);
}

// A simulated bus named by an absolute path, as a user would give it: the
// port listed opens, and a scan on it finds the simulator's devices.
TEST(EnumerateComPorts, BusNamedByAnAbsolutePathOpensAndScans) {
  servicetest::BusSim sim;
  ASSERT_TRUE(sim.Start({"--scenario", servicetest::SourceDir() + "/tests/service/scan_bus.scn",
                         "--fast"}));
  char dir[] = "/tmp/flp.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/flashbus0";  // longer than a bus port takes
  ASSERT_GT(link.size(), service::kMaxPortName);
  ASSERT_EQ(symlink(sim.port(), link.c_str()), 0);
  setenv("FLASHLOADER_PORTS", link.c_str(), 1);
  char names[kPortSlots][kPortNameSize];
  char known[kPortSlots][kKnownNameSize];
  ASSERT_EQ(EnumerateComPorts(names, known), 1);
  EXPECT_EQ(std::string(known[0]), link);
  ASSERT_EQ(service::OpenBusPort(names[0]), service::TRANSPORT_OK);
  service::DeviceRecord records[16] = {};
  EXPECT_GE(service::ScanBus(names[0], 16, 31, records), 3);
  EXPECT_STREQ(records[0].portName, names[0]);
  EXPECT_EQ(service::CloseBusPort(names[0]), service::TRANSPORT_OK);
  unsetenv("FLASHLOADER_PORTS");
  unlink(link.c_str());
  rmdir(dir);
}

TEST(EnumerateComPorts, NameTooLongForASlotIsListedByItsDevicePath) {
  PtyPair pty;
  char dir[] = "/tmp/ports_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/usb-Maker_Adapter_0123456789-if00-port0";
  ASSERT_GT(link.size(), 31u);
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  setenv("FLASHLOADER_PORTS", link.c_str(), 1);
  char names[kPortSlots][kPortNameSize];
  ASSERT_EQ(EnumerateComPorts(names), 1);
  EXPECT_EQ(names[0], pty.slavePath());
  unsetenv("FLASHLOADER_PORTS");
  unlink(link.c_str());
  rmdir(dir);
}

TEST(EnumerateComPorts, RecordingStopsAt32) {
  std::vector<std::unique_ptr<PtyPair>> ptys;
  for (int i = 0; i < 34; ++i) ptys.push_back(std::make_unique<PtyPair>());
  std::string list = Join(ptys);
  setenv("FLASHLOADER_PORTS", list.c_str(), 1);
  // One slot more than the list has, to see that nothing is written past 32.
  char names[kPortSlots + 1][kPortNameSize];
  std::string guard(kPortNameSize - 1, '#');
  std::snprintf(names[kPortSlots], kPortNameSize, "%s", guard.c_str());
  ASSERT_EQ(EnumerateComPorts(names), 32);
  EXPECT_EQ(names[0], ptys[0]->slavePath());
  EXPECT_EQ(names[31], ptys[31]->slavePath());
  EXPECT_EQ(names[kPortSlots], guard);
  unsetenv("FLASHLOADER_PORTS");
}

// A port's part of its files' names: the last part of the name as given,
// safe as a file name; numbered where two ports of the list would share it.
TEST(PortFilePart, TheNameAsGivenNumberedWhereTwoShareIt) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {{"/dev/serial/by-id/usb-X-if00-port0", "/dev/ttyUSB1"}, {"usb-X-if00-port0", "ttyUSB1"}},
      {{"/tmp/x/a/bus0", "/tmp/x/b/bus0", "/tmp/x/c/bus1"}, {"bus0-1", "bus0-2", "bus1"}},
      {{"/tmp/x/a/bus0", "/tmp/x/c/bus1", "/tmp/x/b/bus0"}, {"bus0-1", "bus1", "bus0-3"}},
      // A name that is another's numbered part is numbered in turn.
      {{"/a/bus0", "/b/bus0", "/c/bus0-2"}, {"bus0-1", "bus0-2", "bus0-2-3"}},
      // Alike once made safe is alike.
      {{"/a/odd name:1", "/b/odd_name_1"}, {"odd_name_1-1", "odd_name_1-2"}},
      {{"/a/..", "COM3"}, {"__", "COM3"}},
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k < c.given.size(); ++k)
      std::snprintf(ComPortGiven[k], sizeof ComPortGiven[k], "%s", c.given[k].c_str());
    const int count = static_cast<int>(c.given.size());
    for (int k = 0; k < count; ++k) {
      char part[64];
      ASSERT_EQ(PortFilePart(k, count, part, sizeof part), 1) << c.given[k];
      EXPECT_EQ(part, c.parts[k]) << c.given[k];
    }
  }
  char small[6];
  std::snprintf(ComPortGiven[0], sizeof ComPortGiven[0], "/a/bus0");
  std::snprintf(ComPortGiven[1], sizeof ComPortGiven[1], "/b/bus0");
  EXPECT_EQ(PortFilePart(1, 2, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(PortFilePart(2, 2, small, sizeof small), 0);
}

}  // namespace
