// Named instances: a further copy of the service on the same GX, with a data
// directory of its own marked by "instance.json". The record itself (its
// reader, writer and checks) lives in config/instance.hpp; this is the
// directory lock and the one-shot creation behind `--init-instance`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/instance.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvane::gx_instances {

// An exclusive advisory lock on "instance.lock" in a data directory, held
// while the object lives.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Creates the data directory privately when needed, opens "instance.lock"
// in it (created with mode 0666 before the umask, never truncated) and
// takes an exclusive lock without waiting. A lock file that cannot be opened
// is AppError::Io with the system's text; a lock held elsewhere is
// AppError::Io "Cannot lock instance {data_dir}: {system error}".
AppResult<InstanceLock> lock_instance_dir(const std::filesystem::path& data_dir);

// "corvane-{name}-{32 lower-case hex digits of a new random UUID}".
std::string new_mqtt_id(std::string_view name);

// The body of `--init-instance`: checks the candidate record, takes the
// directory lock, and then either confirms a record with the same name and
// port (returned as stored), refuses one with another name or port, refuses
// a used directory (one holding "config.yaml" or "state.json"), or writes
// the candidate. The lock is released before returning.
AppResult<config::Instance> init_named_instance(const std::filesystem::path& data_dir,
                                                const std::string& name, std::uint16_t web_port, bool demo);

}  // namespace corvane::gx_instances
