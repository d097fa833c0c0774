/*
 * Downloads a release from its asset list and installs it. download_and_install_release picks the
 * package, checksum list and signature for this platform, proves the list, and then has the
 * package streamed into a private staging directory, hashed against the list and installed.
 * Network reads are awaited, while disk work and signature checks go to the blocking pool. The
 * progress of the package body sits in one process-wide record under a mutex, which
 * download_progress copies for callers. The order matters: the package is judged by the list, so
 * the list must be proven first.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "core/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/installation.hpp"
#include "updater/release_signature.hpp"
#include "updater/signed_package.hpp"
#include "updater/staging_dir.hpp"
#include "updater/token_http.hpp"
#include "updater/versions.hpp"

#ifndef CORVANE_BUILD_TARGET
#error "CORVANE_BUILD_TARGET names the target triple of this build"
#endif

namespace corvane::updater {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The first token of each table is the full target triple, by which platform_asset_tokens finds
// the table. score_package_asset adds up the weights of the tokens a name contains, so the more
// exactly a name spells the platform, the higher it scores.
constexpr std::array<PlatformToken, 4> kX86_64 = {{
    {"x86_64-unknown-linux-gnu", 1000},
    {"x86_64", 999},
    {"amd64", 998},
    {"linux", 997},
}};
constexpr std::array<PlatformToken, 4> kAarch64 = {{
    {"aarch64-unknown-linux-gnu", 1000},
    {"aarch64", 999},
    {"arm64", 998},
    {"linux", 997},
}};
constexpr std::array<PlatformToken, 4> kArmv7 = {{
    {"armv7-unknown-linux-gnueabihf", 1000},
    {"armv7", 999},
    {"armhf", 998},
    {"linux", 997},
}};
// ARMv6 hard-float: a plain "arm" would also match the ARMv7 packages, which
// do not run here, so the architecture name is "armv6".
constexpr std::array<PlatformToken, 3> kArm = {{
    {"arm-unknown-linux-gnueabihf", 1000},
    {"armv6", 999},
    {"linux", 998},
}};
// Adds to a score, but does not by itself make a name fit the platform, since it says nothing of
// the architecture.
constexpr std::string_view kOsToken = "linux";

bool name_has(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The result points into the JSON document and is valid only while that document lives unchanged.
// Null stands for a missing key, a value that is not a string, or an element that is not an
// object.
const std::string* asset_text(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Also reports the length of the character at i, so that the caller steps over whole UTF-8
// characters and does not test their inner bytes.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const Utf8Char c = utf8_decode_at(s, i);
  len = c.length;
  return core::is_unicode_space(c.code_point);
}

// The fields of a line split at runs of white space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open. In "9f3c  corvane.bin" the field opened at 0 closes at the
  // space at 4, the second space changes nothing, and the next field opens at 6 and is closed
  // after the loop.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t len = 1;
    if (is_space_at(line, i, len)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

AppError download_failed(int status) {
  return AppError::update(fmt::format("Download failed: {}", status_with_reason(status)))
      .with_failure("http_status", {{"status", static_cast<std::uint64_t>(status)}});
}

AppError too_large(std::size_t cap) {
  return AppError::update(std::string(kDownloadTooLarge)).with_failure("too_large", {{"limit_bytes", cap}});
}

// A release that lacks what an installation needs (an asset, its address,
// the package's checksum line).
AppError incomplete_release(std::string text) {
  return AppError::update(std::move(text)).with_failure("incomplete_release");
}

// The package body broke off: which of its limits ended it, where one did.
AppError package_read_failed(const net::HttpError& e, const ReleaseSources& sources) {
  auto error = AppError::network(e.text());
  // The cast drops fractions: a limit of 1,500 ms is reported as 1 second.
  const auto seconds = [](std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  // Stall and Rate carry the limits that were in force, so a message can name them; other read
  // errors stay plain network errors.
  if (e.limit() == net::HttpError::Limit::Stall) {
    return std::move(error).with_failure("stalled", {{"limit_seconds", seconds(sources.package_stall)}});
  }
  if (e.limit() == net::HttpError::Limit::Rate) {
    return std::move(error).with_failure("too_slow",
                                         {{"limit_bytes", sources.package_min_bytes},
                                          {"window_seconds", seconds(sources.package_floor_window())}});
  }
  return error;
}

// GET of a small release file (the checksum list, its signature), read whole
// against its cap.
asio::awaitable<AppResult<std::string>> fetch_small(net::Client& client, const std::string& url,
                                                    const GitUpdater& updater, std::size_t cap) {
  auto r = co_await http_get_with_token(client, url, updater, false);
  if (!r) co_return Err(std::move(r).error());
  // The status is copied out before the response is dropped, and an error body is never read.
  if (r->status() < 200 || r->status() > 299) {
    const int status = r->status();
    r->drop();
    co_return Err(download_failed(status));
  }
  std::string too_large(kDownloadTooLarge);
  co_return co_await read_body_capped(*r, cap, std::move(too_large));
}

// write may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty. An interrupted call is repeated with the same bytes.
AppResult<void> write_chunk(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Writes and empties `pending` on the blocking pool.
asio::awaitable<AppResult<void>> write_on_pool(const UniqueFd& fd, std::string& pending) {
  // The job holds references, so fd and pending must stay alive and untouched until the await
  // below returns.
  auto write = [&fd, &pending] { return write_chunk(fd.get(), pending); };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  // Emptied after a failed write too; the callers give up the download in that case, so the bytes
  // are not needed again.
  pending.clear();
  co_return written;
}

// The one package download's progress (one update runs at a time).
struct ProgressRecord {
  // Guards both members below: the download writes them while download_progress may read them from
  // another thread.
  std::mutex mutex;
  std::optional<DownloadProgress> current;
  std::chrono::steady_clock::time_point last_byte;
};
ProgressRecord& progress_record() {
  static ProgressRecord record;
  return record;
}

// Publishes the progress of one download while it lives.
class ProgressReport {
 public:
  // Starts a fresh record. total is empty when the server announced no length.
  ProgressReport(std::optional<std::uint64_t> total, const ReleaseSources& sources) {
    auto& r = progress_record();
    const std::lock_guard lock(r.mutex);
    r.current = DownloadProgress{
        0, total, {}, sources.package_stall, sources.package_min_bytes, sources.package_floor_window()};
    // Set at the start so that idle time is counted even before the first byte arrives.
    r.last_byte = std::chrono::steady_clock::now();
  }
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;
  // Runs on each way out of stream_to_staging, errors included, so no progress is shown for a
  // download that has ended.
  ~ProgressReport() {
    auto& r = progress_record();
    const std::lock_guard lock(r.mutex);
    r.current.reset();
  }
  void received(std::size_t n) {
    auto& r = progress_record();
    const std::lock_guard lock(r.mutex);
    if (r.current) r.current->received += n;
    r.last_byte = std::chrono::steady_clock::now();
  }
};

// Streams the package body into a new file at `path` (created with
// O_EXCL|O_NOFOLLOW, mode 0600). A body over the cap, announced or
// counted, is refused; the caller's staging directory takes the file away
// on every path.
asio::awaitable<AppResult<void>> stream_to_staging(net::Response& response, const std::filesystem::path& path,
                                                   const ReleaseSources& sources) {
  // A body announced over the cap is refused before a byte of it is read.
  if (auto announced = response.content_length(); announced && *announced > kMaxPackageBytes) {
    response.drop();
    co_return Err(too_large(kMaxPackageBytes));
  }
  auto open_file = [&path]() -> AppResult<UniqueFd> {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Err(last_os_error());
    return fd;
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open_file));
  if (!opened) co_return Err(std::move(opened).error());
  UniqueFd fd = std::move(*opened);
  // Created once the file is open, and destroyed when this coroutine ends, so the record covers
  // the body and its flush but not the checksum and installation that follow.
  ProgressReport progress(response.content_length(), sources);
  std::size_t total = 0;
  std::string pending;
  for (;;) {
    auto piece = co_await response.read_chunk();
    if (!piece) co_return Err(package_read_failed(piece.error(), sources));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // Compared by subtraction so that the sum cannot overflow. total never exceeds the cap, so the
    // difference does not wrap; a body of exactly the cap is accepted.
    if (piece->size() > kMaxPackageBytes - total) {
      response.drop();
      co_return Err(too_large(kMaxPackageBytes));
    }
    total += piece->size();
    progress.received(piece->size());
    // Written on the blocking pool, so a slow disk never holds up the
    // runtime thread: in batches while the body streams in full pieces, and
    // at once after a short piece (the sender paused).
    const bool short_piece = piece->size() < net::Response::kMaxChunkBytes;
    pending.append(*piece);
    // After full pieces, 262,143 waiting bytes are still held back and 262,144 are written. A
    // short piece is written at once whatever has gathered, so a slow sender's data does not
    // linger in memory.
    if (pending.size() < kWriteBatchBytes && !short_piece) continue;
    auto written = co_await write_on_pool(fd, pending);
    if (!written) co_return Err(std::move(written).error());
  }
  // Left over when the body ended on full pieces that did not fill a batch.
  if (!pending.empty()) {
    auto written = co_await write_on_pool(fd, pending);
    if (!written) co_return Err(std::move(written).error());
  }
  auto finish = [&fd]() -> AppResult<void> {
    // A failed flush is not fatal: the digest check reads the file back.
    while (::fsync(fd.get()) != 0 && errno == EINTR) {
    }
    // Closed here, on the pool, and before the file is opened again for hashing.
    fd.reset();
    return {};
  };
  co_return co_await runtime::spawn_blocking(std::move(finish));
}

// Removes what a download killed with the process left in `dir`: staging
// directories of this user that no running download holds (and the plain
// staging files of earlier versions), never following a symbolic link.
void remove_abandoned_downloads(const std::filesystem::path& dir) {
  // With the error code a directory that cannot be opened is passed over: tidying up must not stop
  // a new download.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // The prefix only selects candidates by name; remove_abandoned takes it from there.
    if (entry.path().filename().string().starts_with(kDownloadStagingPrefix)) remove_abandoned(entry.path());
  }
}

// Fetches the package into `staging`, checks it against the proven checksum
// list and installs it.
asio::awaitable<AppResult<void>> fetch_and_install_package(
    const ReleaseAssets& chosen, const std::string& sums, const std::string& signature,
    const GitUpdater& updater, net::Client& client, const std::string& tag,
    const std::filesystem::path& staging, const InstallDecision& go_on) {
  // sums must already have passed its signature check when this runs, since the digest compared
  // below comes from it.
  const Installation& installation = updater.env().installation;
  const std::string& key = updater.sources().signing_key_pem;
  auto r = co_await http_get_with_token(client, chosen.package_url, updater, true);
  if (!r) co_return Err(std::move(r).error());
  if (r->status() < 200 || r->status() > 299) {
    const int status = r->status();
    r->drop();
    co_return Err(download_failed(status));
  }
  log_debug(updater.log_context(),
            fmt::format("Downloading update to staging file: {}", path_display(staging)));
  auto streamed = co_await stream_to_staging(*r, staging, updater.sources());
  if (!streamed) co_return Err(std::move(streamed).error());
  // Asked after the body has arrived, because the answer may have changed during a long download.
  // An empty function means go on. On a refusal nothing has been installed, and the caller removes
  // the staging directory.
  if (go_on) {
    const bool may = co_await go_on();
    if (!may) co_return Err(AppError::update(std::string(kInstallWithdrawn)));
  }

  const std::string lower_name = ascii_lower(chosen.package_name);
  // Looked up before the file is hashed, so a list without this package fails without reading the
  // package back.
  auto expected = find_checksum_entry(sums, chosen.package_name);
  if (!expected) co_return Err(incomplete_release("SHA256SUMS missing entry for asset"));
  // Captures by reference: all it uses lives in this coroutine or its caller, both of which wait
  // for the job to finish.
  auto check_and_install = [&]() -> AppResult<void> {
    // Hashes the file as it lies on disk, so a fault in writing shows up as well as one in
    // transfer.
    auto digest = sha256_file_hex(staging);
    if (!digest) return Err(std::move(digest).error());
    if (*digest != *expected) {
      return Err(AppError::update(fmt::format("Checksum verification failed for {}", lower_name))
                     .with_failure("damaged"));
    }
    // The content counts as well as the name: a ".bin" asset that starts with the gzip mark is
    // handled as a package, not as a bare program.
    const bool compressed = lower_name.ends_with(".tar.gz") || is_gzip_file(staging);
    AppResult<void> installed;
    if (compressed) {
      auto sig_ok = verify_checksums_signature(key, sums, signature);
      if (sig_ok) {
        auto package = verify_package_checksum(staging, lower_name, sums);
        installed = package ? install_and_arm_package(installation, *package, tag)
                            : AppResult<void>(Err(std::move(package).error()));
      } else {
        installed = Err(std::move(sig_ok).error());
      }
    } else {
      // A bare binary gets no signature check of its own here. It rests on the digest above and on
      // the caller having proven the list that digest came from.
      installed = install_and_arm_binary(installation, staging, parse_package_asset_name(lower_name), tag);
    }
    return installed;
  };
  co_return co_await runtime::spawn_blocking(std::move(check_and_install));
}

}  // namespace

// Gives nothing while no package body is being received. The result is a copy made under the lock,
// so the caller can read it without holding anything.
std::optional<DownloadProgress> download_progress() {
  auto& r = progress_record();
  const std::lock_guard lock(r.mutex);
  if (!r.current) return std::nullopt;
  DownloadProgress out = *r.current;
  // Worked out at each call from the last byte's time, so it keeps growing while a transfer stands
  // still. The steady clock is not moved by changes of the system time.
  out.idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.last_byte);
  return out;
}

std::string_view build_target() {
  return CORVANE_BUILD_TARGET;
}

// Compares the whole triple. An unknown target gives no tokens and no architecture, so each asset
// scores 0 and select_release_assets reports that no package fits.
PlatformTokens platform_asset_tokens(std::string_view target) {
  if (target == kX86_64[0].token) return {kX86_64, "x86_64"};
  if (target == kAarch64[0].token) return {kAarch64, "aarch64"};
  if (target == kArmv7[0].token) return {kArmv7, "armv7"};
  if (target == kArm[0].token) return {kArm, "armv6"};
  return {};
}

// For x86_64, "corvane-1.2.0-x86_64-unknown-linux-gnu.tar.gz" scores 1000 + 999 + 997 = 2996 and
// "corvane-1.2.0-linux-amd64.tar.gz" scores 998 + 997 = 1995. A result of 0 means the asset is
// unusable here.
int score_package_asset(std::string_view name, const PlatformTokens& platform) {
  const std::string lower = ascii_lower(name);
  // Checksum files often carry the package's name, so they are ruled out before any token is
  // counted.
  if (name_has(lower, "sha256") || lower.ends_with(".txt") || !name_has(lower, "corvane") ||
      !(lower.ends_with(".tar.gz") || lower.ends_with(".bin"))) {
    return 0;
  }
  int score = 0;
  bool platform_matched = false;
  for (const auto& t : platform.tokens) {
    if (!name_has(lower, t.token)) continue;
    score += t.weight;
    // Without this flag a name holding just "linux" would be accepted for any architecture.
    if (t.token != kOsToken) platform_matched = true;
  }
  if (platform_matched) return score;
  // Fallback: only the architecture's name, with "linux" preferred.
  if (platform.architecture.empty() || !name_has(lower, platform.architecture)) return 0;
  return name_has(lower, kOsToken) ? 1 : 0;
}

// Needs the exact name apart from case. The pointer refers into assets and shares its lifetime.
const json* find_signature_asset(const json& assets) {
  if (!assets.is_array()) return nullptr;
  for (const auto& a : assets) {
    const auto* name = asset_text(a, "name");
    if (name && ascii_iequals(*name, "SHA256SUMS.sig")) return &a;
  }
  return nullptr;
}

AppResult<ReleaseAssets> select_release_assets(const json& assets, const PlatformTokens& platform) {
  const json empty = json::array();
  // A list that is not an array is treated as empty, so it ends in the same error as a release
  // without a fitting package.
  const json& list = assets.is_array() ? assets : empty;
  ReleaseAssets out;
  int best = 0;
  const json* package = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* name = asset_text(list[i], "name");
    if (!name || name->empty()) continue;
    // best starts at 0 and must be exceeded, so an asset that scores 0 is never chosen.
    const int score = score_package_asset(*name, platform);
    // Strictly greater: among equal scores the first listed wins.
    if (score > best) {
      best = score;
      package = &list[i];
      out.package = i;
      out.package_name = *name;
    }
  }
  if (!package)
    return Err(AppError::update("No matching asset for this platform").with_failure("no_package"));
  const auto* url = asset_text(*package, "browser_download_url");
  if (!url) return Err(incomplete_release("Asset missing download URL"));
  out.package_url = *url;

  const json* sums = nullptr;
  for (const auto& a : list) {
    const auto* name = asset_text(a, "name");
    if (!name) continue;
    const std::string lower = ascii_lower(*name);
    // "SHA256SUMS.sig" contains "sha256" too, and without the suffix test it would be taken for
    // the list whenever it is listed first.
    if (!lower.ends_with(".sig") && name_has(lower, "sha256")) {
      sums = &a;
      break;
    }
  }
  if (!sums) return Err(incomplete_release("Release missing SHA256SUMS asset"));
  url = asset_text(*sums, "browser_download_url");
  if (!url) return Err(incomplete_release("Checksum asset missing download URL"));
  out.checksums_url = *url;

  const json* sig = find_signature_asset(list);
  if (!sig) return Err(incomplete_release("Release missing SHA256SUMS.sig asset"));
  url = asset_text(*sig, "browser_download_url");
  if (!url) return Err(incomplete_release("Checksum signature asset missing download URL"));
  out.signature_url = *url;
  return out;
}

// In "9F3C *corvane-1.2.0.bin" the first field is the digest and the last the file name, whose
// leading "*" (the binary mark of sha256sum) is dropped; the result is "9f3c". Names compare
// without regard to case, and the first matching line wins. The digest's form is not checked, but
// a malformed one cannot equal a computed digest.
std::optional<std::string> find_checksum_entry(std::string_view sums, std::string_view name) {
  while (!sums.empty()) {
    const auto nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    // Advanced before the line is examined, so that each continue below still moves on. A last
    // line without a newline is handled as well.
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    const auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    std::string_view file = fields.back();
    while (file.starts_with('*')) file.remove_prefix(1);
    if (ascii_iequals(file, name)) return ascii_lower(fields.front());
  }
  return std::nullopt;
}

bool is_gzip_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  unsigned char magic[2] = {0, 0};
  std::size_t got = 0;
  // A read may return a single byte, so it repeats until both are there. A file shorter than two
  // bytes is not gzip.
  while (got < 2) {
    const ssize_t n = ::read(fd.get(), magic + got, 2 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return magic[0] == 0x1F && magic[1] == 0x8B;
}

std::filesystem::path download_staging_parent(const Installation& installation) {
  if (installation.executable) {
    auto dir = installation.executable->parent_path();
    // An executable given as a bare file name has an empty parent path, and the temporary
    // directory is used instead.
    if (!dir.empty()) return dir;
  }
  return installation.temp_dir;
}

// assets and tag are taken by value because they must outlive the awaits. Each step returns at its
// first error, and the small files come first, so a bad list or signature costs no package
// download.
asio::awaitable<AppResult<void>> download_and_install_release(json assets, const GitUpdater& updater,
                                                              net::Client& client, std::string tag,
                                                              const InstallDecision& go_on) {
  auto chosen = select_release_assets(assets, platform_asset_tokens());
  if (!chosen) co_return Err(std::move(chosen).error());
  const Installation& installation = updater.env().installation;
  const std::string& key = updater.sources().signing_key_pem;

  // The checksum list is proven before the package is fetched.
  auto sums_bytes = co_await fetch_small(client, chosen->checksums_url, updater, kMaxChecksumListBytes);
  if (!sums_bytes) co_return Err(std::move(sums_bytes).error());
  // Converted before the check, so the signature covers the very text that is later searched for
  // the package's line.
  const std::string sums = utf8_lossy(*sums_bytes);
  auto signature = co_await fetch_small(client, chosen->signature_url, updater, kMaxSignatureBytes);
  if (!signature) co_return Err(std::move(signature).error());
  auto verify_sums = [&key, &sums, &signature] { return verify_checksums_signature(key, sums, *signature); };
  auto proven = co_await runtime::spawn_blocking(std::move(verify_sums));
  if (!proven) co_return Err(std::move(proven).error());
  // The package's name, which its signed checksum line carries, gives the
  // version it installs, whatever the release's tag says: a newer tag over
  // an older signed set installs nothing.
  if (auto version = parse_package_asset_name(ascii_lower(chosen->package_name));
      version && !is_newer_version(*version, current_version())) {
    co_return Err(AppError::update(fmt::format("Release package version {} is not newer than the installed "
                                               "version {}",
                                               *version, current_version()))
                      .with_failure("not_newer"));
  }

  // A private directory of its own, named at random: nothing else can
  // place or replace the file, and it goes with the directory however the
  // download ends (also when its task is dropped).
  const auto parent = download_staging_parent(installation);
  // Leftovers are cleared only when the installation names its executable, and before the new
  // directory exists, so the sweep does not meet it.
  auto make_dir = [&parent, own = installation.executable.has_value()]() {
    if (own) remove_abandoned_downloads(parent);
    return StagingDir::create(parent, kDownloadStagingPrefix, 0700);
  };
  auto staging_dir = co_await runtime::spawn_blocking(std::move(make_dir));
  if (!staging_dir) co_return Err(std::move(staging_dir).error());
  // A fixed name, so nothing from the release's asset list becomes part of a path.
  const auto staging = staging_dir->path() / "package";
  auto done =
      co_await fetch_and_install_package(*chosen, sums, *signature, updater, client, tag, staging, go_on);
  // Moves the holder into the job so that deleting the files happens on the pool. This runs after
  // success and failure alike, before the error is passed on.
  auto remove_dir = [dir = std::move(*staging_dir)]() mutable { StagingDir gone = std::move(dir); };
  co_await runtime::spawn_blocking(std::move(remove_dir));
  if (!done) co_return Err(std::move(done).error());
  // Comes last, after the installation has succeeded and the staging directory is gone; a failed
  // update returns above and leaves the running program alone.
  spawn_restart_thread(installation);
  co_return AppResult<void>{};
}

}  // namespace corvane::updater
