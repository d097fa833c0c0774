// The second half of a release apply: the package built for this platform is
// chosen from the release's assets, the checksum list is proven with its
// signature before the package is fetched, the package is streamed into a
// staging file beside the program and checked against the list, installed
// (a signed tar package or a bare binary) and the restart thread started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

struct Installation;

// Caps of the downloads of one apply, beyond which it fails with
// kDownloadTooLarge (the limits of an uploaded bundle).
inline constexpr std::size_t kMaxChecksumListBytes = 65'536;
inline constexpr std::size_t kMaxSignatureBytes = 1'024;
inline constexpr std::size_t kMaxPackageBytes = 104'857'600;
inline constexpr std::string_view kDownloadTooLarge = "Download exceeds size limit";

// The package download under way, as the update status shows it: the bytes
// received, the size the source announced, how long nothing has arrived and
// after how long of that the download ends.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds stall_limit{0};
  // The least that must arrive within each floor_window.
  std::uint64_t min_bytes = 0;
  std::chrono::milliseconds floor_window{0};
};
// None while no package is being downloaded.
std::optional<DownloadProgress> download_progress();

// The target triple this program is built for (fixed by the build).
std::string_view build_target();

// One token of a platform's asset names with its weight (1000 minus index).
struct PlatformToken {
  std::string_view token;
  int weight = 0;
};

// A build target's tokens: full target name, architecture names, then the
// operating-system token "linux"; and the architecture name of the fallback
// rule. Unknown targets have none.
struct PlatformTokens {
  std::span<const PlatformToken> tokens;
  std::string_view architecture;
};
PlatformTokens platform_asset_tokens(std::string_view target);
inline PlatformTokens platform_asset_tokens() {
  return platform_asset_tokens(build_target());
}

// The score of an asset name (any case) for a platform; 0 when it is no
// package of that platform.
int score_package_asset(std::string_view name, const PlatformTokens& platform);

// The three assets an apply needs, by their index in the asset list.
struct ReleaseAssets {
  std::size_t package = 0;
  std::string package_name;  // as listed
  std::string package_url;
  std::string checksums_url;
  std::string signature_url;
};

// Steps 1 to 3 of the download, in order, the first failure winning: the
// best-scoring package, the first "sha256" asset not ending ".sig", and
// "SHA256SUMS.sig" in any case.
AppResult<ReleaseAssets> select_release_assets(const nlohmann::json& assets, const PlatformTokens& platform);

// The first asset object named "SHA256SUMS.sig" (ASCII case ignored).
const nlohmann::json* find_signature_asset(const nlohmann::json& assets);

// The expected digest (lower case) for `name` in a checksum list: lines
// trimmed, empty and "#" lines skipped, fields split at white space, the last
// field without leading "*" compared with `name` ignoring ASCII case; the
// first match wins. None when no line matches.
std::optional<std::string> find_checksum_entry(std::string_view sums, std::string_view name);

// Whether the file starts with the gzip signature 1F 8B.
bool is_gzip_file(const std::filesystem::path& path);

// A release download is written to "package" in a directory of its own,
// created with mode 0700 under kDownloadStagingPrefix and six random
// characters, and removed with it when the download ends, however it ends.
// Where that directory is made: beside the running executable, else in the
// temporary directory. Beside the executable, the staging directories that
// a killed process left are removed when the next download starts.
std::filesystem::path download_staging_parent(const Installation& installation);

// Asked once a release's package is downloaded, before it is checked and
// installed: whether the one it is installed for still may (for a web
// request, the sign-in that asked for it, which may have ended while the
// download took its time). No: nothing is installed, and the apply fails
// with kInstallWithdrawn.
using InstallDecision = std::function<boost::asio::awaitable<bool>()>;
inline constexpr std::string_view kInstallWithdrawn = "The update was not installed: it was withdrawn";

// Chooses, downloads, verifies and installs the release's package, then
// starts the restart thread. `client` is the apply's client; `tag` the
// release being installed; `go_on` (when set) asked before the install.
boost::asio::awaitable<AppResult<void>> download_and_install_release(nlohmann::json assets,
                                                                     const GitUpdater& updater,
                                                                     net::Client& client, std::string tag,
                                                                     const InstallDecision& go_on = {});

}  // namespace corvane::updater
