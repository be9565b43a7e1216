// OpenMissingStandardHandles (StandardHandles.h).
#include "StandardHandles.h"

#include <fcntl.h>

#include <cerrno>

#include "Sys.h"

bool OpenMissingStandardHandles() {
  bool all = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (sys::Fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the descriptors below it are open by now.
    const int opened = sys::Open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) sys::Close(opened);
      all = false;
    }
  }
  return all;
}
