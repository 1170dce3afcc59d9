// The plant run's progress line of a port, as it is drawn on a terminal of
// any width, and the estimate of a transfer's time left that it shows.
// Pure functions of their arguments; the caller reads the clock and the
// terminal's width.
#pragma once
#include <cstddef>
#include <cstdint>

// The widest progress line drawn, whatever the terminal.
constexpr int kProgressMaxWidth = 400;

// "<label>: <rest>" in at most `width` columns: the label (a port's name,
// which may be a long by-id name) gives way first, keeping its end, which
// tells ports apart, as "...end"; what is said of the port is cut only when
// even a short label leaves it no room. `width` below 20 counts as 20.
void FitProgressLine(const char* label, const char* rest, int width, char* out, size_t size);

// The time left in a device's transfer, from the percents it reports. The
// pace is measured from the first report after the transfer has moved, so
// that the loader's start (erasing, the first chunk's answer) does not count
// as the pace of the rest; it is the average since then, which steadies as
// the transfer goes on. Nothing is shown before the transfer has gone a few
// percent over a few seconds.
struct TransferEstimate {
  int firstPercent = -1;   // the percent first reported
  int fromPercent = -1;    // the percent the pace is measured from, -1 until it moved
  uint32_t fromAt = 0;     // when that percent was reported
  int leftMs = -1;         // the estimate at the last report, -1: none yet
  uint32_t leftAt = 0;     // when that was
};
constexpr int kEstimateAfterPercent = 4;      // percents gone before an estimate
constexpr uint32_t kEstimateAfterMs = 5000;   // and time gone
// A report of `percent` at clock `now` (ms).
void TransferEstimateStep(TransferEstimate& e, int percent, uint32_t now);
// The time left at clock `now`, counted down from the last report; -1
// while there is no estimate worth showing.
int TransferEstimateLeftMs(const TransferEstimate& e, uint32_t now);
