// Stands in for the named-instance module of the GX integration services: the instance lock and the creation
// of a named instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace corvane::app::standins {

// An exclusive lock on "instance.lock" in a data directory, held while the
// object lives.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the directory when needed, opens "instance.lock" in it (mode 0666
// before the umask) and takes an exclusive lock without waiting. The error
// is "Cannot lock instance {path}: {system error}".
Result<InstanceLock, std::string> lock_instance_dir(const std::filesystem::path& data_dir);

// Checks the instance, takes the lock, requires a fresh data directory (or an
// "instance.json" with the same name and web port) and writes
// "instance.json". The error is the text to show.
Result<void, std::string> init_named_instance(const std::filesystem::path& data_dir, const std::string& name,
                                              std::uint16_t web_port, bool demo);

}  // namespace corvane::app::standins
