// deps: backup
// The restore's walk through a backup file of arbitrary content: every
// record is read within the file and within the body buffer, a damaged
// record ends the walk, and taking member 7 out of a class 3 request never
// grows it or reaches past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backup/backup_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The value decoder's notices ("EV.", "BadRep") would flood the output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // fmemopen wants a writable buffer even for reading.
  std::vector<uint8_t> bytes(data, data + size);
  std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) return 0;

  uint32_t offset = 0;
  for (;;) {
    // A guard past the body: the reader must not write there.
    uint8_t request[2 + kMaxRecordBody + 16];
    std::memset(request, 0xA5, sizeof request);
    request[0] = 0x01;
    request[1] = 0x0A;
    uint16_t length = 0;
    const int read = ReadSettingsRecord(file, offset, request + 2, &length);
    if (read != RECORD_READ) {
      if (length != 0) std::abort();
      break;
    }
    if (length < kMinRecordBody || length > kMaxRecordBody) std::abort();
    if (offset + 2u + length > size) std::abort();
    if (std::memcmp(request + 2, data + offset + 2, length) != 0) std::abort();
    for (size_t i = 2u + length; i < sizeof request; ++i)
      if (request[i] != 0xA5) std::abort();

    const uint16_t whole = static_cast<uint16_t>(length + 2);
    const uint8_t count = request[4];
    const uint16_t shorter = RemoveMember(7, request, whole);
    if (shorter > whole) std::abort();
    if (shorter < whole && (request[4] != count - 1 || shorter < 5)) std::abort();
    offset += 2u + length;
  }
  std::fclose(file);
  return 0;
}
