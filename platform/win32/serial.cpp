// Serial ports on the Win32 communications calls, on a handle opened for
// synchronous I/O: every read and write completes before it returns, with the
// COMMTIMEOUTS meaning the callers set. The wait for input takes nothing from
// the port: it looks at the driver's input count (ClearCommError) at a 1 ms
// pace. A blocking read would not do, as the system lets one call at a time
// proceed on a synchronous handle and a write would wait behind it; an
// overlapped handle with WaitCommEvent would, but Wine leaves an overlapped
// read that is to return at once pending for ever.
#include "platform/serial.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/port_names.h"
#include "platform/win32/last_error.h"

namespace platform {

namespace {

constexpr DWORD kEventMask = EV_RXCHAR | EV_ERR;
constexpr DWORD kLineErrors = CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK;
constexpr DWORD kWaitPollMs = 1;

}  // namespace

struct SerialPort {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string key;   // the device's name in the open-port list
  std::mutex state;  // guards lineErrors
  DWORD lineErrors = 0;  // CE_* flags reported since the last SerialLineErrorFlag
};

namespace {

// Ports open in this process, by device. The system refuses a second open of
// a port without sharing; some emulations of it do not, so the backend keeps
// its own list as well.
std::mutex gOpenMutex;
std::vector<std::string> gOpenPorts;

// "\\.\COM12", "COM12" and "com12" name the same device.
std::string DeviceKey(const char* path) {
  const char* p = path;
  if (std::strncmp(p, "\\\\.\\", 4) == 0) p += 4;
  std::string key;
  for (; *p != '\0'; ++p) key += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return key;
}

bool Claim(const std::string& key) {
  std::lock_guard<std::mutex> hold(gOpenMutex);
  for (const std::string& open : gOpenPorts)
    if (open == key) return false;
  gOpenPorts.push_back(key);
  return true;
}

void Unclaim(const std::string& key) {
  std::lock_guard<std::mutex> hold(gOpenMutex);
  for (size_t i = 0; i < gOpenPorts.size(); ++i) {
    if (gOpenPorts[i] == key) {
      gOpenPorts.erase(gOpenPorts.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// COM names of 4 to 6 characters are opened through the device namespace
// ("\\.\COM12"): the plain form reaches only COM1 to COM9.
bool DevicePath(const char* name, char* out, size_t size) {
  const size_t length = std::strlen(name);
  const bool comName = length >= 4 && length <= 6 &&
                       std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
                       std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
                       std::toupper(static_cast<unsigned char>(name[2])) == 'M';
  int n = std::snprintf(out, size, comName ? "\\\\.\\%s" : "%s", name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Octets waiting in the driver, gathering the line errors it reports on the
// way. -1 when the port cannot be asked.
int InputQueued(SerialPort* port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(port->handle, &errors, &status)) {
    win32::FailWithSystemError();
    return -1;
  }
  if (errors != 0) {
    std::lock_guard<std::mutex> hold(port->state);
    port->lineErrors |= errors;
  }
  return static_cast<int>(status.cbInQue);
}

bool ApplyTimeouts(HANDLE handle, const SerialTimeouts& t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.readInterval;
  c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
  c.ReadTotalTimeoutConstant = t.readTotalConstant;
  c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
  c.WriteTotalTimeoutConstant = t.writeTotalConstant;
  return SetCommTimeouts(handle, &c) != 0;
}

void ReleasePort(SerialPort* port) { delete port; }

}  // namespace

SerialPort* SerialOpen(const char* name, int access) {
  DWORD desired;
  switch (access) {
    case SERIAL_READ: desired = GENERIC_READ; break;
    case SERIAL_WRITE: desired = GENERIC_WRITE; break;
    case SERIAL_READ_WRITE: desired = GENERIC_READ | GENERIC_WRITE; break;
    default:
      win32::SetLastFailure(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  char path[MAX_PATH];
  if (name == nullptr || name[0] == '\0') {
    win32::SetLastFailure(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!DevicePath(name, path, sizeof path)) {
    win32::SetLastFailure(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  SerialPort* port = new SerialPort;
  port->key = DeviceKey(path);
  if (!Claim(port->key)) {
    win32::SetLastFailure(ERROR_ACCESS_DENIED);  // what the system says for a port in use
    delete port;
    return nullptr;
  }
  // No sharing: a second open, here or in another program, fails.
  port->handle = CreateFileA(path, desired, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port->handle == INVALID_HANDLE_VALUE) {
    win32::FailWithSystemError();
    Unclaim(port->key);
    ReleasePort(port);
    return nullptr;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Not a communications device (a file, a console): no serial port.
  if (!GetCommState(port->handle, &dcb) || !ApplyTimeouts(port->handle, SerialTimeouts{})) {
    win32::FailWithSystemError();
    CloseHandle(port->handle);
    Unclaim(port->key);
    ReleasePort(port);
    return nullptr;
  }
  // Line errors reported as events; ClearCommError collects them.
  SetCommMask(port->handle, kEventMask);
  return port;
}

namespace {

bool SetLine(SerialPort* port, int baud, bool rawLine) {
  if (port == nullptr || baud <= 0) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port->handle, &dcb)) return win32::FailWithSystemError();
  dcb.BaudRate = static_cast<DWORD>(baud);
  if (rawLine) {
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // No handshake; the DTR and RTS lines are left as the port drives them
    // (an RS-485 adapter may switch its driver with RTS).
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
  }
  if (!SetCommState(port->handle, &dcb)) return win32::FailWithSystemError();
  return true;
}

}  // namespace

bool SerialConfigure(SerialPort* port, int baud) { return SetLine(port, baud, true); }

bool SerialSetBaud(SerialPort* port, int baud) { return SetLine(port, baud, false); }

bool SerialGetTimeouts(SerialPort* port, SerialTimeouts* out) {
  if (port == nullptr || out == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  COMMTIMEOUTS c{};
  if (!GetCommTimeouts(port->handle, &c)) return win32::FailWithSystemError();
  out->readInterval = c.ReadIntervalTimeout;
  out->readTotalMultiplier = c.ReadTotalTimeoutMultiplier;
  out->readTotalConstant = c.ReadTotalTimeoutConstant;
  out->writeTotalMultiplier = c.WriteTotalTimeoutMultiplier;
  out->writeTotalConstant = c.WriteTotalTimeoutConstant;
  return true;
}

bool SerialSetTimeouts(SerialPort* port, const SerialTimeouts& timeouts) {
  if (port == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!ApplyTimeouts(port->handle, timeouts)) return win32::FailWithSystemError();
  return true;
}

int SerialRead(SerialPort* port, uint8_t* buffer, size_t size) {
  if (port == nullptr || (buffer == nullptr && size > 0)) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (size == 0) return 0;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  DWORD moved = 0;
  if (!ReadFile(port->handle, buffer, static_cast<DWORD>(size), &moved, nullptr)) {
    win32::FailWithSystemError();
    return -1;
  }
  return static_cast<int>(moved);
}

int SerialWrite(SerialPort* port, const uint8_t* data, size_t size) {
  if (port == nullptr || (data == nullptr && size > 0)) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (size == 0) return 0;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  DWORD moved = 0;
  if (!WriteFile(port->handle, data, static_cast<DWORD>(size), &moved, nullptr)) {
    win32::FailWithSystemError();
    return -1;
  }
  return static_cast<int>(moved);
}

bool SerialPurge(SerialPort* port, int which) {
  if (port == nullptr || (which & (PURGE_RX | PURGE_TX)) == 0) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD flags = 0;
  if (which & PURGE_RX) flags |= PURGE_RXCLEAR;
  if (which & PURGE_TX) flags |= PURGE_TXCLEAR;
  if (!PurgeComm(port->handle, flags)) return win32::FailWithSystemError();
  return true;
}

// Lock files are a convention of POSIX terminal programs; the system's own
// exclusive open does their work here.
void SerialSetLockDirectory(const char*) {}

void SerialReleaseLockFiles() {}

bool SerialDrain(SerialPort* port) {
  if (port == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  // On a communications device this returns once the transmit buffer is empty.
  if (!FlushFileBuffers(port->handle)) return win32::FailWithSystemError();
  return true;
}

int SerialWaitReadable(SerialPort* port, uint32_t timeoutMs) {
  if (port == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return -1;
  }
  win32::EnsureFineTimer();
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const int queued = InputQueued(port);
    if (queued != 0) return queued > 0 ? 1 : -1;
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= timeoutMs) return 0;
    Sleep(kWaitPollMs);
  }
}

int SerialLineErrorFlag(SerialPort* port) {
  if (port == nullptr) return 0;
  InputQueued(port);
  std::lock_guard<std::mutex> hold(port->state);
  int flag = (port->lineErrors & kLineErrors) != 0 ? 1 : 0;
  port->lineErrors = 0;
  return flag;
}

bool SerialHungUp(SerialPort* port) {
  if (port == nullptr) return true;
  // A COM port does not hang up; one whose device has gone fails every call.
  DWORD errors = 0;
  COMSTAT status{};
  return ClearCommError(port->handle, &errors, &status) == 0;
}

bool SerialClose(SerialPort* port) {
  if (port == nullptr) {
    win32::SetLastFailure(ERROR_INVALID_HANDLE);
    return false;
  }
  bool closed = CloseHandle(port->handle) != 0;
  if (!closed) win32::FailWithSystemError();
  Unclaim(port->key);
  ReleasePort(port);
  return closed;
}

bool ResolveDevicePath(const char* path, char* out, size_t size) {
  // Port names here are names, not links: each is its own device.
  if (path == nullptr || out == nullptr || size == 0) {
    win32::SetLastFailure(ERROR_INVALID_PARAMETER);
    return false;
  }
  size_t length = std::strlen(path);
  if (length >= size) {
    win32::SetLastFailure(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(out, path, length + 1);
  return true;
}

void SerialSetLowLatency(SerialPort*) {}

namespace {

// A port another program holds refuses an open without sharing as denied.
bool HeldElsewhere(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

int ListCandidates(char (*names)[kPortGivenNameSize], int maxNames, bool busy, int* errors) {
  if (names == nullptr || maxNames <= 0) return 0;
  // Com1 to Com255, each tried with an open without sharing.
  int count = 0;
  for (int number = 1; number <= 255 && count < maxNames; ++number) {
    char name[32];
    if (!ComPortName(number, name, sizeof name)) continue;
    SerialPort* port = SerialOpen(name, SERIAL_READ_WRITE);
    const int error = port == nullptr ? LastError() : 0;
    if (port == nullptr) {
      if (!busy || !HeldElsewhere(static_cast<DWORD>(error))) continue;
    } else {
      SerialClose(port);
      if (busy) continue;
    }
    std::snprintf(names[count], kPortGivenNameSize, "%s", name);
    if (errors != nullptr) errors[count] = error;
    ++count;
  }
  return count;
}

}  // namespace

int ListCandidatePorts(char (*names)[kPortGivenNameSize], int maxNames) {
  return ListCandidates(names, maxNames, false, nullptr);
}

int ListBusyCandidatePorts(char (*names)[kPortGivenNameSize], int maxNames) {
  return ListCandidates(names, maxNames, true, nullptr);
}

// Com1 to Com255 are the system's own names: the ones held elsewhere.
int ListUnopenedCandidatePorts(char (*names)[kPortGivenNameSize], int* errors, int maxNames) {
  return ListCandidates(names, maxNames, true, errors);
}

// No lock files here: the system keeps who holds a port to itself.
int SerialPortHolder(const char*) { return 0; }

void SerialNotOpenedText(const char*, int error, char* out, size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", error != 0 ? SerialErrorText(error) : "it did not open");
}

const char* SerialErrorText(int error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such port";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED: return "the device is not there";
    default: return "the system refused it";
  }
}

}  // namespace platform
