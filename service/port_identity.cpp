/*
 * Maps a device path to the name the user gave for its port, in one table under one lock.
 * NotePortIdentity adds an entry or replaces one for the same path, and PortIdentity looks a path
 * up, falling back to the path itself.
 */
#include "service/port_identity.h"

#include <cstdio>
#include <cstring>

#include "platform/sync.h"

namespace service {

namespace {

// Once 64 devices are noted, a note for a new device is dropped silently; notes for devices
// already listed still replace.
constexpr int kIdentities = 64;
constexpr size_t kDeviceSize = 32;

struct Identity {
  char device[kDeviceSize];
  char given[kPortIdentitySize];
};
Identity identities[kIdentities];  // under lock
int identityCount = 0;             // under lock

platform::RecursiveLock* TableLock() {
  static platform::RecursiveLock* lock = platform::LockCreate();
  return lock;
}

}  // namespace

void NotePortIdentity(const char* device, const char* given) {
  // A name that would not fit whole is never noted, so no cut name is kept.
  if (device == nullptr || given == nullptr || std::strlen(device) >= kDeviceSize ||
      std::strlen(given) >= kPortIdentitySize)
    return;
  platform::LockTake(TableLock());
  int slot = 0;
  while (slot < identityCount && std::strcmp(identities[slot].device, device) != 0) ++slot;
  // Example: with 3 entries and no match, slot 3 becomes the fourth entry; with 64 and no match,
  // slot is 64, not below the count, so nothing is written.
  if (slot == identityCount && identityCount < kIdentities) ++identityCount;
  if (slot < identityCount) {
    std::snprintf(identities[slot].device, kDeviceSize, "%s", device);
    std::snprintf(identities[slot].given, kPortIdentitySize, "%s", given);
  }
  platform::LockRelease(TableLock());
}

void PortIdentity(const char* device, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  // A null device is looked up as the empty string; unless that was noted, out becomes empty.
  if (device == nullptr) device = "";
  platform::LockTake(TableLock());
  const char* name = device;
  for (int i = 0; i < identityCount; ++i)
    if (std::strcmp(identities[i].device, device) == 0) name = identities[i].given;
  std::snprintf(out, size, "%s", name);
  platform::LockRelease(TableLock());
}

}  // namespace service
