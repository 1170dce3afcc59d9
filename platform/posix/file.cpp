// Durable files on POSIX: fsync for the file, then for its folder's entry.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/posix/last_error.h"
#include "platform/serial.h"

namespace platform {

bool PathTaken(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0) return true;
  // Only a name that cannot be there is free; EACCES and the like are not.
  return errno != ENOENT && errno != ENOTDIR;
}

namespace {

// The error a refused name is reported with: ELOOP for a link, EISDIR for a
// folder, ENXIO for anything else that is not a regular file; `error` when
// the name holds a regular file or nothing.
int RefusalOf(const char* path, int error) {
  struct stat st;
  if (lstat(path, &st) != 0) return error;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  return error;
}

// O_NOFOLLOW refuses a link in the last place of the path; O_NONBLOCK lets
// the open of a fifo fail or return at once instead of waiting for a reader,
// and fstat then refuses whatever is not a regular file.
int OpenRegular(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    posix::SetLastError(RefusalOf(path, errno));
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    posix::SetLastError(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::FILE* OpenAsStream(const char* path, int flags, const char* mode) {
  const int fd = OpenRegular(path, flags);
  if (fd < 0) return nullptr;
  // A hard link planted under the name is another file's second name: what
  // is written would land in that file.
  struct stat st{};
  if ((flags & O_ACCMODE) != O_RDONLY && (fstat(fd, &st) != 0 || st.st_nlink > 1)) {
    posix::SetLastError(EMLINK);
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    posix::FailWithErrno();
    close(fd);
  }
  return file;
}

}  // namespace

std::FILE* FileCreateNew(const char* path) {
  return OpenAsStream(path, O_WRONLY | O_CREAT | O_EXCL, "wb");
}

std::FILE* FileAppendExisting(const char* path) {
  return OpenAsStream(path, O_WRONLY | O_APPEND, "ab");
}

std::FILE* FileAppendOrCreate(const char* path) {
  return OpenAsStream(path, O_WRONLY | O_APPEND | O_CREAT, "ab");
}

std::FILE* FileOpenRead(const char* path) { return OpenAsStream(path, O_RDONLY, "rb"); }

int FileOpenRefusal(int error) {
  switch (error) {
    case EEXIST: return FILE_NAME_TAKEN;
    case ELOOP:
    case EMLINK: return FILE_LINK_THERE;
    case EISDIR:
    case ENXIO: return FILE_NOT_A_FILE;
    default: return FILE_NOT_REFUSED;
  }
}

const char* FileErrorText(int error) {
  switch (FileOpenRefusal(error)) {
    case FILE_NAME_TAKEN: return "something else has its name";
    case FILE_LINK_THERE:
      return error == EMLINK ? "it is another file's hard link, which is not written through"
                             : "it is a symbolic link, which is not followed";
    case FILE_NOT_A_FILE: return "it is not a regular file";
    default: return strerror(error);
  }
}

bool FileSync(std::FILE* file) {
  if (std::fflush(file) != 0) return posix::FailWithErrno();
  if (fsync(fileno(file)) != 0) return posix::FailWithErrno();
  return true;
}

bool FileRename(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return posix::FailWithErrno();
  return true;
}

bool SyncFolderOf(const char* path) {
  char folder[PATH_MAX] = ".";
  if (const char* slash = std::strrchr(path, '/')) {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof folder) {
      posix::SetLastError(ENAMETOOLONG);
      return false;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posix::FailWithErrno();
  // EINVAL: a file system that keeps no folder to sync; its renames are as
  // durable as they will get.
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  if (!synced) posix::FailWithErrno();
  close(fd);
  return synced;
}

bool PathInCurrentFolder(const char* name, char* out, size_t size) {
  char folder[4096];
  if (!CurrentFolder(folder, sizeof folder)) return false;
  const size_t length = std::strlen(folder);
  const char* between = length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\') ? "" : "/";
  const int n = std::snprintf(out, size, "%s%s%s", folder, between, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

struct FolderLock {
  int fd;
};

FolderLock* FolderLockTake(const char* path, uint32_t timeoutMs) {
  std::string file = path != nullptr ? path : "";
  const size_t slash = file.rfind('/');
  file = (slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash)) +
         "/flashloader.lock";
  int fd = OpenRegular(file.c_str(), O_RDWR | O_CREAT);
  // A lock file another user made, in a folder both write to: the lock is
  // the file's, not its content's, and needs no write access.
  if (fd < 0 && (LastError() == EACCES || LastError() == EROFS))
    fd = OpenRegular(file.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  for (uint32_t waited = 0;; waited += 50) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return new FolderLock{fd};
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (waited >= timeoutMs) {
      errno = EWOULDBLOCK;
      break;
    }
    usleep(50000);
  }
  posix::SetLastError(errno);
  close(fd);
  return nullptr;
}

void FolderLockRelease(FolderLock* lock) {
  if (lock == nullptr) return;
  close(lock->fd);  // the lock goes with the descriptor
  delete lock;
}

bool FileClaim(std::FILE* file) {
  if (flock(fileno(file), LOCK_EX | LOCK_NB) == 0) return true;
  posix::SetLastError(errno);
  return false;
}

bool FileClaimed(const char* path) {
  // O_NONBLOCK: a fifo planted under the name does not hold the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

bool FolderOfPathWritable(const char* path) {
  char probe[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  const int folderLength = slash == nullptr ? 1 : static_cast<int>(slash - path) + 1;
  const int n = std::snprintf(probe, sizeof probe, "%.*s/.flashloader-XXXXXX", folderLength,
                              slash == nullptr ? "." : path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof probe) {
    posix::SetLastError(ENAMETOOLONG);
    return false;
  }
  const int fd = mkostemp(probe, O_CLOEXEC);
  if (fd < 0) return posix::FailWithErrno();
  close(fd);
  unlink(probe);
  return true;
}

bool CurrentFolder(char* out, size_t size) {
  if (getcwd(out, size) != nullptr) return true;
  if (size > 0) out[0] = '\0';
  return posix::FailWithErrno();
}

}  // namespace platform
