// Files that must outlive a killed process or a power cut: written under a
// name of their own, put on the disk, then renamed into place.
//
// Results: true on success; false on failure, the reason in LastError
// (serial.h).
//
// Thread safety: every call may run on any thread; a FILE* is used by one
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// True when something has the name: a file, a folder, a symbolic link
// (one that leads nowhere too), anything else; also when that cannot be told
// (a folder on the way cannot be searched). Nothing is followed or opened.
bool PathTaken(const char* path);

// Hands what the C library holds for `file` to the system and waits until
// the system has put it on the disk.
bool FileSync(std::FILE* file);

// Renames `from` to `to` in one step, in place of a file called `to`: a
// reader finds the one or the other, never neither, never half of one.
bool FileRename(const char* from, const char* to);

// Puts the folder that holds `path` (what comes before its last '/', else
// the current folder) on the disk, so that a rename in it outlives a power
// cut. Nothing to do on Windows: the rename there writes through.
bool SyncFolderOf(const char* path);

// The lock of a folder in which several programs write files: one program at
// a time chooses a name and writes its file there ("flashloader.lock" in
// the folder that holds `path`, created when missing; never a link). A
// killed program's lock goes with it. A lock file that another user made
// and this one may not write is opened to read: the lock needs no more.
struct FolderLock;
// Takes it, waiting up to timeoutMs for another holder; null when it was not
// taken (the wait ran out, or the lock file cannot be made).
FolderLock* FolderLockTake(const char* path, uint32_t timeoutMs);
// Lets it go; a null lock is ignored.
void FolderLockRelease(FolderLock* lock);

// A file being written claims its name while it is open: FileClaimed on
// that name then says so, in any program, and a killed program's claim goes
// with it. A writer whose file has claimed its name need not keep the
// folder's lock while it writes. False where an open file cannot claim its
// name (Windows, where an open file cannot be renamed either).
bool FileClaim(std::FILE* file);
// True when an open file has claimed `path`; false for anything else (no
// file, a file nobody holds: a killed program's leftover).
bool FileClaimed(const char* path);

// The whole path of `name` in the current folder (a file the program writes
// there and a later run, from any folder, must find again). False when the
// folder cannot be told or the path does not fit in `size` bytes.
bool PathInCurrentFolder(const char* name, char* out, size_t size);
// True when the folder that holds `path` (what comes before its last
// separator, else the current folder) exists and a file can be made in it:
// a file of a name of its own is made there and removed again, so that
// permissions, access lists and a file system mounted read-only all count.
bool FolderOfPathWritable(const char* path);

// Every file the program writes in a folder is opened by one of the three
// below: never through a symbolic link (a link planted under the name in a
// folder others write to would have the program write wherever it leads,
// with the program's rights), and only a regular file (a fifo, a device or
// a folder under the name is refused, without waiting on a fifo's reader).
// On a refusal LastError says why; FileOpenRefusal and FileErrorText tell it.

// A file made for this run alone: created under `path` only when nothing
// has that name (a file, a link planted there, anything), opened for
// writing. Null when the name is taken or the file cannot be made.
std::FILE* FileCreateNew(const char* path);
// An existing file opened to append to: null when there is no file of that
// name, or a link or anything but a regular file has it.
std::FILE* FileAppendExisting(const char* path);
// A file appended to, created when nothing has the name (a log that grows
// from run to run): null when a link or anything but a regular file has it.
std::FILE* FileAppendOrCreate(const char* path);
// A file this program wrote, opened to read back: null when a link or
// anything but a regular file has the name (a backup's settings are never
// taken from wherever a link planted under its name leads).
std::FILE* FileOpenRead(const char* path);

enum FileRefusal : int {
  FILE_NOT_REFUSED = 0,   // the failure, if any, was the system's (no room, no rights)
  FILE_NAME_TAKEN = 1,    // FileCreateNew: a regular file has the name
  FILE_LINK_THERE = 2,    // a symbolic link has the name (it was not followed), or a
                          // file with another name too (a hard link) is to be appended to
  FILE_NOT_A_FILE = 3,    // a folder, fifo, device or socket has the name
};
// What a LastError value after one of the opens above says of the name.
int FileOpenRefusal(int error);
// A few words for a message after one of the opens above: "it is a symbolic
// link, which is not followed", "it is not a regular file", or the system's
// text of the error.
const char* FileErrorText(int error);

// The current folder's absolute path into `out`; false when it does not fit
// or cannot be told.
bool CurrentFolder(char* out, size_t size);

}  // namespace platform
