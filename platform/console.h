// The console: cursor, row blanking, keys without echo, and the control
// handler for interrupting signals.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// A place on the console: a column, and a row counted in the lines the
// program has written (the first answer of the terminal makes the rows that
// are on the screen then equal to the screen's rows). Rows keep counting when
// the terminal scrolls, as a screen buffer's do, so a position noted on the
// last row of the screen still names the same text after output below it
// has scrolled the screen: note a position, print below it, come back to it.
struct ConsolePosition {
  int16_t column;
  int16_t row;
};

// Makes standard output pass through the cursor tracking (and unbuffered),
// when it is a terminal. Call once at start, before other threads print;
// the cursor calls below do it themselves otherwise. True for a terminal.
bool ConsoleStart();

// Where the cursor is. The terminal is asked (for the column, and for how
// far up the screen reaches); when it does not answer within half a second,
// the position is where the program's output has left the cursor. When
// standard output is no terminal: {0, 0}, and nothing is printed; so for the
// calls below. Several threads may call these at once.
ConsolePosition ConsoleGetCursor();
// Moves the cursor to `position` by relative moves: up as far as the screen
// still shows (a row scrolled off the top gives the top row), down by line
// feeds (which make the rows below the last one written).
void ConsoleSetCursor(ConsolePosition position);
// Writes `width` blanks (at most the terminal's width) into `row` from
// column 0; the cursor stays put. A row off the screen, or below the last
// one written, is left alone.
void ConsoleBlankRow(int16_t row, int width = 80);

constexpr int kEndOfInput = -1;

// One key from standard input without echo and without waiting for Enter
// (the terminal's settings are put back afterwards); kEndOfInput when input
// has ended. When standard input is no terminal: its next byte.
int ConsoleReadKey();
// One line of standard input into `buffer`, its '\n' included when it fits,
// always terminated; a line longer than size - 1 bytes comes in parts over
// several calls. Returns the length, or kEndOfInput when input has ended
// before anything was read. On a terminal the keys are read in raw mode,
// echoed and edited here (backspace, Ctrl+U; Ctrl+D on an empty line ends
// input), so that a cursor query on another thread meanwhile takes its
// answer and leaves the keys to the line; from a pipe or file through stdio.
int ConsoleReadLine(char* buffer, size_t size);
// Nonzero when a key is waiting to be read, or when input has ended (so that
// the read that follows reports the end instead of a wait that never ends).
int ConsoleKeyWaiting();

// For a run whose standard output is its product (a listing a script
// reads): returns a stream on what standard output was, and points standard
// output at standard error from then on, so that whatever any layer prints
// there (a port that would not open, a device's odd reply) reaches standard
// error instead. The stream is buffered: flush it. Null when the output
// could not be moved; standard output is then as it was. Main thread, before
// other threads print.
std::FILE* TakeStandardOutputForProduct();

// For a run whose standard output and standard error are a log file that
// people read with the system's tools: where a text file's lines end in LF
// alone (POSIX), a CR written right before an LF is dropped from then on, on
// both. True when that is so; false, and nothing changed, on a terminal or
// where lines end in CR LF (Windows). Main thread, before other threads print.
bool ConsoleFileLinesEndInLf();

// The terminal's width in columns, read anew at each call (the window may
// have been resized); 0 when standard output is no terminal.
int ConsoleColumns();

enum ControlEvent : int { CONTROL_INTERRUPT = 0, CONTROL_TERMINATE = 1, CONTROL_HANGUP = 2 };

// SIGINT, SIGTERM and SIGHUP are taken by a dedicated thread, which puts the
// terminal's settings back, runs `handler(event)` and then ends the process
// as the default action of that signal would (the handler's result does not
// change that). A signal the program was started with ignored (nohup) stays
// ignored. Call before any other thread is started, so that every thread
// inherits the blocked signal mask; a later call only replaces the handler.
using ControlHandler = int (*)(int event);
bool ConsoleSetControlHandler(ControlHandler handler);
// Runs the handler as for `event` and ends the process the same way (by the
// event's signal: SIGINT, SIGTERM, SIGHUP); for input that has ended while a
// prompt waits. The handler runs on the signal thread, so the caller must
// not hold anything the handler takes.
[[noreturn]] void ConsoleRaiseControlEvent(int event);

}  // namespace platform
