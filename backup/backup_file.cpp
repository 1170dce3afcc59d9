#include "backup/backup_file.h"

#include <cstring>
#include <span>

#include "platform/file.h"
#include "service/typed_value.h"

namespace {

// Offsets in a write-members request.
constexpr uint16_t kRequestCount = 4;
constexpr uint16_t kRequestMembers = 5;

}  // namespace

namespace {

bool FileNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '+' || c == '.';
}

// Windows opens a device, not a file, for these names, whatever follows
// their first '.' ("CON.1234-31.tbi" is the console); the same on every
// system, so that a backup file has one name wherever it is written.
bool ReservedDeviceName(const char* stem, size_t length) {
  static const char* const kReserved[] = {"CON", "PRN", "AUX", "NUL"};
  char upper[5] = {};
  if (length < 3 || length > 4) return false;
  for (size_t i = 0; i < length; ++i)
    upper[i] = stem[i] >= 'a' && stem[i] <= 'z' ? static_cast<char>(stem[i] - 'a' + 'A') : stem[i];
  if (length == 3) {
    for (const char* name : kReserved)
      if (std::memcmp(upper, name, 3) == 0) return true;
    return false;
  }
  return (std::memcmp(upper, "COM", 3) == 0 || std::memcmp(upper, "LPT", 3) == 0) &&
         upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

int BackupNamePart(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (; text[n] != '\0' && n + 1 < size; ++n) {
    const char c = text[n];
    // No hidden file, and no ".." anywhere.
    const bool dots = c == '.' && (n == 0 || text[n - 1] == '.');
    out[n] = FileNameCharacter(c) && !dots ? c : '_';
  }
  out[n] = '\0';
  return text[n] == '\0' ? 1 : 0;
}

int FormatBackupNames(const char* modelNumber, int32_t serialNumber,
                      char (&prefix)[kBackupPrefixSize], char (&name)[kBackupNameSize]) {
  // The model as a file name may hold it; longer than the prefix is cut by
  // the format below and refused.
  char model[kBackupPrefixSize + 1];
  if (!BackupNamePart(modelNumber, model, sizeof model)) {
    prefix[0] = '\0';
    name[0] = '\0';
    return 0;
  }
  // The name's stem ends at the model's first '.', if it has one: a reserved
  // stem takes a '_' behind it ("CON." -> "CON_."). Without a '.', the
  // serial number and the set follow in the stem, and no stem is reserved.
  if (const char* dot = std::strchr(model, '.')) {
    const size_t stem = static_cast<size_t>(dot - model);
    const size_t length = std::strlen(model);
    if (ReservedDeviceName(model, stem)) {
      if (length + 1 >= sizeof model) {
        prefix[0] = '\0';
        name[0] = '\0';
        return 0;
      }
      std::memmove(model + stem + 1, model + stem, length - stem + 1);
      model[stem] = '_';
    }
  }
  const int prefixLength =
      std::snprintf(prefix, sizeof prefix, "%s%d", model, static_cast<int>(serialNumber));
  const int nameLength = std::snprintf(name, sizeof name, "%s-%d.tbi", prefix, kBackupSetNumber);
  if (prefixLength < 0 || static_cast<size_t>(prefixLength) >= sizeof prefix || nameLength < 0 ||
      static_cast<size_t>(nameLength) >= sizeof name) {
    prefix[0] = '\0';
    name[0] = '\0';
    return 0;
  }
  return 1;
}

std::FILE* CreateBackupFile(const char* name) {
  // Create-new, which fails on anything that exists under the name, a
  // symbolic link included (dangling or not).
  return platform::FileCreateNew(name);
}

void FormatBackupPartName(const char (&path)[kBackupPathSize], char (&part)[kBackupPartPathSize]) {
  std::snprintf(part, sizeof part, "%s%s", path, kBackupPartSuffix);
}

std::FILE* CreateBackupPartFile(const char* partName, bool* claimed) {
  *claimed = false;
  if (platform::FileClaimed(partName)) return nullptr;
  // A part left behind is no backup: nothing in it can be trusted.
  std::remove(partName);
  std::FILE* file = CreateBackupFile(partName);
  *claimed = file != nullptr && platform::FileClaim(file);
  return file;
}

int FinishBackupFile(std::FILE* file, const char* partName, const char* name, bool claimed) {
  if (file == nullptr) {
    std::remove(partName);
    return 0;
  }
  const bool synced = platform::FileSync(file);
  if (claimed) {
    // The rename happens while the file still holds its claim: there is no
    // moment at which neither name shows another program that it is taken.
    if (!synced || !platform::FileRename(partName, name)) {
      DiscardBackupFile(file, partName, claimed);
      return 0;
    }
    if (std::fclose(file) != 0) {
      std::remove(name);
      return 0;
    }
  } else if (std::fclose(file) != 0 || !synced || !platform::FileRename(partName, name)) {
    std::remove(partName);
    return 0;
  }
  if (!platform::SyncFolderOf(name)) {
    // Whole, but a power cut could still take its name back: no backup to
    // program a device on.
    std::remove(name);
    return 0;
  }
  return 1;
}

int DiscardBackupFile(std::FILE* file, const char* partName, bool claimed) {
  // Deleted before the close ends its claim: else another program could take
  // the name between the two and have its own file deleted here.
  int removed = 0;
  if (claimed) removed = std::remove(partName) == 0;
  if (file != nullptr) std::fclose(file);
  if (!claimed) removed = std::remove(partName) == 0;
  return removed;
}

int AppendSettingsRecord(std::FILE* file, const uint8_t* body, uint16_t length) {
  const uint8_t header[2] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return 0;
  if (length > 0 && std::fwrite(body, 1, length, file) != length) return 0;
  return 1;
}

int ReadSettingsRecord(std::FILE* file, uint32_t offset, uint8_t* body, uint16_t* length) {
  *length = 0;
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return RECORD_DAMAGED;
  uint8_t header[2];
  const size_t got = std::fread(header, 1, sizeof header, file);
  if (got == 0) return RECORD_END;
  if (got != sizeof header) return RECORD_DAMAGED;
  const uint16_t bodyLength = static_cast<uint16_t>(header[0] | (header[1] << 8));
  if (bodyLength < kMinRecordBody || bodyLength > kMaxRecordBody) return RECORD_DAMAGED;
  if (std::fread(body, 1, bodyLength, file) != bodyLength) return RECORD_DAMAGED;
  *length = bodyLength;
  return RECORD_READ;
}

namespace {

// The serial number in an identity record's body (class 1, instance 1, k,
// then the members), or false when the body is another record or has none.
bool SerialOfRecord(const uint8_t* body, uint16_t length, uint32_t* serial) {
  constexpr uint8_t kIdentityClass = 1, kSerialMember = 7;
  if (length < kMinRecordBody || body[0] != kIdentityClass || body[1] != 1) return false;
  uint16_t at = 3;
  for (uint8_t i = 0; i < body[2] && at < length; ++i) {
    const uint8_t number = body[at++];
    if (at >= length) return false;
    service::MemberValue value;  // a text is skipped, not copied
    const uint16_t size = service::DecodeValue(std::span(body + at, length - at), value);
    if (size == 0) return false;
    if (number == kSerialMember &&
        (value.type == service::VALUE_INT32 || value.type == service::VALUE_INT32_B)) {
      *serial = value.value;
      return true;
    }
    at = static_cast<uint16_t>(at + size);
  }
  return false;
}

}  // namespace

int BackupFileOwnerOf(const char* path, uint32_t serialNumber) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return BACKUP_NOT_OWNED;
  bool owned = false;
  int result = BACKUP_NOT_OWNED;
  uint8_t body[kMaxRecordBody];
  uint16_t length = 0;
  for (uint32_t offset = 0;; offset += 2u + length) {
    const int read = ReadSettingsRecord(file, offset, body, &length);
    if (read != RECORD_READ) {
      if (owned) result = read == RECORD_END ? BACKUP_OWNED_WHOLE : BACKUP_OWNED_NOT_WHOLE;
      break;
    }
    uint32_t serial = 0;
    if (SerialOfRecord(body, length, &serial)) {
      if (serial != serialNumber) break;  // another device's
      owned = true;
    }
  }
  std::fclose(file);
  return result;
}

uint16_t RemoveMember(uint8_t member, uint8_t* request, uint16_t length) {
  if (length <= kRequestMembers) return length;
  const uint8_t count = request[kRequestCount];
  uint16_t at = kRequestMembers;
  for (uint8_t i = 0; i < count && at < length; ++i) {
    const uint16_t start = at;
    const uint8_t number = request[at++];
    if (at >= length) return length;
    service::MemberValue value;
    const uint16_t size = service::DecodeValue(std::span(request + at, length - at), value);
    if (size == 0) return length;
    const uint16_t end = static_cast<uint16_t>(at + size);
    if (number == member) {
      std::memmove(request + start, request + end, length - end);
      request[kRequestCount] = static_cast<uint8_t>(count - 1);
      return static_cast<uint16_t>(length - (end - start));
    }
    at = end;
  }
  return length;
}
