// Bytes read by position: a view of bytes in memory, or a spool file that a
// request body is written to as it arrives and read back from afterwards,
// so that a large body never has to be held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `len` bytes at `offset` into `buf`; fewer only at the end.
  // Errors are the system's texts.
  virtual Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len) const = 0;
  // The whole content as one view when it is held in memory.
  virtual std::optional<std::string_view> in_memory() const { return std::nullopt; }
};

// Bytes in memory (not owned).
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len) const override;
  std::optional<std::string_view> in_memory() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

// A file without a name in a directory, readable and writable only by this
// process while it is open: nothing of it stays on disk once it is closed,
// however the process ends (where the file system cannot create unnamed
// files, the file gets a random hidden name that is removed right after it
// is opened). Writes append; reads go by position. Calls block.
class SpoolFile final : public ByteSource {
 public:
  // Failures are AppError::Io with the system's text.
  static AppResult<SpoolFile> create(const std::filesystem::path& dir);

  SpoolFile(SpoolFile&& o) noexcept;
  SpoolFile& operator=(SpoolFile&& o) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() override;

  AppResult<void> append(std::string_view bytes);

  std::uint64_t size() const override { return size_; }
  Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len) const override;

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace corvane
