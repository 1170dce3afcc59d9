// Times ScanBus over addresses 4..32 with three devices on a simulated bus at
// 38400 baud, and reports it against its bound: each of the 26 empty
// addresses costs its ping on the wire and then the link's reply wait
// (250 ms for the device, which the requester waits as the standard's
// 255 ms from the end of the request on the line), and each answered
// exchange its octets on the wire (10 bits each) plus the device's
// turnaround. Also the single waits the service tests only bound from
// below: a ping to an empty address (the link's reply wait) and the listen
// for a free station on a silent bus (one read time-out). Then the scan that
// asks again, against twice the empty addresses' part of that bound.
// Usage: bench_scan_bus [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "service/bus_scan.h"
#include "service/device_services.h"
#include "service/bussim_child.h"
#include "service/transport.h"

namespace {

constexpr double kBaud = 38400.0;
constexpr double kTurnaroundMs = 1.0;
constexpr double kReplyTimeoutMs = 255.0;

double FrameMs(unsigned dataLength) {
  const unsigned octets = 8 + (dataLength > 0 ? dataLength + 2 : 0);
  return octets * 10.0 * 1000.0 / kBaud;
}

// Wire time of one exchange: the request, the turnaround, the reply.
double ExchangeMs(const char* port, uint8_t address, const uint8_t* request, uint16_t length) {
  uint8_t reply[service::kReplyBufferSize];
  uint16_t replyLength = 0;
  uint8_t code = 0;
  if (service::SendRequest(port, address, request, length, 1, nullptr, reply, &replyLength,
                           &code) != 0 ||
      code != UPCALL_DATA)
    return -1;
  return FrameMs(length) + kTurnaroundMs + FrameMs(replyLength);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (std::getenv("FLASHLOADER_BUILD_DIR") == nullptr)
    setenv("FLASHLOADER_BUILD_DIR", FLASHLOADER_BUILD_DIR, 1);
  servicetest::BusSim sim;
  const std::string scenario =
      std::string(FLASHLOADER_SOURCE_DIR) + "/bench/service/three_devices.scn";
  if (!sim.Start({"--scenario", scenario})) {
    std::fprintf(stderr, "bench_scan_bus: bussim did not start\n");
    return 1;
  }
  if (service::OpenBusPort(sim.port()) != 0) {
    std::fprintf(stderr, "bench_scan_bus: the port did not open\n");
    return 1;
  }
  // The bound's wire part, from the devices' real reply lengths.
  const uint8_t ping[] = {0x01, 0x01};
  const uint8_t info[] = {0x01, 0x05, 0x01, 0x01};
  double wireMs = 0;
  for (uint8_t address : {10, 17, 30}) {
    const double a = ExchangeMs(sim.port(), address, ping, sizeof ping);
    const double b = ExchangeMs(sim.port(), address, info, sizeof info);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "bench_scan_bus: device %u does not answer\n", address);
      return 1;
    }
    wireMs += a + b;
  }
  const double boundMs = 26 * (FrameMs(sizeof ping) + kReplyTimeoutMs) + wireMs;

  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    service::DeviceRecord records[32] = {};
    const auto start = std::chrono::steady_clock::now();
    const uint16_t found = service::ScanBus(sim.port(), 4, 32, records);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (found != 3) {
      std::fprintf(stderr, "bench_scan_bus: found %u devices, not 3\n", found);
      return 1;
    }
    ratios.push_back(ms / boundMs);
    std::printf("run %d: scan %.1f ms, bound %.1f ms (26 x (ping %.1f + 255) + wire %.1f), "
                "ratio %.3f\n",
                run + 1, ms, boundMs, FrameMs(sizeof ping), wireMs, ms / boundMs);
  }
  // The scan that asks again (the listing's and each bus run's): the 26
  // empty addresses twice with the pause between, the devices once; and with
  // a device expected at an empty address, kExpectedAgainMs more.
  std::vector<double> againRatios, expectedMs;
  const double againBoundMs =
      2 * 26 * (FrameMs(sizeof ping) + kReplyTimeoutMs) + service::kAskAgainPauseMs + wireMs;
  for (int run = 0; run < runs; ++run) {
    service::DeviceRecord records[32] = {};
    const uint8_t none[] = {0};
    auto start = std::chrono::steady_clock::now();
    uint16_t found = service::ScanBusAskingAgain(sim.port(), 4, 32, records,
                                                 std::span<const uint8_t>(none, 0));
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const uint8_t gone[] = {23};
    start = std::chrono::steady_clock::now();
    found += service::ScanBusAskingAgain(sim.port(), 4, 32, records, gone);
    expectedMs.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    if (found != 6) {
      std::fprintf(stderr, "bench_scan_bus: asking again found %u devices, not 3 twice\n", found);
      return 1;
    }
    againRatios.push_back(ms / againBoundMs);
    std::printf("run %d: asking again %.1f ms, bound %.1f ms (2 x 26 x (ping + 255) + pause %u + "
                "wire), ratio %.3f; with a device expected at 23: %.1f ms\n",
                run + 1, ms, againBoundMs, service::kAskAgainPauseMs, ms / againBoundMs,
                expectedMs.back());
  }
  std::vector<double> emptyPings;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    service::PingDevice(sim.port(), 50);
    emptyPings.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  service::CloseBusPort(sim.port());
  std::vector<double> listens;
  for (int i = 0; i < 3; ++i) {
    servicetest::BusSim silent;
    if (!silent.Start({"--fast"})) break;
    const auto start = std::chrono::steady_clock::now();
    service::FindFreeStation(silent.port(), 0, 3);
    listens.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(againRatios.begin(), againRatios.end());
  std::sort(expectedMs.begin(), expectedMs.end());
  std::sort(emptyPings.begin(), emptyPings.end());
  std::sort(listens.begin(), listens.end());
  std::printf("scan_bus asking again: ratio median %.3f (bar 1.05); with a device expected at an "
              "empty address median %.1f ms (bar: that scan's bound + %u ms)\n",
              againRatios[againRatios.size() / 2], expectedMs[expectedMs.size() / 2],
              service::kExpectedAgainMs);
  std::printf("scan_bus ratio median %.3f (bar 1.05); ping to an empty address median %.1f ms, max %.1f ms "
              "(bar 240..900); free station on a silent bus median %.1f ms (bar 190..500)\n",
              ratios[ratios.size() / 2], emptyPings[emptyPings.size() / 2], emptyPings.back(),
              listens.empty() ? 0.0 : listens[listens.size() / 2]);
  return 0;
}
