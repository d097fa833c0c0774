/*
 * Reads a whole file into a string with plain POSIX calls, returning the first failure as an error
 * built from errno.
 */
#include "persistence/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::persistence {

AppResult<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_os_error());
  std::string out;
  char buf[8192];
  for (;;) {
    // A directory opens read-only without error, so its failure appears here.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before close, which may overwrite errno.
      AppError e = last_os_error();
      ::close(fd);
      return Err(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvane::persistence
