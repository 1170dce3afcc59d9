// Serial ports: exclusive open by name, 8N1 raw, read time-outs with the
// interval / total-multiplier / total-constant meaning the link layer expects.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

struct SerialPort;  // opaque, one per open port

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Read and write time-outs in milliseconds.
//   readInterval = kMaxDword, multiplier = 0, constant = 0: a read returns at
//   once with what has arrived, possibly nothing.
//   readInterval = kMaxDword, multiplier = kMaxDword, 0 < constant <
//   kMaxDword: a read returns as soon as anything has arrived, waiting at
//   most `constant` ms for the first octet.
//   Otherwise a read of n octets waits at most multiplier * n + constant ms
//   in total (0 and 0: no total limit) and ends when the gap after an octet
//   exceeds readInterval (0 or kMaxDword: no interval limit).
//   Writes wait at most writeTotalMultiplier * n + writeTotalConstant ms for
//   room in the driver (0 and 0: no limit). A new port has the defaults below.
struct SerialTimeouts {
  uint32_t readInterval = kMaxDword;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};

enum SerialAccess : int { SERIAL_READ = 1, SERIAL_WRITE = 2, SERIAL_READ_WRITE = 3 };
enum SerialPurge : int { PURGE_RX = 1, PURGE_TX = 2 };

// Opens an existing terminal device exclusively: a second open of the same
// port, in this process or another, fails (EBUSY). On POSIX three locks
// together: flock on the device (other openers that take it), TIOCEXCL
// (other opens but root's), and the lock file of the terminal programs'
// convention, "LCK..<device>" under /var/lock holding the owner's pid, where
// that folder exists and can be written; a lock file of a dead process is
// reclaimed, one of a live process refuses the open. Returns null on
// failure (see LastError).
SerialPort* SerialOpen(const char* name, int access);
// The folder of the lock files (null: /var/lock; "": none). For tests; call
// before any port is opened.
void SerialSetLockDirectory(const char* directory);
// Removes the lock files this process holds, its ports open or not: for an
// end of the process that closes no port. Done on its own at a normal exit
// (exit, a return from main), at the end the control handler's signal
// brings, and at a crash; a port closed afterwards has nothing to give back.
// Nothing on Windows, which keeps no lock files.
void SerialReleaseLockFiles();
// 8 data bits, no parity, one stop bit, binary, no flow control, at `baud`
// (9600, 19200, 38400 and the other standard rates). The line as it was
// found at open (speed, framing, flow control, modem-line handling, special
// characters, the adapter's low-latency flag) is put back by SerialClose.
bool SerialConfigure(SerialPort* port, int baud);
bool SerialSetBaud(SerialPort* port, int baud);
bool SerialGetTimeouts(SerialPort* port, SerialTimeouts* out);
bool SerialSetTimeouts(SerialPort* port, const SerialTimeouts& timeouts);
// Number of octets read (0 when none arrived in time), -1 on error; a
// hung-up line is an error (EIO) once what it had delivered has been read.
int SerialRead(SerialPort* port, uint8_t* buffer, size_t size);
// Number of octets written (fewer when the write time-out ran out), -1 on
// error (a hung-up line included).
int SerialWrite(SerialPort* port, const uint8_t* data, size_t size);
bool SerialPurge(SerialPort* port, int which);
// Waits until everything written has been transmitted (tcdrain): on a UART
// until its shift register is empty; USB adapters and ptys report earlier.
bool SerialDrain(SerialPort* port);
// Waits up to timeoutMs for input to read without taking any of it: 1 when
// octets are there, 0 on time-out, -1 on error or once the line is hung up
// (then it returns at once, so a caller must pace itself).
int SerialWaitReadable(SerialPort* port, uint32_t timeoutMs);
// 1 when a line error (framing, parity, overrun, break) was counted since the
// last call, 0 when none was or the driver keeps no such counts (ptys).
int SerialLineErrorFlag(SerialPort* port);
// True once the other side of the line has gone away (pty master closed).
bool SerialHungUp(SerialPort* port);
bool SerialClose(SerialPort* port);

// errno of the last failing platform call on this thread.
int LastError();

// Room for a port's name as the user knows it (a by-id name, an entry of
// $FLASHLOADER_PORTS): that name is the port's identity, whatever device it
// leads to today.
constexpr size_t kPortGivenNameSize = 256;

// Candidate ports to list: $FLASHLOADER_PORTS (colon-separated paths) when
// set, even empty, else the machine's serial devices (/dev/serial/by-id/*
// first, since those names follow an adapter wherever it is plugged, then
// /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS* with a known UART). Only names
// that SerialOpen can open at this moment are listed (each is opened and
// closed at once), a device only under its first name, each as given; a
// name that does not fit kPortGivenNameSize is skipped. Writes up to
// maxNames names in order; returns the count.
int ListCandidatePorts(char (*names)[kPortGivenNameSize], int maxNames);
// The candidate ports, chosen as above, that are there but held by another
// opener at this moment (the open fails as busy), so that a run can name
// them; writes up to maxNames names in order and returns the count.
int ListBusyCandidatePorts(char (*names)[kPortGivenNameSize], int maxNames);
// The candidate ports that a person should hear did not open, each with the
// LastError value of its open in `errors`: every entry of $FLASHLOADER_PORTS
// that does not open (not there, not permitted, held), and of the machine's
// own serial devices those held by another opener or not permitted to this
// user. Writes up to maxNames names in order; returns the count.
int ListUnopenedCandidatePorts(char (*names)[kPortGivenNameSize], int* errors, int maxNames);

// The process that holds the port `name`: by the lock file of the terminal
// programs' convention, else, where the system lists its file locks, by a
// flock() on the device `name` leads to. Its id, or 0 when none is known (no
// lock of either kind, one whose owner has ended, a flock() of this
// process's own, a system without them). The port may still be held by an
// opener that takes neither.
int SerialPortHolder(const char* name);

// Why an open failed, in a few words for a person ("in use by another
// program", "no such port"), from a LastError value.
const char* SerialErrorText(int error);

// Why the port `name` did not open, as a person is told it in every mode:
// "no such port", "permission denied (is this user in the group dialout?
// see the README)", "in use by pid 412 (minicom)" when the holder can be
// told, else SerialErrorText(error). `error` is the LastError value of the
// failed open, 0 when unknown (the name is then looked at again).
void SerialNotOpenedText(const char* name, int error, char* out, size_t size);

// Replaces a path by the device it resolves to (symlinks followed) when the
// result fits in `size` bytes with its terminator. Returns false otherwise.
bool ResolveDevicePath(const char* path, char* out, size_t size);

// Ask the driver for its lowest latency (USB adapters); no-op where unknown.
void SerialSetLowLatency(SerialPort* port);

}  // namespace platform
