#include "main/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::app {

namespace {

// Blocks from this size on are mapped on their own and go back to the
// system when freed.
constexpr int kOwnMappingFrom = 128 * 1024;

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Large buffers (a window of a log file, an answer of a few MiB, an
  // archive) go back to the system as soon as they are freed. Left to
  // itself, the allocator raises the size from which it maps a block on its
  // own to the largest block freed so far, and keeps later ones of that
  // size in the arena of whichever thread made them: after a burst of
  // large answers made on the blocking pool's threads, their arenas held
  // on to tens of MiB each. A size set here stays as it is.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
}

}  // namespace corvane::app
