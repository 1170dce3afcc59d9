/*
 * Fits a port's progress line to a terminal's width and keeps the running estimate of a transfer's
 * time left. FitProgressLine builds the line in a local buffer and then copies it into the
 * caller's. Each report goes to TransferEstimateStep, and TransferEstimateLeftMs reads the
 * estimate, counting down between reports.
 */
#include "app/unattended/progress_line.h"

#include <cstdio>
#include <cstring>

void FitProgressLine(const char* label, const char* rest, int width, char* out, size_t size) {
  if (size == 0) return;
  if (width < 20) width = 20;
  const size_t w = static_cast<size_t>(width);
  const size_t labelLength = std::strlen(label), restLength = std::strlen(rest);
  constexpr size_t kShortestLabel = 12;  // "..." and the name's last 9 characters
  char line[kProgressMaxWidth * 2 + 8];
  if (labelLength + 2 + restLength <= w) {
    std::snprintf(line, sizeof line, "%s: %s", label, rest);
  } else {
    // Room left for the label beside the rest and ": ". For example, width 40 with a 30-character
    // rest leaves 8, which is raised to 12, so a 50-character label becomes "..." plus its last 9
    // characters.
    size_t room = w > restLength + 2 ? w - restLength - 2 : 0;
    if (room < kShortestLabel) room = kShortestLabel;
    if (labelLength <= room)
      std::snprintf(line, sizeof line, "%s: %s", label, rest);
    else
      std::snprintf(line, sizeof line, "...%s: %s", label + labelLength - (room - 3), rest);
  }
  // Cuts into the rest when even the shortest label leaves it no room.
  if (std::strlen(line) > w) line[w] = '\0';
  std::snprintf(out, size, "%s", line);
}

void TransferEstimateStep(TransferEstimate& e, int percent, uint32_t now) {
  if (e.firstPercent < 0) {
    e.firstPercent = percent;
    return;
  }
  if (e.fromPercent < 0) {
    if (percent <= e.firstPercent) return;
    e.fromPercent = percent;  // it has moved: the pace counts from here
    e.fromAt = now;
    return;
  }
  const int gone = percent - e.fromPercent;
  // Unsigned subtraction keeps the span right across a wrap of the millisecond clock.
  const uint32_t spent = now - e.fromAt;
  if (gone < kEstimateAfterPercent || spent < kEstimateAfterMs || percent >= 100) {
    if (percent >= 100) e.leftMs = 0, e.leftAt = now;
    return;
  }
  // Average pace since the transfer moved. For example, 10 percents in 20000 ms, at 30 percent,
  // gives 20000*70/10 = 140000 ms left. The 64-bit product cannot overflow.
  e.leftMs = static_cast<int>(static_cast<uint64_t>(spent) * static_cast<uint64_t>(100 - percent) /
                              static_cast<uint64_t>(gone));
  e.leftAt = now;
}

int TransferEstimateLeftMs(const TransferEstimate& e, uint32_t now) {
  if (e.leftMs < 0) return -1;
  const uint32_t since = now - e.leftAt;
  // Counts down from the last estimate and stops at 0.
  return since >= static_cast<uint32_t>(e.leftMs) ? 0 : e.leftMs - static_cast<int>(since);
}
