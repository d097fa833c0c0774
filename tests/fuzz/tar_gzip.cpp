// An update package as the installer reads it: a gzip stream over the file
// and the ustar/GNU/PAX tar reader in package mode, every entry's data read
// to its end; and a bare tar stream in raw mode, as the bundle rules read
// it. The first byte picks which.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/tar_reader.hpp"

using namespace corvane;

namespace {

void read_all(updater::ByteStream& in, updater::TarReader::Mode mode) {
  updater::TarReader tar(in, mode);
  std::vector<char> buf(16 * 1024);
  for (int entries = 0; entries < 10000; ++entries) {
    auto next = tar.next();
    if (!next || !*next) return;
    while (true) {
      auto n = tar.read_data(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
}

// One file for the whole run, its content replaced by each input.
int package_fd() {
  static const int fd = [] {
    const int f = ::memfd_create("corvane-fuzz-package", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto body = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto in = updater::memory_stream(body);
    read_all(*in, updater::TarReader::Mode::Raw);
    return 0;
  }
  const int fd = package_fd();
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  auto gz = updater::gzip_stream(fd);
  read_all(*gz, updater::TarReader::Mode::Package);
  return 0;
}
