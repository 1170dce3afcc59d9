// The settings backup file: a bare sequence of records from the first octet
// to the end, no header, no count, no checksum. Each record is one instance
// of the device's data model as the device's read-all answer gave it:
//
//   L (2 octets, little-endian), then L octets of body:
//   class, instance, k, then k times member number and typed value.
//
// Results: the reader returns a RecordRead code; the other calls say in
// their comment what they return. Nothing here keeps state: every call may
// run on any thread, on a file no other thread uses at the same time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The set number in every backup file name.
constexpr int kBackupSetNumber = 31;
// A record's body goes back to the device behind two request octets in a
// request of at most 512.
constexpr uint16_t kMaxRecordBody = 510;
// Class, instance and member count: the least a body can be.
constexpr uint16_t kMinRecordBody = 3;
// Model number as read from the device (at most 31 characters).
constexpr size_t kModelNumberSize = 32;
// The whole file name, at most 47 characters.
constexpr size_t kBackupNameSize = 48;
// "%s%d" of model number and serial number: whatever leaves room for the
// "-31.tbi" behind it within the name.
constexpr size_t kBackupPrefixSize = kBackupNameSize - 7;
// A backup file is written under its name with this behind it, and renamed
// to its name once it is whole and on the disk: a file under the name is
// never half of one. It never ends in ".tbi", so no look for a backup file
// takes it for one.
constexpr char kBackupPartSuffix[] = ".part";
// A backup file by its path: the name above in the folder it was written in,
// so that a run from another folder still finds it.
constexpr size_t kBackupPathSize = 512;
constexpr size_t kBackupPartPathSize = kBackupPathSize + sizeof kBackupPartSuffix - 1;

// Formats the prefix ("%s%d") and the file name ("%s-%d.tbi" of the prefix
// and the set number). The model number is the device's text, not a path: a
// character a file name may not hold ('/', '\\', a control or non-ASCII
// byte, anything but letters, digits, '-', '_', '+' and '.'), a leading '.' and a
// '.' that follows a '.' are written as '_', so that the name has no directory part
// and the file is always in its folder; a name whose part before its first
// '.' is a device name of Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, in any
// case) has a '_' after that part ("CON.1234-31.tbi" -> "CON_.1234-31.tbi"),
// on every system. Returns 1, or 0 when either would not
// fit (nothing usable is left in the buffers then: a cut name could be
// another device's).
int FormatBackupNames(const char* modelNumber, int32_t serialNumber,
                      char (&prefix)[kBackupPrefixSize], char (&name)[kBackupNameSize]);
// A text of the device or the port as a part of a file name, by the rule
// above, into `out` of `size` bytes. Returns 1, or 0 when it was cut.
int BackupNamePart(const char* text, char* out, size_t size);

// Creates the file as a new file for writing. Null when a file, link or
// anything else of that name exists already, or the directory is not
// writable: an existing file is never opened for writing, and a planted
// link is never followed.
std::FILE* CreateBackupFile(const char* name);

// Formats the path the file `path` is written under (kBackupPartSuffix
// behind it; it always fits).
void FormatBackupPartName(const char (&path)[kBackupPathSize], char (&part)[kBackupPartPathSize]);

// Creates the file a backup is written to under its part name, fresh:
// whatever a killed run left under that name is deleted first, but a part
// another program is writing (it has claimed its name) is left to it, and
// null returned. `claimed` says whether the new file has claimed its name
// (platform::FileClaim): then it keeps the claim until it has its own name or
// is gone, and another program sees the name taken at every moment. Null as
// for CreateBackupFile.
std::FILE* CreateBackupPartFile(const char* partName, bool* claimed);

// Ends a file written under partName: its octets go to the disk, it is
// closed and renamed to `name`, and the rename goes to the disk. Returns 1
// when `name` holds the whole file, durably; else 0, and the file is under
// neither name (a file that was under `name` before stays when the rename
// did not happen). A claimed file is renamed, or deleted, before it is
// closed.
int FinishBackupFile(std::FILE* file, const char* partName, const char* name, bool claimed);

// Closes (when open) and deletes a file written under partName; a claimed
// file is deleted first. Returns 1 when the part was deleted.
int DiscardBackupFile(std::FILE* file, const char* partName, bool claimed);

// Appends one record: L as two octets, little-endian, then the body.
// Returns 1 when every octet was handed to the file, else 0.
int AppendSettingsRecord(std::FILE* file, const uint8_t* body, uint16_t length);

enum RecordRead : int {
  RECORD_READ = 0,     // body and length filled
  RECORD_END = 1,      // nothing at the offset: the end of the file
  RECORD_DAMAGED = 2,  // one length octet only, L out of range, or the body cut short
};

// Reads the record at offset into body (room for kMaxRecordBody octets) and
// its L into *length. Reads nothing past the record.
int ReadSettingsRecord(std::FILE* file, uint32_t offset, uint8_t* body, uint16_t* length);

enum BackupFileOwner : int {
  BACKUP_NOT_OWNED = 0,       // no such serial number inside, or none readable
  BACKUP_OWNED_WHOLE = 1,     // the serial number inside, every record whole to the end
  BACKUP_OWNED_NOT_WHOLE = 2, // the serial number inside, a record after it damaged
};
// Whose the backup file `path` is by what it holds: the serial number of
// its identity record (class 1, instance 1, member 7), compared with
// `serialNumber`, and whether the file reads whole to its end.
int BackupFileOwnerOf(const char* path, uint32_t serialNumber);

// Takes one member out of a write-members request (01 0A class instance k,
// then k members each a member number and a typed value), in place: the rest
// of the request moves down over it and k drops by one. Returns the new
// length, or the length unchanged when the member is not there or the walk
// through the members runs past the request's end.
uint16_t RemoveMember(uint8_t member, uint8_t* request, uint16_t length);
