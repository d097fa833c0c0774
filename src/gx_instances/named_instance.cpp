/*
 * Creates the record of a named instance under an exclusive directory lock. init_named_instance
 * builds and validates a candidate, takes the lock, and then returns the matching stored record or
 * writes the new one. The lock guards the whole sequence of reading, checking and writing, so two
 * runs at once cannot both find the directory fresh.
 */
#include "gx_instances/named_instance.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/uuid.hpp"

namespace corvane::gx_instances {

AppResult<InstanceLock> lock_instance_dir(const std::filesystem::path& data_dir) {
  // An empty path means the current directory, which needs no creating.
  if (!data_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(data_dir, ec)) {
      if (auto made = core::create_private_dir(data_dir); !made) return Err(std::move(made).error());
    }
  }
  const auto path = data_dir / "instance.lock";
  // O_CLOEXEC matters for the lock as well: a flock belongs to the open file description, so a
  // program started with an inherited descriptor could keep it held.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(AppError::io(io_error_text(std::error_code(errno, std::generic_category()))));
  // The lock object owns the descriptor before flock is tried, so it is also closed when locking
  // fails.
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Err(AppError::io(fmt::format("Cannot lock instance {}: {}", data_dir.string(),
                                        io_error_text(std::error_code(errno, std::generic_category())))));
  }
  return lock;
}

std::string new_mqtt_id(std::string_view name) {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator as the fallback; either is fit for a v4 UUID.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string uuid = uuid_v4_text(bytes);
  // Removing the 4 hyphens shortens the 36-character UUID to 32 hexadecimal digits.
  std::erase(uuid, '-');
  return fmt::format("corvane-{}-{}", name, uuid);
}

AppResult<config::Instance> init_named_instance(const std::filesystem::path& data_dir,
                                                const std::string& name, std::uint16_t web_port, bool demo) {
  config::Instance candidate;
  candidate.schema_version = 1;
  candidate.name = name;
  candidate.web_port = web_port;
  candidate.mqtt_id = new_mqtt_id(name);
  candidate.demo = demo;
  // Validation comes before the lock, because taking the lock may create the directory; an invalid
  // candidate leaves the disk untouched.
  if (auto valid = config::validate_instance(candidate); !valid) return Err(std::move(valid).error());

  auto lock = lock_instance_dir(data_dir);
  if (!lock) return Err(std::move(lock).error());

  auto existing = config::read_instance_file(data_dir);
  if (!existing) return Err(std::move(existing).error());
  if (*existing) {
    // Only the name and web port are compared. A repeated call gets the stored record with its
    // original mqtt_id and demo flag, and the candidate's new id is dropped.
    if ((*existing)->name != name || (*existing)->web_port != web_port) {
      return Err(AppError::config("Instance already exists with a different name or web port"));
    }
    return std::move(**existing);
  }
  for (const char* used : {"config.yaml", "state.json"}) {
    std::error_code ec;
    if (std::filesystem::exists(data_dir / used, ec)) {
      return Err(
          AppError::config("Named instances require a fresh data directory; existing installations must be "
                           "retained separately"));
    }
  }
  if (auto written = config::write_instance_file(data_dir / "instance.json", candidate); !written) {
    return Err(std::move(written).error());
  }
  return candidate;
}

}  // namespace corvane::gx_instances
