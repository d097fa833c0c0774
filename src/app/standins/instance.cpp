/*
 * Creates a named instance in a data directory under an exclusive file lock. The instance is
 * validated before the directory is touched; the lock is then held through the check of existing
 * contents and the write of instance.json, so two such set-ups cannot interleave. Closing the
 * descriptor releases the lock, so the lock object's lifetime bounds it.
 */
#include "app/standins/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/instance.hpp"
#include "core/error.hpp"

namespace corvane::app::standins {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock, std::string> lock_instance_dir(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "instance.lock";
  auto fail = [&](int err) {
    return fmt::format("Cannot lock instance {}: {}", path.string(),
                       io_error_text(std::error_code(err, std::generic_category())));
  };
  std::error_code ec;
  // An empty path means the working directory, which needs no creating.
  if (!data_dir.empty()) std::filesystem::create_directories(data_dir, ec);
  if (ec) return Err(fail(ec.value()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(fail(errno));
  // Takes ownership before the lock attempt, so a refusal also closes the descriptor on return.
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Err(fail(errno));
  return lock;
}

Result<void, std::string> init_named_instance(const std::filesystem::path& data_dir, const std::string& name,
                                              std::uint16_t web_port, bool demo) {
  config::Instance instance;
  instance.name = name;
  instance.web_port = web_port;
  instance.mqtt_id = "corvane-" + name;
  instance.demo = demo;
  if (auto valid = config::validate_instance(instance); !valid) return Err(valid.error().message());

  auto lock = lock_instance_dir(data_dir);
  if (!lock) return Err(std::move(lock).error());

  auto existing = config::read_instance_file(data_dir);
  if (!existing) return Err(existing.error().to_string());
  if (*existing) {
    const auto& have = **existing;
    // Repeating the call with the same name and port succeeds without rewriting the file, even
    // when demo differs.
    if (have.name != name || have.web_port != web_port) {
      return Err(std::string("Instance already exists with a different name or web port"));
    }
    return {};
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    // lock_instance_dir has just created this file, so it does not count as earlier content.
    if (entry.path().filename() != "instance.lock") {
      return Err(
          std::string("Named instances require a fresh data directory; existing installations must be "
                      "retained separately"));
    }
  }
  // A directory that cannot be opened gives an empty loop, so only this check tells it from a
  // fresh one.
  if (ec) return Err(io_error_text(ec));
  if (auto written = config::write_instance_file(data_dir / "instance.json", instance); !written) {
    return Err(written.error().to_string());
  }
  return {};
}

}  // namespace corvane::app::standins
