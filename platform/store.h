// The store: a hierarchy of keys, each holding named string and DWORD values,
// kept the way the machine's registry keeps them. On POSIX it is one SQLite
// database file (see StoreLocation), one row per key and one per value.
//
// Key paths are relative to the store's root or to an open key, their
// components separated by kStoreSeparator; a component is 1 to 255
// characters. Key and value names compare without regard to ASCII letter case.
//
// Results: every call returns kStoreOk (1) or kStoreFailed (0).
//
// Changes: what is written through a key created with a null parent, and
// through every key created or opened below it, becomes visible at once when
// that top key is closed and StoreCloseKey returns kStoreOk. When it returns
// kStoreFailed, or the process ends before, none of it is kept: a reader sees
// the store as it was before or as it is after, never a half-written key.
//
// Reads: a top key opened with StoreOpenKey reads the store as it was at its
// first read, through it and every key below it, until it is closed: a list
// of subkeys is not shifted, nor a key read half, by another program's write
// meanwhile (on POSIX; the registry reads each value alone).
//
// Thread safety: each top key has its own connection to the store, so
// different threads may each use their own keys at the same time; a top key
// and the keys below it belong to one thread at a time. A top key that writes
// holds the store's write lock until it is closed; other writers wait for it
// up to kStoreBusyWaitMs, readers are not held up.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

struct StoreKey;  // opaque, one per open key

constexpr int kStoreOk = 1;
constexpr int kStoreFailed = 0;
constexpr char kStoreSeparator = '\\';
constexpr size_t kStoreMaxKeyName = 255;
// How long a writer waits for another writer to let go of the store: a
// second program's discovery, or a person's tool, may hold it for a while,
// and a write that gives up early leaves a device without its journal.
constexpr uint32_t kStoreBusyWaitMs = 10000;

// Creates the key (and every missing key on its path) below `parent`, or
// below the store's root when `parent` is null, and opens it for writing;
// a key that exists is opened. On POSIX the database file and its folder are
// created when missing. *key is null when it fails.
int StoreCreateKey(StoreKey* parent, const char* subKey, StoreKey** key);

// Opens an existing key for reading. Fails, with *key null, when the key or
// the store does not exist (nothing is created).
int StoreOpenKey(StoreKey* parent, const char* subKey, StoreKey** key);

// Sets a value of a key opened by StoreCreateKey (or below one), replacing a
// value of the same name whatever its type.
int StoreSetString(StoreKey* key, const char* name, const char* text);
int StoreSetDword(StoreKey* key, const char* name, uint32_t value);

// Reads a string value into `buffer` of `size` bytes (at least 1): its text
// up to its first NUL, cut to size - 1 characters, always terminated. Fails,
// leaving `buffer` untouched, when there is no such value or it is no string.
int StoreGetString(StoreKey* key, const char* name, char* buffer, size_t size);

// Reads a DWORD value. Fails, leaving *value untouched, when there is no such
// value or it is no 32-bit number.
int StoreGetDword(StoreKey* key, const char* name, uint32_t* value);

// The name of the subkey number `index` (0 and up, in a fixed order) of an
// open key: kStoreFailed, with `name` emptied, past the last one or when the
// name does not fit in `size` bytes.
int StoreEnumKey(StoreKey* key, uint32_t index, char* name, size_t size);

// Deletes the key `subKey` below `parent` (a key opened by StoreCreateKey,
// or the store's root when null: then at once, as a top key of its own), with
// every key below it and all their values. A key that does not exist is
// deleted already (kStoreOk).
int StoreDeleteKey(StoreKey* parent, const char* subKey);

// Closes a key; closing a top key ends its changes as said above, and its
// result says whether they were kept. Keys below a top key are closed before
// it; a null key is ignored (kStoreOk).
int StoreCloseKey(StoreKey* key);

// The part of a port name that names its key: the text after its last path
// separator ('/' on POSIX), or all of it when it has none. Points into `name`.
const char* StorePortPart(const char* name);

// Writes where the store is kept (on POSIX the database file:
// $FLASHLOADER_STORE, else $XDG_STATE_HOME/flashloader/devices.sqlite, else
// ~/.local/state/flashloader/devices.sqlite), for messages and tests.
// kStoreFailed when it is not known or does not fit.
int StoreLocation(char* out, size_t size);

}  // namespace platform
