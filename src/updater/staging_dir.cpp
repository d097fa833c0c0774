#include "updater/staging_dir.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace corvane::updater {

namespace {

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kMaxAttempts = 65536;

}  // namespace

std::string random_name_suffix() {
  std::string out;
  while (out.size() < 6) {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (b < 248 && out.size() < 6) out.push_back(kAlphanumeric[b % 62]);
    }
  }
  return out;
}

AppResult<StagingDir> StagingDir::create(const std::filesystem::path& parent, std::string_view prefix,
                                         unsigned mode) {
  std::filesystem::path base = parent;
  if (base.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Err(io_error_to_app_error(ec));
    base = cwd / base;
  }
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto candidate = base / (std::string(prefix) + random_name_suffix());
    if (::mkdir(candidate.c_str(), mode) == 0) return StagingDir(std::move(candidate));
    if (errno != EEXIST) return Err(last_os_error());
  }
  return Err(AppError::io("too many temporary files exist"));
}

StagingDir::StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)), keep_(o.keep_) {
  o.path_.clear();
}

StagingDir& StagingDir::operator=(StagingDir&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    keep_ = o.keep_;
    o.path_.clear();
  }
  return *this;
}

StagingDir::~StagingDir() {
  release();
}

void StagingDir::release() noexcept {
  if (!path_.empty() && !keep_) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}

}  // namespace corvane::updater
