// The capture of each port's frames in a pcap file (link_capture.h): one
// entry per port name for the whole process, its records kept in memory and
// written in batches, so that the link's timing never waits for a disk.
#include "link/link_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link/link_internal.h"
#include "link/pcap_format.h"
#include "platform/file.h"

namespace tarbus {

constexpr size_t kCapturePathMax = 320;
// Records kept in memory between writes: seconds of a busy line at 38400 baud,
// far more than the link thread lets build up between its writes.
constexpr size_t kCaptureBufferSize = 8192;
// How long records wait in memory at most while the link runs, plus at most
// one sleep of the link thread.
constexpr uint64_t kCaptureWriteIntervalUs = 200000;
// Ports one process captures; a port beyond them goes uncaptured.
constexpr int kCaptureTableSize = 16;

struct LinkCapture {
  // The port it belongs to, "" while free; its file. Written at start-up
  // under g_captureSetUp, read-only while the port's link runs.
  char portName[kPortNameMax + 1] = {};
  char path[kCapturePathMax] = {};
  char part[kCapturePathMax] = {};  // the part its file is named by, "" for its port's own
  std::FILE* file = nullptr;  // unbuffered: each write is one whole batch
  // The fields below, and the writes to the file. Taken by the port's link
  // thread, by a sender on another thread, by the close and at exit.
  std::mutex lock;
  uint8_t buffer[kCaptureBufferSize] = {};
  size_t buffered = 0;
  uint64_t lastWriteUs = 0;  // link clock
  bool writeFailed = false;  // a write failed: the file ends there, records are dropped
};

namespace {

std::mutex g_captureSetUp;  // the table's claims and the start
LinkCapture g_captures[kCaptureTableSize];
bool g_captureOn = false;
char g_captureBase[kCapturePathMax] = {};
// Wall clock minus link clock, in ns, taken at the start: records carry the
// link's own moments, placed in wall time.
int64_t g_wallMinusLinkNs = 0;

int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Made anew: what a killed run left under the name goes first, a link
// planted there with it, and the file is created exclusively, never opened
// through a link.
bool CreateCaptureFile(LinkCapture& capture, const char* path) {
  std::remove(path);
  std::FILE* file = platform::FileCreateNew(path);
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);
  uint8_t header[pcap::kFileHeaderSize];
  pcap::EncodeFileHeader(pcap::kLinkTypeMstp, header);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) {
    std::fclose(file);
    std::remove(path);
    return false;
  }
  std::snprintf(capture.path, sizeof capture.path, "%s", path);
  capture.file = file;
  return true;
}

// Under capture.lock.
void WriteKept(LinkCapture& capture) {
  if (capture.buffered > 0 && capture.file != nullptr && !capture.writeFailed &&
      std::fwrite(capture.buffer, 1, capture.buffered, capture.file) != capture.buffered)
    capture.writeFailed = true;
  capture.buffered = 0;
  capture.lastWriteUs = LinkNowUs();
}

void WriteAllCaptures() {
  for (LinkCapture& capture : g_captures) {
    std::lock_guard<std::mutex> hold(capture.lock);
    WriteKept(capture);
  }
}

bool PathInUse(const char* path) {
  for (const LinkCapture& capture : g_captures)
    if (capture.file != nullptr && std::strcmp(capture.path, path) == 0) return true;
  return false;
}

bool PartCharacterKept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

const char* AfterLastSeparator(const char* name) {
  const char* part = name;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c == '/' || *c == '\\') part = c + 1;
  return part;
}

}  // namespace

bool SetCaptureFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return true;
  std::lock_guard<std::mutex> hold(g_captureSetUp);
  if (g_captureOn || std::strlen(path) >= sizeof g_captureBase) return false;
  // The first port's entry, its file made now, its port named when it opens.
  if (!CreateCaptureFile(g_captures[0], path)) return false;
  std::snprintf(g_captureBase, sizeof g_captureBase, "%s", path);
  g_wallMinusLinkNs = WallNowNs() - static_cast<int64_t>(LinkNowUs()) * 1000;
  g_captureOn = true;
  // A normal exit writes what is kept; the files themselves the C library
  // closes.
  std::atexit(WriteAllCaptures);
  return true;
}

bool CapturePathFor(const char* base, const char* portName, char* out, size_t size) {
  if (base == nullptr || portName == nullptr || out == nullptr || size == 0) return false;
  const char* name = AfterLastSeparator(base);
  const char* dot = std::strrchr(name, '.');
  const size_t stem = dot != nullptr && dot != name ? static_cast<size_t>(dot - base) : std::strlen(base);
  const char* part = AfterLastSeparator(portName);
  const size_t partLength = std::strlen(part);
  const size_t rest = std::strlen(base + stem);
  if (stem + 1 + partLength + rest >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, base, stem);
  out[stem] = '-';
  for (size_t i = 0; i < partLength; ++i)
    out[stem + 1 + i] = PartCharacterKept(part[i]) ? part[i] : '_';
  std::memcpy(out + stem + 1 + partLength, base + stem, rest + 1);
  return true;
}

void NameCapturePort(int index, const char* portName, const char* part) {
  if (portName == nullptr || portName[0] == '\0' || part == nullptr) return;
  if (std::strlen(portName) >= sizeof g_captures[0].portName ||
      std::strlen(part) >= sizeof g_captures[0].part)
    return;
  std::lock_guard<std::mutex> hold(g_captureSetUp);
  if (!g_captureOn || index < 0 || index >= kCaptureTableSize) return;
  LinkCapture& named = g_captures[index];
  if (named.portName[0] != '\0' || (index > 0 && named.file != nullptr)) return;
  for (const LinkCapture& capture : g_captures)
    if (std::strcmp(capture.portName, portName) == 0) return;
  std::snprintf(named.portName, sizeof named.portName, "%s", portName);
  std::snprintf(named.part, sizeof named.part, "%s", part);
}

LinkCapture* CaptureForPort(const char* portName) {
  if (portName == nullptr || portName[0] == '\0') return nullptr;
  std::lock_guard<std::mutex> hold(g_captureSetUp);
  if (!g_captureOn) return nullptr;
  for (LinkCapture& capture : g_captures) {
    if (std::strcmp(capture.portName, portName) != 0) continue;
    if (capture.file != nullptr) return &capture;
    // Named before it opened: its file is made now.
    char path[kCapturePathMax];
    if (!CapturePathFor(g_captureBase, capture.part, path, sizeof path) || PathInUse(path) ||
        !CreateCaptureFile(capture, path))
      return nullptr;
    return &capture;
  }
  LinkCapture* first = &g_captures[0];
  if (first->portName[0] == '\0') {
    std::snprintf(first->portName, sizeof first->portName, "%s", portName);
    return first;
  }
  LinkCapture* unused = nullptr;
  for (LinkCapture& capture : g_captures)
    if (capture.portName[0] == '\0' && capture.file == nullptr) {
      unused = &capture;
      break;
    }
  char path[kCapturePathMax];
  // Two ports whose names end alike would share a file: the later one goes
  // uncaptured rather than spoil the other's.
  if (unused == nullptr || !CapturePathFor(g_captureBase, portName, path, sizeof path) ||
      PathInUse(path) || !CreateCaptureFile(*unused, path))
    return nullptr;
  std::snprintf(unused->portName, sizeof unused->portName, "%s", portName);
  return unused;
}

void CaptureFrame(LinkCapture* capture, uint64_t firstOctetUs, const uint8_t* octets,
                  uint16_t count) {
  if (capture == nullptr || count == 0) return;
  const size_t size = pcap::kRecordHeaderSize + count;
  std::lock_guard<std::mutex> hold(capture->lock);
  if (capture->buffered + size > sizeof capture->buffer) WriteKept(*capture);
  if (size > sizeof capture->buffer) return;
  uint8_t* at = capture->buffer + capture->buffered;
  pcap::EncodeRecordHeader(static_cast<int64_t>(firstOctetUs) * 1000 + g_wallMinusLinkNs, count, at);
  std::memcpy(at + pcap::kRecordHeaderSize, octets, count);
  capture->buffered += size;
}

void CaptureWriteIfDue(LinkCapture* capture, uint64_t nowUs) {
  if (capture == nullptr) return;
  std::lock_guard<std::mutex> hold(capture->lock);
  if (capture->buffered > 0 && nowUs >= capture->lastWriteUs &&
      nowUs - capture->lastWriteUs >= kCaptureWriteIntervalUs)
    WriteKept(*capture);
}

void CaptureWrite(LinkCapture* capture) {
  if (capture == nullptr) return;
  std::lock_guard<std::mutex> hold(capture->lock);
  WriteKept(*capture);
}

}  // namespace tarbus
