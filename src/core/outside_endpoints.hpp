// The addresses and keys of the outside world the service talks to: the
// release feed and repositories, the release-signing key, the product
// metrics endpoint, the VRM portal. The process entry takes the production
// record; tools/corvane_service_harness sets its own from its command line
// so that black-box tests reach local simulators. Nothing here is read from
// the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::core {

struct OutsideEndpoints {
  // PEM text of the release-signing public key (PKCS#1).
  std::string release_signing_key_pem;
  // Base address of the maker's public release feed, without a final "/";
  // empty when the build names none.
  std::string release_feed_base;
  // GitHub's web host (repository addresses) and REST API base.
  std::string github_web_host;
  std::string github_api_base;
  // The repository path the updater once used by default; empty so that it
  // never matches.
  std::string legacy_default_repository;
  // A CA file trusted in addition to the system store by the release
  // downloads, the product-metrics upload and the VRM client (tests only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Full address the daily product-metrics report is posted to.
  std::string product_metrics_endpoint;
  // The VRM portal API base.
  std::string vrm_api_base;
  // How long a release package download may go without a byte before it
  // is given up (shorter in tests).
  std::chrono::seconds release_download_stall{60};
  // The least of it that must arrive in each stretch of twice that time.
  std::uint64_t release_download_min_bytes = 128 * 1024;

  // The values this build ships with.
  static OutsideEndpoints production();
};

}  // namespace corvane::core
