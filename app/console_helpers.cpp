#include "app/console_helpers.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <cstring>

#include "upgrade/relocation.h"

namespace {

bool inputEnded = false;  // main thread only: the screens and start-up read input

[[noreturn]] void EndOfInput() {
  std::fflush(stdout);
  platform::ConsoleRaiseControlEvent(platform::CONTROL_HANGUP);
}

}  // namespace

bool InputHasEnded() { return inputEnded; }

void EndAtEndOfInput() { EndOfInput(); }

namespace {

// Input for ReadMenuNumber, a line at a time from the platform console, so
// that keys typed while the screen asked the terminal for its cursor are
// part of the answer.
struct LineInput {
  char line[128];
  int length = 0;
  int next = 0;
};

int NextChar(LineInput& in) {
  if (in.next >= in.length) {
    int length = platform::ConsoleReadLine(in.line, sizeof in.line);
    if (length == platform::kEndOfInput || length <= 0) return EOF;
    in.length = length;
    in.next = 0;
  }
  return static_cast<unsigned char>(in.line[in.next++]);
}

// Skips to the end of the line; false when input ends first.
bool DiscardLine(LineInput& in) {
  for (;;) {
    int c = NextChar(in);
    if (c == '\n') return true;
    if (c == EOF) return false;
  }
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

ConsolePosition GetCursorPosition() {
  std::fflush(stdout);
  return platform::ConsoleGetCursor();
}

void SetCursorPosition(ConsolePosition position) {
  std::fflush(stdout);
  platform::ConsoleSetCursor(position);
}

void ClearConsoleLine(int16_t row) {
  std::fflush(stdout);
  platform::ConsoleBlankRow(row, 80);
}

int ReadMenuNumber() {
  std::fflush(stdout);
  if (inputEnded) EndOfInput();
  LineInput in;
  // As "%d" does: white space (line ends included) before the number is skipped.
  int c;
  do {
    c = NextChar(in);
  } while (c != EOF && IsSpace(c));
  if (c == EOF) {
    inputEnded = true;
    return -1;
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = NextChar(in);
  }
  long long value = 0;
  bool digits = false;
  bool tooLarge = false;
  while (c >= '0' && c <= '9') {
    digits = true;
    if (value <= INT_MAX) value = value * 10 + (c - '0');
    if (value > INT_MAX) tooLarge = true;
    c = NextChar(in);
  }
  // The end of input behind an answer is found by the next read.
  if (c != EOF && c != '\n') DiscardLine(in);
  // Not a number, or one no menu could offer.
  if (!digits || tooLarge) return -1;
  return static_cast<int>(negative ? -value : value) - 1;
}

int WaitForKey() {
  std::fflush(stdout);
  int key = platform::ConsoleReadKey();
  if (key == platform::kEndOfInput) EndOfInput();
  return key;
}

int KeyPressed() { return platform::ConsoleKeyWaiting(); }

// One rule for the screens and the workers' prompts alike.
uint8_t UserAddress(uint8_t busAddress) { return DisplayAddress(busAddress); }

namespace {

// The length of the valid UTF-8 sequence that starts at text[0] (at most
// `left` bytes there), or 0 when none does. C1 code points count as valid
// here; the caller replaces them.
size_t Utf8SequenceLength(const unsigned char* text, size_t left) {
  const unsigned char lead = text[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // not overlong
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // not overlong
    if (lead == 0xF4) high = 0x8F;  // not above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || text[1] < low || text[1] > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (text[k] < 0x80 || text[k] > 0xBF) return 0;
  return length;
}

}  // namespace

size_t PrintableText(const char* text, size_t size, char* out, size_t room) {
  if (room == 0) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const size_t length = strnlen(text, size);
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const unsigned char c = in[i];
    size_t take = 1;
    bool shown = c >= 0x20 && c < 0x7F;
    if (c >= 0x80) {
      const size_t sequence = Utf8SequenceLength(in + i, length - i);
      if (sequence != 0) take = sequence;
      // U+0080 to U+009F are the C1 controls in their UTF-8 form.
      shown = sequence != 0 && !(c == 0xC2 && in[i + 1] <= 0x9F);
    }
    const size_t written = shown ? take : 1;
    if (used + written >= room) break;
    // In place the output never overtakes the input: written <= take.
    if (shown) std::memmove(out + used, in + i, take);
    else out[used] = '?';
    used += written;
    i += take;
  }
  out[used] = '\0';
  return used;
}

void MakePrintable(char* text) {
  const size_t length = std::strlen(text);
  PrintableText(text, length, text, length + 1);
}

namespace {
bool outputIsTerminal = true;
}  // namespace

void SetOutputIsTerminal(bool terminal) { outputIsTerminal = terminal; }
bool OutputIsTerminal() { return outputIsTerminal; }

namespace {
bool clockWithDate = false;
}  // namespace

void SetClockWithDate(bool withDate) { clockWithDate = withDate; }

void LocalDateTimeNow(char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  const std::time_t t = std::time(nullptr);
  const std::tm* now = std::localtime(&t);
  if (now == nullptr) return;
  const std::tm local = *now;
  char zone[8] = "";
  // strftime's "+0100" as ISO 8601's extended "+01:00".
  if (std::strftime(zone, sizeof zone, "%z", &local) == 5)
    std::snprintf(zone + 3, sizeof zone - 3, ":%c%c", zone[3], zone[4]);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) return;
  std::snprintf(out, size, "%s%s", stamp, zone);
}

void LocalClockNow(char* out, size_t size) {
  if (size == 0) return;
  if (clockWithDate) {
    LocalDateTimeNow(out, size);
    return;
  }
  const std::time_t t = std::time(nullptr);
  const std::tm* local = std::localtime(&t);
  if (local == nullptr || std::strftime(out, size, "%H:%M:%S", local) == 0) out[0] = '\0';
}
