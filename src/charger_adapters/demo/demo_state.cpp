/*
 * Keeps the demo vehicle state in a small JSON file and converts between states and their names.
 * Loading folds every failure into a state, whereas saving and the start-up command return errors.
 * The start-up command writes the file only after one of its two sources confirms a demo setup.
 */
#include "charger_adapters/demo/demo_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/private_file.hpp"

namespace corvane::charger_adapters {

namespace {
// The positions are the DemoState values, and the casts in both directions rely on that: "ready"
// is at index 2 and Ready is 2.
constexpr std::array<std::string_view, 4> kNames = {"disconnected", "connected", "ready", "offline"};
// A state file is a few bytes; anything much larger is not one.
constexpr std::size_t kMaxStateFileSize = 64 * 1024;

std::optional<DemoState> exact(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<DemoState>(i);
  }
  return std::nullopt;
}

// The file's bytes; nullopt with errno set when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending, so `out` never grows past the limit: 65536 bytes pass, one more
    // gives EFBIG.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxStateFileSize) {
      // close may overwrite errno, which load_demo_state uses to tell a missing file from an
      // unreadable one.
      int saved = n < 0 ? errno : EFBIG;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

std::string_view to_string(DemoState state) {
  // The mask keeps the index within the four names even for a value outside the enum; 5 would give
  // "connected".
  return kNames[static_cast<std::size_t>(state) & 3];
}

Result<DemoState, std::string> demo_state_from_name(std::string_view name) {
  if (auto s = exact(name)) return *s;
  return Err(fmt::format(
      "unknown variant `{}`, expected one of `disconnected`, `connected`, `ready`, `offline`", name));
}

Result<DemoState, std::string> parse_demo_state(std::string_view text) {
  return demo_state_from_name(text);
}

AppResult<void> save_demo_state(const std::filesystem::path& data_dir, DemoState state) {
  // The names contain nothing that JSON must escape, so adding the quotes is enough.
  return write_private_file(data_dir / kDemoStateFile, fmt::format("\"{}\"", to_string(state)));
}

DemoState load_demo_state(const std::filesystem::path& data_dir) {
  auto bytes = read_small_file(data_dir / kDemoStateFile);
  if (!bytes) return errno == ENOENT ? DemoState::Disconnected : DemoState::Offline;
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return DemoState::Offline;
  if (doc.is_string()) return exact(doc.get_ref<const std::string&>()).value_or(DemoState::Offline);
  // Accepts the form {"ready": null}. The size test comes first because begin() of an empty object
  // must not be dereferenced.
  if (doc.is_object() && doc.size() == 1 && doc.begin().value().is_null()) {
    return exact(doc.begin().key()).value_or(DemoState::Offline);
  }
  return DemoState::Offline;
}

AppResult<void> apply_startup_demo_state(const std::filesystem::path& data_dir, DemoState state,
                                         const DemoStartupSources& sources) {
  auto integration = sources.configured_integration(data_dir / "config.yaml");
  if (!integration) return Err(std::move(integration).error());
  // The first star opens the result, the second the optional, which is empty when there is no
  // config file.
  if (*integration && std::holds_alternative<config::integration::Dummy>((**integration).as_variant())) {
    return save_demo_state(data_dir, state);
  }
  // Asked only when the configuration did not settle the matter; a missing record and a false flag
  // both end in the error below.
  auto demo = sources.instance_demo_flag(data_dir);
  if (!demo) return Err(std::move(demo).error());
  if (*demo && **demo) return save_demo_state(data_dir, state);
  return Err(AppError::config("Demo state requires the dummy adapter"));
}

}  // namespace corvane::charger_adapters
