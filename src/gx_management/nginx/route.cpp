/*
 * Installs or removes one nginx route as a transaction under a lock file. apply_nginx_route checks
 * the plan and the files on disk, has nginx print its configuration to look for conflicts, changes
 * the site file or link, reloads nginx and probes the route over HTTP until the result is stable.
 * A failure after the reload was attempted goes through roll_back, which restores the files and
 * reloads again. The files::RouteTransactionGuard covers the ways out that do not reach roll_back,
 * such as a coroutine destroyed while it waits.
 */
#include "gx_management/nginx/route.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "core/unique_fd.hpp"
#include "gx_management/nginx/files.hpp"
#include "net/http_client.hpp"
#include "process/child_process.hpp"

namespace corvane::gx_management::nginx {

namespace {

using files::RouteFileRecord;

constexpr std::chrono::seconds kCommandLimit{10};
constexpr std::chrono::seconds kProbeLimit{1};
// With a 100 ms pause after each unsettled attempt, the pauses add at most 2 s to the time of the
// probes themselves.
constexpr int kProbeAttempts = 20;
constexpr int kProbesInARow = 3;
constexpr std::chrono::milliseconds kProbePause{100};
// These labels end up in the error text, as in "GX nginx reload failed or timed out".
constexpr std::string_view kValidation = "validation";
constexpr std::string_view kReload = "reload";
constexpr std::string_view kInspection = "inspection";

std::error_code last_errno() {
  return std::error_code(errno, std::generic_category());
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool plan_is_valid(const ControlPanelPlan& plan) {
  if (plan.digest.size() != 64) return false;
  for (char c : plan.digest) {
    if (!is_hex(c)) return false;
  }
  if (plan.address[0] != 127 || plan.address[1] != 77) return false;
  // Port 80 is the default http_port, where nginx itself listens on the same address; proxying to
  // it would lead nginx back to itself.
  if (plan.listener_port == 0 || plan.listener_port == 80) return false;
  const auto dir = plan.data_dir.string();
  return !dir.empty() && dir.front() == '/';
}

// Compares whole lines after trimming, so an indented directive matches, but one that shares its
// line with other text does not.
bool has_include_line(std::string_view dump, std::string_view wanted) {
  std::size_t pos = 0;
  // pos may equal the size: after a final newline one last empty line is looked at, and substr
  // allows that position.
  while (pos <= dump.size()) {
    auto end = dump.find('\n', pos);
    auto line = dump.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (trim_ascii_space(line) == wanted) return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// Another configuration file in the dump that names the address: Conflict.
// A section without a file name line: Unsupported.
GxResult<> check_dump_sections(std::string_view dump, const RouteFileRecord& record,
                               std::string_view address) {
  constexpr std::string_view kMark = "# configuration file ";
  // Each section runs from one mark to the next, starting with the file name and ":\n". Text
  // before the first mark is skipped.
  auto pos = dump.find(kMark);
  while (pos != std::string_view::npos) {
    const auto start = pos + kMark.size();
    const auto next = dump.find(kMark, start);
    auto section = dump.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const auto colon = section.find(":\n");
    if (colon == std::string_view::npos) return Err(GxManagementError::unsupported());
    const std::filesystem::path name(std::string(section.substr(0, colon)));
    // nginx may name the file by the link it was included through or by the site file itself, so
    // both names count as this route's own.
    const bool ours =
        files::same_components(name, record.link_path) || files::same_components(name, record.site_path);
    // The search starts after the name, so an address within a file name does not count.
    if (!ours && section.substr(colon).find(address) != std::string_view::npos)
      return Err(GxManagementError::conflict());
    pos = next;
  }
  return {};
}

// Step 15: the site file is still as it was when the transaction began.
GxResult<> recheck_site(const RouteFileRecord& record) {
  std::ifstream in(record.site_path, std::ios::binary);
  struct stat st {};
  if (in) {
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A file that has appeared since the record was made is as much a Conflict as one whose bytes
    // have changed.
    if (!record.previous_content || bytes.str() != *record.previous_content)
      return Err(GxManagementError::conflict());
    // The stream above follows links, so a link to a file with equal content would pass the
    // comparison; lstat catches it.
    if (::lstat(record.site_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Err(GxManagementError::conflict());
    return {};
  }
  if (::stat(record.site_path.c_str(), &st) == 0) return Err(GxManagementError::io(last_errno()));
  if (errno != ENOENT) return Err(GxManagementError::io(last_errno()));
  if (record.previous_content) return Err(GxManagementError::conflict());
  // stat found nothing, but lstat still finds a dangling symbolic link, which also counts as a
  // change.
  if (::lstat(record.site_path.c_str(), &st) == 0) return Err(GxManagementError::conflict());
  return {};
}

// The site file is written before the link is made, so the link does not lead nginx to a missing
// file. symlink does not replace an existing entry; if something has appeared at link_path, the
// call fails and the error is returned.
GxResult<> write_route_files(const RouteFileRecord& record, const std::string& text) {
  if (auto same = recheck_site(record); !same) return same;
  if (auto written = files::write_file_via_temp(record.site_path, text); !written) return written;
  if (!record.link_existed && ::symlink(record.site_path.c_str(), record.link_path.c_str()) != 0)
    return Err(GxManagementError::io(last_errno()));
  return {};
}

// One matching probe is not enough, as old nginx workers may still answer shortly after a reload.
// With expected = true, the answers yes, yes, no, yes, yes, yes settle at the sixth attempt,
// because the "no" sets the count back to 0. Returns false when 20 attempts pass without three
// matches in a row.
boost::asio::awaitable<bool> probe_loop(const GxRoutePaths& paths, const ControlPanelPlan& plan,
                                        bool expected, ProbeMode mode) {
  int in_a_row = 0;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    const bool answered = co_await probe_management_route(paths, plan, mode);
    in_a_row = answered == expected ? in_a_row + 1 : 0;
    if (in_a_row >= kProbesInARow) co_return true;
    co_await paths.timer->sleep(kProbePause);
  }
  co_return false;
}

// Puts the files back and reloads nginx; the error that started it, or
// Rollback when the repair itself fails.
boost::asio::awaitable<GxResult<>> roll_back(const GxRoutePaths& paths, const RouteFileRecord& record,
                                             files::RouteTransactionGuard& guard, GxManagementError cause) {
  // Disarmed first, so that the guard's destructor does not repeat the restore made here.
  guard.commit();
  if (!files::restore_route_files(record)) co_return Err(GxManagementError::rollback());
  // The restored files take effect only with another reload. If it fails, the Rollback error
  // replaces the original cause.
  auto reloaded = co_await validate_and_reload(paths);
  if (!reloaded) co_return Err(GxManagementError::rollback());
  co_return Err(std::move(cause));
}

// install and remove are plain functions that hand on the awaitable of apply_nginx_route. That
// coroutine keeps references to paths_ and to the plan, so the manager and the caller's plan must
// both live until it has finished.
class PathsRouteManager final : public GxRouteManager {
 public:
  explicit PathsRouteManager(GxRoutePaths paths) : paths_(std::move(paths)) {}
  boost::asio::awaitable<GxResult<>> install(const ControlPanelPlan& plan) override {
    return apply_nginx_route(paths_, plan, false);
  }
  boost::asio::awaitable<GxResult<>> remove(const ControlPanelPlan& plan) override {
    return apply_nginx_route(paths_, plan, true);
  }

 private:
  GxRoutePaths paths_;
};

}  // namespace

GxRoutePaths GxRoutePaths::defaults() {
  return GxRoutePaths{
      .sites_dir = "/run/nginx/sites-enabled",
      .nginx_binary = "/usr/sbin/nginx",
      .lock_file = "/run/corvane-gx-management.lock",
      .timer = ports::SystemClock::shared(),
      .http_port = 80,
  };
}

std::shared_ptr<GxRouteManager> make_route_manager(GxRoutePaths paths) {
  return std::make_shared<PathsRouteManager>(std::move(paths));
}

std::string render_site_text(const ControlPanelPlan& plan, std::uint16_t http_port) {
  const auto address = dotted_address(plan);
  std::string text = fmt::format("{}{}\n", kRouteRecordPrefix, plan.digest);
  text += fmt::format(
      "server {{\n"
      "    listen {address}:{http_port};\n"
      "    server_name _;\n"
      "    allow 127.0.0.0/8;\n"
      "    deny all;\n"
      "    access_log off;\n"
      "    error_log /dev/null;\n"
      "    server_tokens off;\n"
      "    client_max_body_size 100m;\n"
      "    client_body_timeout 30s;\n"
      "    gzip off;\n"
      "    location = /.corvane-gx-route {{\n"
      "        add_header X-Corvane-Route {digest}:{listener_port};\n"
      "        return 200 \"Corvane management route\\n\";\n"
      "    }}\n"
      "    location = /firmware.bin {{\n"
      "        default_type text/plain;\n"
      "        return 501 \"{firmware_text}\\n\";\n"
      "    }}\n"
      "    location / {{\n"
      "        proxy_pass http://{address}:{listener_port};\n"
      "        proxy_http_version 1.1;\n"
      "        proxy_set_header Connection \"\";\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_buffering off;\n"
      "        proxy_request_buffering off;\n"
      "        proxy_cache off;\n"
      "        proxy_redirect off;\n"
      "        proxy_connect_timeout 5s;\n"
      "        proxy_read_timeout 40s;\n"
      "        proxy_send_timeout 30s;\n"
      "    }}\n"
      "}}\n",
      fmt::arg("address", address), fmt::arg("http_port", http_port), fmt::arg("digest", plan.digest),
      fmt::arg("listener_port", plan.listener_port), fmt::arg("firmware_text", kFirmwareText));
  return text;
}

// The label names the step in the error. A program that cannot start, one that runs out of time
// and one that exits with a failure all give the same Command error.
boost::asio::awaitable<GxResult<std::string>> run_nginx_command(const GxRoutePaths& paths,
                                                                std::vector<std::string> args,
                                                                std::string_view label) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(paths.nginx_binary.string());
  for (auto& a : args) argv.push_back(std::move(a));
  process::ChildOptions options{.timer = paths.timer,
                                .limit = ports::Duration(kCommandLimit),
                                .stdin_bytes = {},
                                .capture_stderr = false};
  auto ran = co_await process::run_child_async(std::move(argv), std::move(options));
  if (!ran || !ran->success()) co_return Err(GxManagementError::command(label));
  co_return std::move(ran->stdout_text);
}

// The configuration is tested first, so a broken one is reported under its own label and no reload
// is requested. The caller's files must already be in place, since nginx reads them from disk.
boost::asio::awaitable<GxResult<>> validate_and_reload(const GxRoutePaths& paths) {
  std::vector<std::string> test_args{"-t"};
  auto validated = co_await run_nginx_command(paths, std::move(test_args), kValidation);
  if (!validated) co_return Err(std::move(validated).error());
  std::vector<std::string> reload_args{"-s", "reload"};
  auto reloaded = co_await run_nginx_command(paths, std::move(reload_args), kReload);
  if (!reloaded) co_return Err(std::move(reloaded).error());
  co_return GxResult<>{};
}

// A refused connection, a timeout, another status and a missing header all read as false, which is
// the answer a removal waits for. For port 8443 the header must be "<digest>:8443" in Exact mode.
// Prefix mode accepts any port after "<digest>:", so a route installed earlier with a different
// port still counts as present.
boost::asio::awaitable<bool> probe_management_route(const GxRoutePaths& paths, const ControlPanelPlan& plan,
                                                    ProbeMode mode) {
  net::Client client(net::ClientOptions{
      .timer = paths.timer,
      .connect_timeout = kProbeLimit,
      .timeout = kProbeLimit,
  });
  net::Request request;
  request.url = fmt::format("http://{}:{}{}", dotted_address(plan), paths.http_port, kProbePath);
  auto response = co_await client.send(std::move(request));
  if (!response || response->status() != 200) co_return false;
  auto value = response->header("x-corvane-route");
  if (!value) co_return false;
  // A value with control characters other than tab, or with bytes above 0x7e, is treated as no
  // answer.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) co_return false;
  }
  const auto prefix = plan.digest + ":";
  if (mode == ProbeMode::Prefix) co_return value->starts_with(prefix);
  co_return *value == fmt::format("{}{}", prefix, plan.listener_port);
}

boost::asio::awaitable<GxResult<>> apply_nginx_route(const GxRoutePaths& paths, const ControlPanelPlan& plan,
                                                     bool remove) {
  struct stat st {};
  // A lock file that does not exist yet passes this test; the open below creates it.
  if (::lstat(paths.lock_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    co_return Err(GxManagementError::unsupported());
  // lstat comes first to refuse a symbolic link, which stat would follow.
  if (::lstat(paths.sites_dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
      ::stat(paths.sites_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return Err(GxManagementError::unsupported());
  }
  // O_CLOEXEC keeps the descriptor out of the nginx child processes; an inherited copy would hold
  // the lock after this one is closed.
  const int lock_fd = ::open(paths.lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) co_return Err(GxManagementError::io(last_errno()));
  const UniqueFd lock(lock_fd);  // closing it releases the lock
  // LOCK_NB makes a second run fail at once with Conflict instead of blocking the thread. Each
  // call opens the file anew, so two calls within one process exclude each other as well.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) co_return Err(GxManagementError::conflict());
    co_return Err(GxManagementError::io(last_errno()));
  }
  if (!plan_is_valid(plan)) co_return Err(GxManagementError::conflict());

  RouteFileRecord record;
  record.site_path = plan.data_dir / kControlPanelRouteRecord;
  record.link_path = paths.sites_dir / fmt::format("corvane-{}.site", plan.digest);
  // The newline belongs to the header, so the digest must end exactly there.
  record.ownership_header = fmt::format("{}{}\n", kRouteRecordPrefix, plan.digest);

  if (::lstat(record.site_path.c_str(), &st) != 0) {
    if (errno != ENOENT) co_return Err(GxManagementError::io(last_errno()));
  } else {
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > files::kMaxSiteBytes)
      co_return Err(GxManagementError::conflict());
    std::ifstream in(record.site_path, std::ios::binary);
    if (!in) co_return Err(GxManagementError::io(last_errno()));
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) co_return Err(GxManagementError::io(std::make_error_code(std::errc::io_error)));
    // A file that does not start with this installation's header is refused before anything is
    // changed, for install and remove alike.
    if (bytes.str().size() > files::kMaxSiteBytes || !bytes.str().starts_with(record.ownership_header))
      co_return Err(GxManagementError::conflict());
    record.previous_content = bytes.str();
  }
  if (::lstat(record.link_path.c_str(), &st) != 0) {
    if (errno != ENOENT) co_return Err(GxManagementError::io(last_errno()));
  } else {
    if (!S_ISLNK(st.st_mode)) co_return Err(GxManagementError::conflict());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(record.link_path, ec);
    if (ec) co_return Err(GxManagementError::io(ec));
    // A link of the right name that points elsewhere, or one whose site file is missing, is a
    // Conflict.
    if (!files::same_components(target, record.site_path) || !record.previous_content)
      co_return Err(GxManagementError::conflict());
    record.link_existed = true;
  }
  // With neither file present, removal succeeds without running nginx.
  if (remove && !record.previous_content && !record.link_existed) co_return GxResult<>{};

  std::vector<std::string> dump_args{"-T"};
  auto dump = co_await run_nginx_command(paths, std::move(dump_args), kInspection);
  if (!dump) co_return Err(std::move(dump).error());
  const auto parent = record.link_path.parent_path();
  if (parent.empty() || !has_include_line(*dump, fmt::format("include {}/*;", parent.string())))
    co_return Err(GxManagementError::unsupported());
  if (auto sections = check_dump_sections(*dump, record, dotted_address(plan)); !sections) co_return sections;

  const auto text = render_site_text(plan, paths.http_port);
  if (!remove) {
    // If the files are already right and the route answers exactly, install ends without a reload.
    // If it does not answer, the same text is written again and nginx is reloaded.
    if (record.link_existed && record.previous_content == text) {
      const bool in_place = co_await probe_management_route(paths, plan, ProbeMode::Exact);
      if (in_place) co_return GxResult<>{};
    }
    if (auto written = write_route_files(record, text); !written) {
      if (auto restored = files::restore_route_files(record); !restored) co_return restored;
      co_return written;
    }
  } else if (auto unlinked = files::remove_route_link(record); !unlinked) {
    co_return unlinked;
  }

  // There is no suspension point between the file changes and arm(), so the coroutine cannot be
  // abandoned with changed files and no guard. The guard is declared after the lock and the record
  // and is therefore destroyed before them: its restore still has a valid record and runs under
  // the lock.
  files::RouteTransactionGuard guard(record);
  guard.arm();
  auto applied = co_await validate_and_reload(paths);
  if (!applied) co_return co_await roll_back(paths, record, guard, std::move(applied).error());
  bool settled = false;
  // Removal waits until no route of this digest answers on any port, while install waits for this
  // very port.
  if (remove) {
    settled = co_await probe_loop(paths, plan, false, ProbeMode::Prefix);
  } else {
    settled = co_await probe_loop(paths, plan, true, ProbeMode::Exact);
  }
  if (!settled) co_return co_await roll_back(paths, record, guard, GxManagementError::unreachable());
  if (remove) {
    // The site file goes last, once the route is seen to be gone, so that a rollback before this
    // point needs to bring back just the link. Ownership is checked again because time has passed
    // in the awaits. The guard is still armed, so an error here makes it try to restore the files.
    if (auto owned = files::owned_file_matches(record); !owned) co_return owned;
    if (::unlink(record.site_path.c_str()) != 0 && errno != ENOENT)
      co_return Err(GxManagementError::io(last_errno()));
  }
  guard.commit();
  co_return GxResult<>{};
}

}  // namespace corvane::gx_management::nginx
