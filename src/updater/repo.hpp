// Update sources: which kind of release source a configured repository
// address names, the updater value every update operation is built around,
// and the pieces of a repository address the two repository APIs need.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/outside_endpoints.hpp"
#include "logging/structured.hpp"
#include "ports/clock.hpp"
#include "updater/installation.hpp"

namespace corvane::updater {

// The outside addresses the updater reaches, set once at process entry.
struct ReleaseSources {
  // The maker's public release feed: an https URL without a trailing "/".
  std::string feed_base_url;
  // GitHub's web host (repository addresses) and its REST API base address.
  std::string github_web_host = "github.com";
  std::string github_api_base = "https://api.github.com";
  // The former default repository ("/owner/name"), read as the public feed;
  // none: nothing matches.
  std::optional<std::string> legacy_repository_path;
  // A further PEM file of trusted CA certificates beside the system store.
  std::optional<std::filesystem::path> extra_ca_file;
  // The release-signing public key (PKCS#1 PEM) the checksum lists must be
  // signed with.
  std::string signing_key_pem;
  // A package download ends when no byte of it arrives for this long, or
  // when less than package_min_bytes arrive in a window twice as long (the
  // windows counted one after another from its start): a trickle ends too.
  // Twice, so that a download that stops ends on its stall, not on the
  // window it stopped in.
  std::chrono::milliseconds package_stall{60'000};
  std::uint64_t package_min_bytes = 128 * 1024;
  std::chrono::milliseconds package_floor_window() const { return 2 * package_stall; }

  // The host of `github_api_base`: the text after "https://" up to the next "/".
  std::string github_api_host() const;
};

// The updater's part of the process's outside addresses: an empty former
// default repository matches nothing.
ReleaseSources release_sources(const core::OutsideEndpoints& outside);

struct CheckRecord;

// What the update operations need besides the configuration.
struct UpdaterEnv {
  ReleaseSources sources;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<const ports::Clock> clock;
  // Where the running program lives and how it restarts after an update.
  Installation installation;
  // The last check, which the status tells until the next one (none: no
  // check is remembered).
  std::shared_ptr<CheckRecord> checks;
};

enum class UpdateSourceKind { PublicFeed, GitHub, GitLab };

struct RepositoryUrlParts {
  std::string host;          // as written (may hold a port or user information)
  std::string project_path;  // no "/" at either end, no trailing ".git"
};

// The configured repository text, trimmed; the feed when it is empty or the
// former default repository. Never empty.
std::string effective_repository_url(const ReleaseSources& sources, std::string_view configured);
bool is_legacy_default_repository(const ReleaseSources& sources, std::string_view text);
UpdateSourceKind update_source_kind(const ReleaseSources& sources, std::string_view text);
std::optional<RepositoryUrlParts> parse_repository_url(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_repository_owner_name(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_path_segment(std::string_view text);

// The value one update operation works with; built afresh per operation.
// The access token is never shown: not in logs, answers or error texts.
class GitUpdater {
 public:
  // The source address (the feed's when it names the former default
  // repository) and the token, trimmed, kept only for a repository source.
  GitUpdater(std::shared_ptr<const UpdaterEnv> env, std::string source,
             std::optional<std::string> access_token);

  const std::string& source() const { return source_; }
  const std::optional<std::string>& access_token() const { return token_; }
  const logging::LogContext& log_context() const { return log_; }
  UpdateSourceKind kind() const { return update_source_kind(env_->sources, source_); }
  const UpdaterEnv& env() const { return *env_; }
  const ReleaseSources& sources() const { return env_->sources; }

 private:
  std::shared_ptr<const UpdaterEnv> env_;
  std::string source_;
  logging::LogContext log_;
  std::optional<std::string> token_;
};

}  // namespace corvane::updater
