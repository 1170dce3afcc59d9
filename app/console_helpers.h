// Console helpers shared by the screens and the workers, and the address the
// user sees for a bus address.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/console.h"

using ConsolePosition = platform::ConsolePosition;

// Note a position, print below it, come back to it: rows count the lines
// written, so this holds on the last row of a terminal that scrolls, and
// with a terminal that does not answer the cursor query (platform/console.h).
// A row below the last one written is made by moving there.
ConsolePosition GetCursorPosition();
void SetCursorPosition(ConsolePosition position);
// Blanks 80 cells of `row` from column 0; the cursor stays where it was.
void ClearConsoleLine(int16_t row);

// Reads one decimal number from standard input and returns it minus 1, so
// that menu entry 1 gives 0; the rest of the line is discarded. Input that is
// not a number gives -1, which no menu offers. When input has ended, the
// first call gives -1 and the next one ends the program as a console control
// event does (handler message, non-zero exit): a prompt that can never be
// answered must not spin or block for ever.
int ReadMenuNumber();
// True once a read has met the end of input (the -1 above was no answer).
bool InputHasEnded();
// Ends the program as a hang-up does (handler message, death by SIGHUP):
// for a prompt whose catch-all answer must not be taken at the end of input.
[[noreturn]] void EndAtEndOfInput();
// One key press without echo or Enter; its character code. At the end of
// input the program ends as on a console control event.
int WaitForKey();
// Nonzero when a key press is waiting.
int KeyPressed();

// Whether standard output is a terminal (as the console's start found it):
// a file or a pipe gets whole lines with a time stamp instead of figures
// rewritten in place.
void SetOutputIsTerminal(bool terminal);
bool OutputIsTerminal();
// "HH:MM:SS" of the local clock now, for the lines of a file or a pipe; the
// whole ISO 8601 time once SetClockWithDate(true) (a log read the morning
// after, whose run may cross midnight). Room for 32 characters.
void LocalClockNow(char* out, size_t size);
void SetClockWithDate(bool withDate);
// "2026-12-14T03:50:11+01:00": the local date and time with its zone.
void LocalDateTimeNow(char* out, size_t size);

// Bus address to the address on the device's display and in the "ZONE"
// column: 0-3 as they are, 4-11 to 1-8, 12-15 to 1-4, 16-255 to 1-240.
uint8_t UserAddress(uint8_t busAddress);

// A text that came from the bus (a device's model number or name), made safe
// to show on a terminal or write into a log: every byte that could move the
// cursor, change colours or titles, or end a line is shown as '?'. That is
// the C0 controls 0x00-0x1F, DEL 0x7F, the C1 controls as single bytes
// 0x80-0x9F, and the C1 controls as UTF-8 (0xC2 0x80 to 0xC2 0x9F, one '?'
// for the pair). Valid UTF-8 other than those is kept as it is; any other
// byte that is not part of a valid UTF-8 sequence (a Latin-1 letter, a
// sequence cut short, an overlong or surrogate form) is one '?' each, so the
// output is always valid UTF-8 and never longer than the input.
// Reads at most `size` bytes of `text`, up to its NUL; writes at most
// `room` - 1 bytes and a NUL into `out` (room > 0), never cutting a UTF-8
// sequence in two. `out` may be `text` itself. Returns the length written.
size_t PrintableText(const char* text, size_t size, char* out, size_t room);
// The same, in place, on a NUL-terminated text.
void MakePrintable(char* text);
