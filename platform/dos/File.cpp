// Files and console output on open/write/close (through the system-call seam, Sys.h, which
// retries interrupted calls). The file handle is the descriptor itself, so handle 1 is
// standard output.
//
// Sharing modes become advisory flock() locks, taken before anything is truncated: an open
// that conflicts with another holder fails with ERROR_SHARING_VIOLATION and leaves that
// holder's content as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "Dos.h"
#include "Sys.h"

namespace {

APIRET FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    default:
      return ERROR_OPEN_FAILED;
  }
}

int AccessFlags(ULONG openMode) {
  switch (openMode & 0x7) {
    case OPEN_ACCESS_READONLY:
      return O_RDONLY;
    case OPEN_ACCESS_WRITEONLY:
      return O_WRONLY;
    case OPEN_ACCESS_READWRITE:
      return O_RDWR;
    default:
      return -1;
  }
}

// The flock() operation for a sharing mode; 0 = no lock.
int LockFor(ULONG openMode) {
  switch (openMode & 0x70) {
    case OPEN_SHARE_DENYREADWRITE:
      return LOCK_EX | LOCK_NB;
    case OPEN_SHARE_DENYWRITE:
    case OPEN_SHARE_DENYREAD:
      return LOCK_SH | LOCK_NB;
    default:
      return 0;
  }
}

}  // namespace

APIRET DosOpen(PSZ fileName, PHFILE phf, PULONG action, ULONG initialSize, ULONG /*attribute*/,
               ULONG openFlags, ULONG openMode, void* extendedAttributes) {
  if (fileName == nullptr || phf == nullptr || action == nullptr || extendedAttributes != nullptr)
    return ERROR_INVALID_PARAMETER;
  int access = AccessFlags(openMode);
  if (access < 0) return ERROR_INVALID_PARAMETER;
  const ULONG ifExists = openFlags & 0x0F;
  const ULONG ifNew = openFlags & 0xF0;
  int flags = access | ((openMode & OPEN_FLAGS_NOINHERIT) != 0 ? O_CLOEXEC : 0);

  // Either open what is there or create it exclusively; retry if another process wins a race.
  int fd = -1;
  ULONG taken = FILE_EXISTED;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = sys::Open(fileName, flags);
    if (fd >= 0) break;
    if (errno != ENOENT) return FromErrno(errno);
    if (ifNew != OPEN_ACTION_CREATE_IF_NEW) return ERROR_OPEN_FAILED;
    fd = sys::Open(fileName, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
      taken = FILE_CREATED;
    else if (errno != EEXIST)
      return FromErrno(errno);
  }
  if (fd < 0) return ERROR_OPEN_FAILED;
  if (taken == FILE_EXISTED && ifExists == OPEN_ACTION_FAIL_IF_EXISTS) {
    sys::Close(fd);
    return ERROR_OPEN_FAILED;
  }

  if (int lock = LockFor(openMode); lock != 0) {
    if (sys::Flock(fd, lock) != 0) {
      APIRET code = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : FromErrno(errno);
      sys::Close(fd);
      return code;
    }
  }
  if (taken == FILE_EXISTED && ifExists == OPEN_ACTION_REPLACE_IF_EXISTS) {
    if (sys::Ftruncate(fd, 0) != 0) {
      APIRET code = FromErrno(errno);
      sys::Close(fd);
      return code;
    }
    taken = FILE_TRUNCATED;
  }
  if (taken != FILE_EXISTED && initialSize != 0) (void)sys::Ftruncate(fd, initialSize);
  *phf = static_cast<HFILE>(fd);
  *action = taken;
  return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void* buffer, ULONG length, PULONG written) {
  if (written == nullptr || (buffer == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  ULONG done = 0;
  while (done < length) {
    ssize_t n = sys::Write(static_cast<int>(hf), bytes + done, length - done);
    if (n < 0) {
      *written = done;
      return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
    }
    if (n == 0) {
      // Nothing taken and no error: asking again would spin for ever.
      *written = done;
      return ERROR_WRITE_FAULT;
    }
    done += static_cast<ULONG>(n);
  }
  *written = done;
  return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
  if (sys::Close(static_cast<int>(hf)) != 0 && errno == EBADF) return ERROR_INVALID_HANDLE;
  return NO_ERROR;
}
