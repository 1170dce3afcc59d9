// The upgrade journal: one entry per device whose upgrade is not finished,
// on any port, kept in the device store so that a run that was killed, lost
// its power or its cable is finished by the next one, from any folder and
// after the adapters came back under other terminals. An entry holds what
// the device itself may no longer tell: who it is, its home address, the
// port it was on (as the user named it), the file its settings are in (by
// its whole path), the neighbour moved off the boot address for it, and the
// other running devices of its bus when it was written.
//
// Entries live below kUpgradeJournalRoot, one key each ("<port>#<serial
// number>"). A write is one change of the store, on the disk (synced) when
// the call returns 1; a reader sees an entry before or after a write, never
// half of one. An entry stays until its device is whole, and then goes. A
// list of the entries is one read of the store, which another program's write
// meanwhile cannot shift; a device's entry is read by its key.
//
// Who a device is comes from the device: a running device is its entry's
// only when its serial number is the entry's. A device in its boot loader
// cannot say; it takes an entry's identity only when exactly one open entry
// can be it and its bus agrees (AdoptInterruptedDevices).
//
// Results: 1 success, 0 failure or no entry.
// Threads: each call has its own connection to the store; calls may run on any
// thread at the same time.
#pragma once
#include <cstdint>

#include "backup/backup_file.h"
#include "service/device_record.h"
#include "service/port_identity.h"

constexpr const char* kUpgradeJournalRoot = "Software\\Tarnell\\QR-FLEX\\Upgrade";

// How far the upgrade got; kept with the entry.
enum JournalPhase : uint32_t {
  JOURNAL_NONE = 0,          // no upgrade under way
  JOURNAL_BACKED_UP = 1,     // the settings are in their file; the device is untouched
  JOURNAL_PROGRAMMING = 2,   // about to be sent into its boot loader, or in it
  JOURNAL_PROGRAMMED = 3,    // the new firmware runs; the settings are still to be restored
  JOURNAL_RESTORED = 4,      // the settings are back; the neighbour may still be away
};

// The running devices of a bus an entry remembers besides its own.
constexpr int kJournalBusDevices = 32;
// Open entries read at once: every device of eight full buses.
constexpr int kJournalEntries = 256;

struct UpgradeJournalEntry {
  service::DeviceRecord device;  // identity and home address as found before the upgrade; its
                                 // portName is the device path the port had then
  char port[service::kPortIdentitySize];  // the port as the user named it: the entry's bus
  char backupFile[kBackupPathSize];  // the settings' file by its whole path, or empty when
                                     // backup is off
  uint8_t neighbourHome;  // bus address the neighbour was moved off (the boot address), 0: none
  uint8_t neighbourAt;    // where the neighbour was moved to
  uint32_t neighbourSerial;  // its serial number: only that device is moved back
  uint32_t phase;         // a JournalPhase
  uint32_t busSerials[kJournalBusDevices];  // serial numbers of the bus's other running devices
  int busCount;                             // how many of them
};

// Writes the device's entry, replacing its earlier one. 1 only when the
// entry is on the disk.
int WriteUpgradeJournal(const UpgradeJournalEntry& entry);

// The open entries (phase not JOURNAL_NONE), up to `room`; their number.
int ListUpgradeJournal(UpgradeJournalEntry* entries, int room);

// Marks the device's upgrade as finished: its entry is deleted. 1 also when
// there was none.
int ClearUpgradeJournal(const UpgradeJournalEntry& entry);

// The open entry under `key`'s key (its port, else its device's port, and its
// serial number), read by that key. Its other fields are not looked at.
int FindUpgradeJournal(const UpgradeJournalEntry& key, UpgradeJournalEntry* entry);

// The port's identity (the name the user gave) for a device path.
void JournalPortOf(const char* portName, char (&port)[service::kPortIdentitySize]);

// Fills the entry's bus from a discovery: the serial numbers of the running
// devices of its device's port other than its own.
void NoteJournalBus(UpgradeJournalEntry& entry, const service::DeviceRecord* found, int count);

// Gives each device of a discovery (the records of one or more ports) the
// identity of the open entry that is it: a running device the entry of its
// port with its serial number whose model number is the entry's or was lost
// ('X's), or, when its port has none, the only such entry of another port
// whose bus agrees with this one; a device in its boot loader the entry that
// is alone in possibly being it (sent into its loader, of its product, not
// running on this bus), on its port or else anywhere, and whose bus agrees.
// Such a record takes the entry's identity (and, for a device in its loader,
// its version before the upgrade) and stops counting as being in its loader;
// an entry of another port moves to this one. Returns how many were given one.
int AdoptInterruptedDevices(service::DeviceRecord* found, int count);

// As AdoptInterruptedDevices, for a listing, which changes nothing: an
// entry of another port stays where it is. entryOf[i] gets the entry found[i]
// took (phase JOURNAL_NONE: none).
int AdoptForListing(service::DeviceRecord* found, int count, UpgradeJournalEntry* entryOf);

// Whether an open entry of this device's port names it by its identity
// (after AdoptInterruptedDevices, or a device found running as before): its
// serial number, with its model number or one the upgrade lost. The entry in
// *entry when not null.
int InterruptedUpgradeOf(const service::DeviceRecord& device, UpgradeJournalEntry* entry);

// Whether an open entry names a device of this port (device path), which a
// run that worked on the port must not call finished.
int OpenEntryOnPort(const char* portName);

// Whether an open entry other than `device`'s gives it the file `path`.
int JournalClaimsFile(const char* path, const service::DeviceRecord* device);
