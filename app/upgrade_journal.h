// The upgrade journal: for each bus, the device whose upgrade is under way,
// kept in the device store so that a run that was killed, lost its power or
// its cable can be finished by the next one. It holds what the device itself
// may no longer tell: its identity, its home address, the file its settings
// are in, and the neighbour moved off the boot address for it.
//
// One entry per port (a bus runs one zone at a time), below
// kUpgradeJournalRoot\<port part>. Each write is one change of the store and
// is kept (synced) when the call returns 1; a reader sees the entry before or
// after a write, never half of one.
//
// Results: 1 success, 0 failure or no entry. A store that cannot be used is no
// reason to stop an upgrade: callers go on without the journal.
// Threads: each call has its own connection to the store; calls may run on any
// thread at the same time, for different ports.
#pragma once
#include <cstdint>

#include "backup/backup_file.h"
#include "service/device_record.h"

constexpr const char* kUpgradeJournalRoot = "Software\\Tarnell\\QR-FLEX\\Upgrade";

// How far the upgrade got; kept with the entry.
enum JournalPhase : uint32_t {
  JOURNAL_NONE = 0,          // no upgrade under way on the port
  JOURNAL_BACKED_UP = 1,     // the settings are in their file; the device is untouched
  JOURNAL_PROGRAMMING = 2,   // about to be sent into its boot loader, or in it
  JOURNAL_PROGRAMMED = 3,    // the new firmware runs; the settings are still to be restored
  JOURNAL_RESTORED = 4,      // the settings are back; the neighbour may still be away
};

struct UpgradeJournalEntry {
  service::DeviceRecord device;  // identity and home address as found before the upgrade
  char backupFile[kBackupNameSize];  // the settings' file, or empty when backup is off
  uint8_t neighbourHome;  // bus address the neighbour was moved off (the boot address), 0: none
  uint8_t neighbourAt;    // where the neighbour was moved to
  uint32_t neighbourSerial;  // its serial number: only that device is moved back
  uint32_t phase;         // a JournalPhase
};

// Writes the entry for its device's port, replacing the one there.
int WriteUpgradeJournal(const UpgradeJournalEntry& entry);

// Reads the port's entry; 0 when there is none (or its phase is JOURNAL_NONE).
int ReadUpgradeJournal(const char* portName, UpgradeJournalEntry* entry);

// Marks the port's upgrade as finished.
int ClearUpgradeJournal(const char* portName);

// Whether `found` (a record of a scan of its port) is the device the port's
// entry names: a device answering from its boot loader with the entry's
// product, or a running one with the entry's serial number whose model number
// is the entry's or was lost ('X's). When it is, the record takes the entry's
// identity (and, for a device in its loader, its version before the upgrade),
// stops counting as being in its loader, and 1 is returned with *entry filled.
int AdoptInterruptedDevice(service::DeviceRecord& found, UpgradeJournalEntry* entry);

// Whether the port's entry names this device by its identity (after
// AdoptInterruptedDevice, or a device found running as before); the entry,
// with the device's home address, in *entry when it is not null.
int InterruptedUpgradeOf(const service::DeviceRecord& device, UpgradeJournalEntry* entry);
