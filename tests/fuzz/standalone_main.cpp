// Runs one fuzz target once over every file of the given corpus directories
// (or over the given files), without libFuzzer: the corpus regression check
// of the test build.
//   corvane_fuzz_corpus TARGET CORPUS...
// Prints how many inputs ran; a crash aborts through the sanitizers like any
// other test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

struct FuzzTarget {
  std::string_view name;
  FuzzEntry entry;
};

// The renamed entry points and kFuzzTargets, written by the build.
#include "fuzz_targets.inc"

namespace {

bool run_file(FuzzEntry entry, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's length, so that reading past its end is
  // caught as it is under libFuzzer.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  entry(data.empty() ? nullptr : data.data(), data.size());
  return true;
}

// Runs `entry` over every file below the given corpus paths, then over an
// empty input as libFuzzer always tries one. Gives how many files ran, or
// nothing when a file cannot be read.
std::optional<std::size_t> run_corpus(FuzzEntry entry, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& arg : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (!run_file(entry, f)) return std::nullopt;
  }
  entry(nullptr, 0);
  return files.size();
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s TARGET CORPUS... | %s --all CORPUS_ROOT\ntargets:", program, program);
  for (const auto& t : kFuzzTargets)
    std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const std::string_view first = argv[1];
  if (first == "--all") {
    // Every target over CORPUS_ROOT/<target>, in one process.
    const std::filesystem::path root(argv[2]);
    for (const auto& t : kFuzzTargets) {
      std::printf("%.*s: ", static_cast<int>(t.name.size()), t.name.data());
      std::fflush(stdout);
      auto ran = run_corpus(t.entry, {root / t.name});
      if (!ran) return 1;
      std::printf("%zu inputs ran\n", *ran);
      if (*ran == 0) {
        std::fprintf(stderr, "no corpus inputs found for %.*s\n", static_cast<int>(t.name.size()),
                     t.name.data());
        return 1;
      }
    }
    return 0;
  }
  FuzzEntry entry = nullptr;
  for (const auto& t : kFuzzTargets) {
    if (t.name == first) entry = t.entry;
  }
  if (entry == nullptr) return usage(argv[0]);
  auto ran = run_corpus(entry, std::vector<std::filesystem::path>(argv + 2, argv + argc));
  if (!ran) return 1;
  if (*ran == 0) {
    std::fprintf(stderr, "no corpus inputs found\n");
    return 1;
  }
  std::printf("%zu inputs ran\n", *ran);
  return 0;
}
