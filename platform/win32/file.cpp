// Durable files on Windows: FlushFileBuffers for the file; the rename
// writes through, so a folder needs nothing more.
#include <windows.h>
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
