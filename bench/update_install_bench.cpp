// Installing a 50 MiB release package (install_update_package: extraction
// into staging, the web-interface, watchdog and binary swaps with backups)
// beside `tar xzf` of the same package into an empty directory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "updater/install.hpp"
#include "updater_install/tar_builder.hpp"

// POSIX leaves this declaration to the program; it hands our environment on to the spawned tar.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// 50 * 1048576 = 52428800 bytes, before compression.
constexpr std::size_t kProgramSize = 50u << 20;

// The package for the whole run: a 50 MiB program of varied bytes (it does
// not compress), a small web interface and a watchdog; removed at exit.
class Package {
 public:
  Package() : dir_(fs::temp_directory_path() / ("corvane-bench-install-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::string program(kProgramSize, '\0');
    // A xorshift generator with a fixed seed gives the same bytes in every run. The seed must not
    // be zero, since zero would only ever produce zero.
    std::uint32_t x = 0x2545f491u;
    for (auto& c : program) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::string gz = corvane::updater::testing::TarBuilder()
                               .file("corvane", program)
                               .dir("webui")
                               .file("webui/index.html", "<!doctype html><title>corvane</title>\n")
                               .file("update-watchdog.sh", "#!/bin/sh\n# update-pending.json\nexit 0\n")
                               .gz();
    // The temporary stream is closed at the end of this statement, so the archive is completely
    // written before a benchmark opens it.
    std::ofstream(path(), std::ios::binary).write(gz.data(), static_cast<std::streamsize>(gz.size()));
    size_ = gz.size();
  }
  ~Package() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / "corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz"; }
  // A fresh installation directory holding an old program.
  fs::path fresh_root(const std::string& name) const {
    const auto root = dir_ / name;
    std::error_code ec;
    // Clears what the previous iteration installed, so each one starts from the same tree: an old
    // program and an empty webui.
    fs::remove_all(root, ec);
    fs::create_directories(root / "webui");
    std::ofstream(root / "corvane") << "old";
    return root;
  }
  std::size_t size() const { return size_; }

 private:
  fs::path dir_;
  std::size_t size_ = 0;
};

// Built on the first call and then shared, so a run that selects neither benchmark does not pay
// for making the package.
const Package& package() {
  static const Package p;
  return p;
}

void BM_InstallPackage50MiB(benchmark::State& state) {
  const auto& p = package();
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = p.fresh_root("install");
    corvane::updater::VerifiedPackage pkg;
    pkg.package_name = p.path().filename().string();
    // Opened anew in each iteration, so the descriptor starts at offset 0; this and the fresh root
    // stay outside the timing.
    pkg.file = corvane::UniqueFd(::open(p.path().c_str(), O_RDONLY | O_CLOEXEC));
    state.ResumeTiming();
    auto r = corvane::updater::install_update_package(pkg, {root, root / "corvane"});
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  // Counts compressed archive bytes, as the tar benchmark does, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_InstallPackage50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarXzfPackage50MiB(benchmark::State& state) {
  const auto& p = package();
  // argv holds bare pointers into this string and root, so both must live until the spawn; the
  // casts only satisfy the char* signature.
  const std::string archive = p.path().string();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = p.fresh_root("tar").string();
    state.ResumeTiming();
    char* argv[] = {const_cast<char*>("tar"),           const_cast<char*>("xzf"),
                    const_cast<char*>(archive.c_str()), const_cast<char*>("-C"),
                    const_cast<char*>(root.c_str()),    nullptr};
    pid_t pid = -1;
    // posix_spawnp returns an error number directly, not through errno. On failure there is no
    // child to wait for, hence the break.
    if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("tar cannot be started");
      break;
    }
    int status = 0;
    // Retries when a signal interrupts the wait; otherwise status would be examined before tar has
    // ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
// tar works in a child process, so only wall-clock time captures its cost.
BENCHMARK(BM_TarXzfPackage50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
