// The store as the registry itself, below HKEY_LOCAL_MACHINE. Each value
// written is visible at once and alone; the registry keeps no transaction
// over several values, so a top key's close has nothing left to commit.
#include "platform/store.h"

#include <windows.h>

#include <cstring>

#include "platform/win32/last_error.h"

namespace platform {

// Holds an open registry handle, released by StoreCloseKey. writable is true only for keys from
// StoreCreateKey; keys from StoreOpenKey have read access alone, and the setters, creating below
// them and deleting below them all refuse such keys.
struct StoreKey {
  HKEY handle;
  bool writable;
};

namespace {

// Every component of `subKey` is 1 to kStoreMaxKeyName characters.
bool ValidPath(const char* subKey) {
  // A leading, trailing or doubled separator leaves a run of 0 characters and fails, as does any
  // component longer than kStoreMaxKeyName.
  if (subKey == nullptr || subKey[0] == '\0') return false;
  size_t run = 0;
  for (const char* p = subKey;; ++p) {
    if (*p == kStoreSeparator || *p == '\0') {
      if (run == 0 || run > kStoreMaxKeyName) return false;
      if (*p == '\0') return true;
      run = 0;
    } else {
      ++run;
    }
  }
}

// With no parent, every path is taken from HKEY_LOCAL_MACHINE.
HKEY Below(StoreKey* parent) { return parent != nullptr ? parent->handle : HKEY_LOCAL_MACHINE; }

// Records the code for LastError, so that a caller can end with `return Fail(rc);`.
int Fail(LONG error) {
  win32::SetLastFailure(static_cast<uint32_t>(error));
  return kStoreFailed;
}

}  // namespace

int StoreCreateKey(StoreKey* parent, const char* subKey, StoreKey** key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = nullptr;
  // A read-only parent is refused before the registry is touched.
  if (!ValidPath(subKey) || (parent != nullptr && !parent->writable))
    return Fail(ERROR_INVALID_PARAMETER);
  HKEY handle = nullptr;
  // Opens the key if it is already there; a non-volatile key outlives a restart.
  LONG rc = RegCreateKeyExA(Below(parent), subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  *key = new StoreKey{handle, true};
  return kStoreOk;
}

int StoreOpenKey(StoreKey* parent, const char* subKey, StoreKey** key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = nullptr;
  if (!ValidPath(subKey)) return Fail(ERROR_INVALID_PARAMETER);
  HKEY handle = nullptr;
  // The handle carries read access only, so the key is made not writable.
  LONG rc = RegOpenKeyExA(Below(parent), subKey, 0, KEY_READ, &handle);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  *key = new StoreKey{handle, false};
  return kStoreOk;
}

int StoreSetString(StoreKey* key, const char* name, const char* text) {
  if (key == nullptr || !key->writable || name == nullptr || text == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  // The text and its terminating NUL, as string values are kept.
  const size_t size = std::strlen(text) + 1;
  // The byte count must fit the DWORD that RegSetValueExA takes.
  if (size > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  LONG rc = RegSetValueExA(key->handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           static_cast<DWORD>(size));
  return rc == ERROR_SUCCESS ? kStoreOk : Fail(rc);
}

int StoreSetDword(StoreKey* key, const char* name, uint32_t value) {
  if (key == nullptr || !key->writable || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD data = value;
  LONG rc = RegSetValueExA(key->handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data);
  return rc == ERROR_SUCCESS ? kStoreOk : Fail(rc);
}

int StoreGetString(StoreKey* key, const char* name, char* buffer, size_t size) {
  if (key == nullptr || name == nullptr || buffer == nullptr || size == 0)
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  DWORD length = 0;
  // With no buffer, this call reports only the value's type and its size in bytes.
  LONG rc = RegQueryValueExA(key->handle, name, nullptr, &type, nullptr, &length);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(ERROR_INVALID_DATATYPE);
  // The whole value first (it may lack its NUL, or hold more after it), then
  // its text up to the first NUL, cut to the caller's room.
  char* whole = new char[length + 1];
  // The value can change between the two queries. A longer one makes this call fail; a shorter one
  // returns fewer bytes in got.
  DWORD got = length;
  rc = RegQueryValueExA(key->handle, name, nullptr, &type, reinterpret_cast<BYTE*>(whole), &got);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    delete[] whole;
    return Fail(rc != ERROR_SUCCESS ? rc : ERROR_INVALID_DATATYPE);
  }
  // The NUL goes at the smaller of got and length, which always lies inside the length + 1 bytes
  // allocated.
  whole[got < length ? got : length] = '\0';
  size_t n = std::strlen(whole);
  // Worked example: with size 4 and a stored "hello", n is cut to 3 and the buffer holds "hel".
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, whole, n);
  buffer[n] = '\0';
  delete[] whole;
  return kStoreOk;
}

int StoreGetDword(StoreKey* key, const char* name, uint32_t* value) {
  if (key == nullptr || name == nullptr || value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  DWORD data = 0;
  DWORD length = sizeof data;
  LONG rc = RegQueryValueExA(key->handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                             &length);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  // Only a 4-byte REG_DWORD is accepted; a value of any other type or size counts as the wrong
  // type.
  if (type != REG_DWORD || length != sizeof data) return Fail(ERROR_INVALID_DATATYPE);
  *value = data;
  return kStoreOk;
}

int StoreEnumKey(StoreKey* key, uint32_t index, char* name, size_t size) {
  if (name != nullptr && size > 0) name[0] = '\0';
  if (key == nullptr || name == nullptr || size == 0) return kStoreFailed;
  // The size counts characters, including room for the NUL. A name too long for it, or an index
  // past the last subkey, fails and leaves name empty.
  DWORD length = static_cast<DWORD>(size);
  LONG rc = RegEnumKeyExA(key->handle, index, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) {
    name[0] = '\0';
    return Fail(rc);
  }
  return kStoreOk;
}

int StoreDeleteKey(StoreKey* parent, const char* subKey) {
  if (!ValidPath(subKey) || (parent != nullptr && !parent->writable))
    return Fail(ERROR_INVALID_PARAMETER);
  // The keys below first, then the key: RegDeleteKey takes only a key
  // without subkeys.
  LONG rc = RegDeleteTreeA(Below(parent), subKey);
  if (rc == ERROR_SUCCESS) rc = RegDeleteKeyA(Below(parent), subKey);
  // A key that is not there counts as deleted, so deleting the same key twice succeeds.
  if (rc == ERROR_FILE_NOT_FOUND) return kStoreOk;
  return rc == ERROR_SUCCESS ? kStoreOk : Fail(rc);
}

int StoreCloseKey(StoreKey* key) {
  if (key == nullptr) return kStoreOk;
  // The StoreKey is freed even when closing fails, so it must never be used or closed again.
  LONG rc = RegCloseKey(key->handle);
  delete key;
  return rc == ERROR_SUCCESS ? kStoreOk : Fail(rc);
}

// Worked example: "\\.\COM12" gives "COM12". A name with no backslash is returned whole.
const char* StorePortPart(const char* name) {
  if (name == nullptr) return "";
  const char* last = std::strrchr(name, '\\');
  return last != nullptr ? last + 1 : name;
}

int StoreLocation(char* out, size_t size) {
  static const char kRoot[] = "HKEY_LOCAL_MACHINE";
  // sizeof kRoot counts the NUL, so the buffer must hold the root's name and its terminator.
  if (out == nullptr || size < sizeof kRoot) return kStoreFailed;
  std::memcpy(out, kRoot, sizeof kRoot);
  return kStoreOk;
}

}  // namespace platform
