// Durable files on Windows: FlushFileBuffers for the file; the rename
// writes through, so a folder needs nothing more.
#include <windows.h>
#include <direct.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/win32/last_error.h"

namespace platform {

bool PathTaken(const char* path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

namespace {

// CREATE_NEW fails on any name that is there, a link included;
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
std::FILE* OpenAsStream(const char* path, DWORD disposition, DWORD access, const char* mode) {
  HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    win32::FailWithSystemError();
    return nullptr;
  }
  if (GetFileAttributesA(path) & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(handle);
    win32::SetLastFailure(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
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
  for (uint32_t waited = 0;; waited += 50) {
    HANDLE h = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return new FolderLock{h};
    const DWORD error = GetLastError();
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
