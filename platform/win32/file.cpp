// Durable files on Windows: FlushFileBuffers for the file; the rename
// writes through, so a folder needs nothing more.
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/serial.h"
#include "platform/win32/last_error.h"

namespace platform {

bool PathTaken(const char* path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

namespace {

// What has `path` when an open of it failed: a link, a folder, or nothing
// to refuse (then `error` stands).
DWORD RefusalOf(const char* path, DWORD error) {
  const DWORD attributes = GetFileAttributesA(path);  // of a link itself, not its target
  if (attributes == INVALID_FILE_ATTRIBUTES) return error;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_BAD_FILE_TYPE;
  return error;
}

}  // namespace

namespace win32 {

// CREATE_NEW fails on any name that is there, a link included;
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused by
// what the handle says of what it opened.
HANDLE OpenRegularFile(const char* path, DWORD access, DWORD disposition, DWORD share,
                       bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  HANDLE handle = CreateFileA(path, access, share, &attributes, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastFailure(RefusalOf(path, GetLastError()));
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD refused = 0;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
    refused = ERROR_BAD_FILE_TYPE;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    refused = ERROR_CANT_ACCESS_FILE;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    refused = ERROR_BAD_FILE_TYPE;
  if (refused != 0) {
    CloseHandle(handle);
    SetLastFailure(refused);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace win32

namespace {

std::FILE* OpenAsStream(const char* path, DWORD disposition, DWORD access, const char* mode) {
  HANDLE handle = win32::OpenRegularFile(
      path, access, disposition, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // A hard link planted under the name is another file's second name: what
  // is written would land in that file.
  BY_HANDLE_FILE_INFORMATION info;
  if (access != GENERIC_READ &&
      (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks > 1)) {
    CloseHandle(handle);
    win32::SetLastFailure(ERROR_TOO_MANY_LINKS);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 access == GENERIC_READ ? _O_RDONLY : 0);
  if (fd < 0) {
    CloseHandle(handle);
    win32::SetLastFailure(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) {
    _close(fd);
    win32::SetLastFailure(ERROR_TOO_MANY_OPEN_FILES);
  }
  return file;
}

}  // namespace

std::FILE* FileCreateNew(const char* path) {
  return OpenAsStream(path, CREATE_NEW, GENERIC_WRITE, "wb");
}

std::FILE* FileAppendExisting(const char* path) {
  return OpenAsStream(path, OPEN_EXISTING, FILE_APPEND_DATA, "ab");
}

std::FILE* FileAppendOrCreate(const char* path) {
  return OpenAsStream(path, OPEN_ALWAYS, FILE_APPEND_DATA, "ab");
}

std::FILE* FileOpenRead(const char* path) {
  return OpenAsStream(path, OPEN_EXISTING, GENERIC_READ, "rb");
}

int FileOpenRefusal(int error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FILE_NAME_TAKEN;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_TOO_MANY_LINKS: return FILE_LINK_THERE;
    case ERROR_BAD_FILE_TYPE: return FILE_NOT_A_FILE;
    default: return FILE_NOT_REFUSED;
  }
}

const char* FileErrorText(int error) {
  switch (FileOpenRefusal(error)) {
    case FILE_NAME_TAKEN: return "something else has its name";
    case FILE_LINK_THERE:
      return static_cast<DWORD>(error) == ERROR_TOO_MANY_LINKS
                 ? "it is another file's hard link, which is not written through"
                 : "it is a symbolic link, which is not followed";
    case FILE_NOT_A_FILE: return "it is not a regular file";
    default: break;
  }
  switch (static_cast<DWORD>(error)) {
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    case ERROR_PATH_NOT_FOUND: return "no such folder";
    case ERROR_DISK_FULL: return "the disk is full";
    default: return "the system refused it";
  }
}

bool FileSync(std::FILE* file) {
  if (std::fflush(file) != 0) {
    win32::SetLastFailure(ERROR_WRITE_FAULT);
    return false;
  }
  const intptr_t handle = _get_osfhandle(_fileno(file));
  if (handle == -1) {
    win32::SetLastFailure(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return win32::FailWithSystemError();
  return true;
}

bool FileRename(const char* from, const char* to) {
  if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return win32::FailWithSystemError();
  return true;
}

bool SyncFolderOf(const char*) { return true; }

bool PathInCurrentFolder(const char* name, char* out, size_t size) {
  char folder[4096];
  if (!CurrentFolder(folder, sizeof folder)) return false;
  const size_t length = std::strlen(folder);
  const char* between = length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\') ? "" : "\\";
  const int n = std::snprintf(out, size, "%s%s%s", folder, between, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

struct FolderLock {
  HANDLE handle;
};

FolderLock* FolderLockTake(const char* path, uint32_t timeoutMs) {
  char file[4096];
  const char* slash = path != nullptr ? std::strrchr(path, '\\') : nullptr;
  const char* other = path != nullptr ? std::strrchr(path, '/') : nullptr;
  if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
  const int n = slash == nullptr
                    ? std::snprintf(file, sizeof file, "flashloader.lock")
                    : std::snprintf(file, sizeof file, "%.*s\\flashloader.lock",
                                    static_cast<int>(slash - path), path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof file) return nullptr;
  // Opened without sharing: a second holder's open fails until the first
  // closes it, or ends.
  // A lock file another user made, that this one may not write, is opened
  // to read: without sharing that excludes as well.
  for (uint32_t waited = 0;; waited += 50) {
    HANDLE h = win32::OpenRegularFile(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, false);
    if (h == INVALID_HANDLE_VALUE && LastError() == ERROR_ACCESS_DENIED)
      h = win32::OpenRegularFile(file, GENERIC_READ, OPEN_EXISTING, 0, false);
    if (h != INVALID_HANDLE_VALUE) return new FolderLock{h};
    const DWORD error = static_cast<DWORD>(LastError());
    if (error != ERROR_SHARING_VIOLATION || waited >= timeoutMs) {
      win32::SetLastFailure(error);
      return nullptr;
    }
    Sleep(50);
  }
}

void FolderLockRelease(FolderLock* lock) {
  if (lock == nullptr) return;
  CloseHandle(lock->handle);
  delete lock;
}

// An open file cannot be renamed here: its writer keeps the folder's lock
// until the file has its name.
bool FileClaim(std::FILE*) {
  win32::SetLastFailure(ERROR_NOT_SUPPORTED);
  return false;
}

bool FileClaimed(const char*) { return false; }

bool FolderOfPathWritable(const char* path) {
  char folder[MAX_PATH] = ".";
  const char* slash = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') slash = p;
  if (slash != nullptr) {
    // "C:\report.json" and "\report.json" keep the separator: the root itself.
    size_t length = static_cast<size_t>(slash - path);
    if (length == 0 || path[length - 1] == ':') ++length;
    if (length >= sizeof folder) {
      win32::SetLastFailure(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  char probe[MAX_PATH];
  if (GetTempFileNameA(folder, "fl", 0, probe) == 0) return win32::FailWithSystemError();
  DeleteFileA(probe);
  return true;
}

bool CurrentFolder(char* out, size_t size) {
  const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), out);
  if (n > 0 && n < size) return true;
  if (size > 0) out[0] = '\0';
  if (n == 0) return win32::FailWithSystemError();
  win32::SetLastFailure(ERROR_INSUFFICIENT_BUFFER);
  return false;
}

}  // namespace platform
