// The digest of a 100 MiB package file: sha256_file_hex beside the
// coreutils sha256sum program on the same file (page cache warm for both).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "updater/signed_package.hpp"

extern char** environ;

namespace {

// 100 * 1048576 = 104857600 bytes, a whole multiple of the 1 MiB block used to write the file.
constexpr std::size_t kFileSize = 100u << 20;

// One 100 MiB file of varied bytes for the whole run, removed at exit.
class PackageFile {
 public:
  PackageFile()
      : path_(std::filesystem::temp_directory_path() /
              ("corvane-bench-package-" + std::to_string(::getpid()))) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 0x9e3779b9u;
    // Runs 100 times. x carries over from block to block, so the blocks differ while only 1 MiB is
    // held in memory.
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) {
      for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~PackageFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The first call writes the file; both benchmarks call this before their loop, so creating it is
// never timed.
const std::filesystem::path& package_file() {
  static const PackageFile file;
  return file.path();
}

void BM_Sha256FileHex100MiB(benchmark::State& state) {
  const auto& path = package_file();
  for (auto _ : state) {
    // Opening and reading the file are timed along with the hashing, as they are for the command.
    auto hex = corvane::updater::sha256_file_hex(path);
    if (!hex) state.SkipWithError(hex.error().to_string().c_str());
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256FileHex100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumCommand100MiB(benchmark::State& state) {
  const std::string path = package_file().string();
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so the printed digest does not mix with the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
    // Released before rc is checked, so the failure path frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("sha256sum cannot be started");
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code is meaningful only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal also counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Wall-clock time here includes starting the process, a small fixed cost beside hashing 100 MiB.
BENCHMARK(BM_Sha256sumCommand100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
