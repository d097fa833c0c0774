/*
 * Sets logging up once and later adjusts its filter. run_logging_init() lets one caller through to
 * init(), which derives the levels, seeds the runtime level, builds the capture, console and file
 * outputs and installs them as the subscriber. An error from init() is kept as text for
 * logging_init_failure(), while a writer thread that cannot start or a refused subscriber aborts
 * the process. The shared SetupState remembers the console level and the writer, which
 * reload_log_filter() and flush_log_file() use afterwards.
 */
#include "logging/setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "logging/capture.hpp"
#include "logging/file_writer.hpp"
#include "logging/filter.hpp"
#include "logging/level.hpp"
#include "logging/rolling_file.hpp"
#include "logging/runtime_level.hpp"
#include "runtime/task.hpp"

namespace corvane::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane::logging";

struct SetupState {
  std::mutex mu;
  bool ran = false;                           // the once cell
  std::optional<std::string> failure;         // the init-failure text
  std::optional<Level> console_level;         // set once
  bool reloadable = false;                    // outputs installed by the set-up
  std::shared_ptr<NonBlockingWriter> writer;  // the log-file writer thread
};

// Never destroyed: the writer thread runs until the process ends.
SetupState& setup_state() {
  static SetupState* s = new SetupState;
  return *s;
}

[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

class FileSink final : public LineSink {
 public:
  explicit FileSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void write_line(std::string_view line) override { writer_->offer(line); }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

class CaptureSink final : public LineSink {
 public:
  explicit CaptureSink(runtime::broadcast::Sender<std::string> channel) : channel_(std::move(channel)) {}
  void write_line(std::string_view line) override { capture_log_line(channel_, line); }

 private:
  runtime::broadcast::Sender<std::string> channel_;
};

Level more_verbose(Level a, Level b) {
  // Level counts up from Trace, so the smaller value is the more verbose: Debug (1) and Warn (3)
  // give Debug.
  return std::min(a, b);
}

// A text that does not parse counts as absent and falls back like a missing one; among the levels,
// only the base can make the set-up fail.
std::optional<Level> optional_level(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_log_level(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void flush_at_exit() {
  flush_log_file(std::chrono::seconds(1));
}

// The set-up proper; gives the error that makes it fail.
AppResult<void> init(const LogSettings& settings, const LoggingEnvironment& environment) {
  auto& st = setup_state();
  auto levels = derive_log_levels(settings);
  if (!levels) return Err(std::move(levels).error());
  {
    std::lock_guard lk(st.mu);
    if (!st.console_level) st.console_level = levels->console;
  }
  // Seeded before any output that filters by the runtime level is installed. The filter reload it
  // triggers does nothing yet, because reloadable is still false.
  set_runtime_log_level(levels->capture, std::nullopt);

  auto env = [&](const char* name) -> std::optional<std::string> {
    return environment.env ? environment.env(name) : std::nullopt;
  };
  LogFilter filter = LogFilter::for_level(levels->filter);
  // Directives that are not UTF-8 or do not parse leave the filter derived from the levels.
  if (auto directives = env(kLogFilterEnv); directives && is_valid_utf8(*directives)) {
    if (auto parsed = LogFilter::parse(*directives)) filter = std::move(*parsed);
  }
  auto no_color = env(kNoColorEnv);
  // The variable must be non-empty to turn colour off; set but empty, it leaves colour on.
  LineStyle style{settings.json_format, !(no_color && !no_color->empty())};
  auto clock = environment.clock ? environment.clock : ports::SystemClock::shared();

  SubscriberSpec spec;
  spec.style = style;
  spec.clock = clock;
  spec.filter = std::move(filter);
  auto capture = LogOutput{LogOutput::Filter::Runtime, Level::Info,
                           std::make_shared<CaptureSink>(log_broadcast_channel())};
  auto console = LogOutput{LogOutput::Filter::Fixed, levels->console,
                           environment.console ? environment.console : standard_output_sink()};

  std::string summary;
  // Being set is enough, whatever the value. The console output is then installed even when
  // settings.console_output is false.
  if (env(kDisableFileLogEnv)) {
    spec.outputs = {capture, console};
    summary = fmt::format("Logging initialized - console_level: {}, capture_level: {}, console-only",
                          level_debug(levels->console), level_debug(levels->capture));
  } else {
    std::string log_path;
    if (auto configured = settings.file ? core::trim_unicode_space(*settings.file) : std::string_view();
        !configured.empty()) {
      log_path = utf8_lossy(configured);
    } else {
      auto data_dir = environment.data_dir ? environment.data_dir() : core::resolve_data_dir();
      log_path = path_display(data_dir / "corvane.log");
    }
    auto parts = split_log_path(log_path);
    // A size of 0 is raised to 1 MiB, and 64-bit arithmetic keeps large settings from overflowing:
    // 4096 gives 4294967296, one more than 32 bits hold.
    std::uint64_t threshold = std::uint64_t{std::max<std::uint32_t>(settings.max_file_size_mb, 1)} * 1048576;
    auto appender_error = [](std::string_view text) {
      return AppError::io(fmt::format("Failed to create log file appender: {}", text));
    };
    std::error_code ec;
    fs::create_directories(parts.folder, ec);
    if (ec) return Err(appender_error(io_error_text(ec)));
    auto file = std::make_shared<RollingLogFile>(parts.folder, parts.prefix, parts.suffix, threshold,
                                                 settings.backup_count, clock);
    // Opening here rather than at the first line makes an unusable path fail the set-up, before
    // the writer thread starts.
    if (auto opened = file->open(format_utc_date(clock->now_utc())); !opened) {
      return Err(appender_error(opened.error().message()));
    }
    std::shared_ptr<NonBlockingWriter> writer;
    // The lambda shares ownership of the file, so the file lives as long as the writer keeps the
    // lambda. The result of a write is discarded, as the thread has no caller to give it to.
    try {
      writer = std::make_shared<NonBlockingWriter>(
          [file](const std::string& line) { (void)file->write(line); }, kLogFileQueueCapacity);
    } catch (const std::system_error& e) {
      fatal(fmt::format("failed to start the log file writer thread: {}", e.what()));
    }
    {
      std::lock_guard lk(st.mu);
      st.writer = writer;
    }
    static std::once_flag exit_hook;
    // The flag outlives a reset, so a second set-up in the same process does not register the
    // flush again.
    std::call_once(exit_hook, [] { std::atexit(flush_at_exit); });

    spec.outputs = {LogOutput{LogOutput::Filter::Runtime, Level::Info, std::make_shared<FileSink>(writer)},
                    capture};
    if (settings.console_output) spec.outputs.push_back(console);
    summary = fmt::format(
        "Logging initialized - console_level: {}, file_level: {}, capture_level: {}, file: {}",
        level_debug(levels->console), level_debug(levels->file), level_debug(levels->capture), log_path);
  }

  spec.opening_target = std::string(kTarget);
  spec.opening_message = std::move(summary);
  if (!install_subscriber(std::move(spec))) fatal("failed to set global default subscriber");
  {
    std::lock_guard lk(st.mu);
    st.reloadable = true;
  }
  // Needs reloadable, set just above; puts the filter for the console and capture levels in place
  // of the installed one.
  reload_log_filter(levels->capture);
  runtime::set_task_failure_hook(
      [](std::string_view what) { LOG_ERROR("corvane::runtime", fmt::format("Task failed: {}", what)); });
  return {};
}

}  // namespace

LoggingEnvironment LoggingEnvironment::system() {
  LoggingEnvironment e;
  e.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  e.data_dir = [] { return core::resolve_data_dir(); };
  e.clock = ports::SystemClock::shared();
  e.console = standard_output_sink();
  return e;
}

// Console and file fall back to the base, and capture to the file level. Base INFO with console
// WARN and web DEBUG gives file INFO, capture DEBUG and filter DEBUG, the more verbose of console
// and capture.
AppResult<LogLevels> derive_log_levels(const LogSettings& settings) {
  auto base = parse_log_level(settings.level);
  if (!base) return Err(std::move(base).error());
  LogLevels l{};
  l.base = *base;
  l.console = optional_level(settings.console_level).value_or(l.base);
  l.file = optional_level(settings.file_level).value_or(l.base);
  l.capture = optional_level(settings.web_level).value_or(l.file);
  l.filter = more_verbose(l.console, l.capture);
  return l;
}

void run_logging_init(const LogSettings& settings) {
  run_logging_init(settings, LoggingEnvironment::system());
}

void run_logging_init(const LogSettings& settings, const LoggingEnvironment& environment) {
  auto& st = setup_state();
  {
    std::lock_guard lk(st.mu);
    if (st.ran) return;
    // Set before init() runs, so a failed set-up is not tried again and a concurrent caller
    // returns without waiting for the first. The lock is released before init(), which takes it
    // itself.
    st.ran = true;
  }
  if (auto done = init(settings, environment); !done) {
    std::lock_guard lk(st.mu);
    st.failure = done.error().to_string();
  }
}

std::optional<std::string> logging_init_failure() {
  auto& st = setup_state();
  std::lock_guard lk(st.mu);
  return st.failure;
}

void reload_log_filter(Level capture_level) {
  auto& st = setup_state();
  std::optional<Level> console;
  {
    std::lock_guard lk(st.mu);
    if (!st.reloadable) return;
    console = st.console_level;
  }
  if (!console) return;
  // The console level bounds the filter: with console INFO, a capture level of ERROR still leaves
  // INFO passing.
  if (!replace_global_filter(LogFilter::for_level(more_verbose(*console, capture_level)))) {
    LOG_WARN(kTarget, "Failed to update runtime log filter: subscriber no longer exists");
  }
}

bool flush_log_file(std::chrono::milliseconds limit) {
  std::shared_ptr<NonBlockingWriter> writer;
  {
    auto& st = setup_state();
    std::lock_guard lk(st.mu);
    // The copy keeps the writer alive and lets flush() run without the lock.
    writer = st.writer;
  }
  return !writer || writer->flush(limit);
}

void reset_logging_for_tests() {
  runtime::set_task_failure_hook(nullptr);
  // The installed file sink shares the writer, so the outputs go first; otherwise the reset below
  // would not release the last reference.
  uninstall_subscriber();
  std::shared_ptr<NonBlockingWriter> writer;
  {
    auto& st = setup_state();
    std::lock_guard lk(st.mu);
    writer = std::move(st.writer);
    st.ran = false;
    st.failure.reset();
    st.console_level.reset();
    st.reloadable = false;
  }
  writer.reset();  // writes what is queued and joins the thread
  detail::reset_runtime_log_level();
}

}  // namespace corvane::logging
