// The chunk transfer's protocol bound on a bus paced at 38400 baud with a
// 1 ms turnaround, as the upgrade benchmarks judge a transfer by: per chunk
// the request and its acknowledgement at 10 bits an octet, the 3 ms send gap
// and the turnaround. Results are milliseconds; the calls only read the
// carried package and may run at any time.
#pragma once
#include <cstdint>

#include "package/package.h"

namespace benchsupport {

constexpr double kBaud = 38400.0;
constexpr double kTurnaroundMs = 1.0;
constexpr double kSendGapMs = 3.0;
constexpr unsigned kFrameOverhead = 8 + 2;  // header, data CRC
constexpr unsigned kAckLength = 6;

// One frame with `dataLength` octets of data on the wire.
inline double FrameMs(unsigned dataLength) {
  return (kFrameOverhead + dataLength) * 10.0 * 1000.0 / kBaud;
}

// Every chunk of the package for `product`, one after another.
inline double TransferBoundMs(int product) {
  double ms = 0;
  for (uint16_t i = 0; i < PackageChunkCount(product); ++i)
    ms += FrameMs(8 + PackageChunk(product, i)->length) + FrameMs(kAckLength) + kSendGapMs +
          kTurnaroundMs;
  return ms;
}

}  // namespace benchsupport
