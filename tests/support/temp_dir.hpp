// A private temporary directory for one test, removed with everything in it
// when the object goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // Writes `content` to `rel` (creating parent directories); returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;
  // Reads a whole file; empty when it cannot be read.
  static std::string read(const std::filesystem::path& p);

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
