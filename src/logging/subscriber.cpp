#include "logging/subscriber.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "logging/runtime_level.hpp"

namespace corvane::logging {

namespace detail {
std::atomic<std::uint8_t> g_most_verbose{kNothing};
}  // namespace detail

namespace {

struct State {
  std::shared_mutex mu;
  std::optional<SubscriberSpec> sub;  // under mu
};

// Never destroyed: threads may log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

bool output_wants(const LogOutput& out, Level level, Level runtime_level) {
  auto threshold = out.filter == LogOutput::Filter::Fixed ? out.level : runtime_level;
  return level >= threshold;
}

class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      auto n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report it
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
  auto& st = state();
  std::shared_lock lk(st.mu);
  if (!st.sub || !st.sub->filter.enabled(level, target)) return false;
  auto runtime_level = current_runtime_log_level();
  for (const auto& out : st.sub->outputs) {
    if (output_wants(out, level, runtime_level)) return true;
  }
  return false;
}

void emit_enabled(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  auto& st = state();
  std::shared_lock lk(st.mu);
  if (!st.sub) return;
  const auto& sub = *st.sub;
  auto runtime_level = current_runtime_log_level();
  // At most a handful of outputs: remember which want the event.
  std::uint32_t wanted = 0;
  for (std::size_t i = 0; i < sub.outputs.size() && i < 32; ++i) {
    if (output_wants(sub.outputs[i], level, runtime_level)) wanted |= 1u << i;
  }
  if (wanted == 0) return;
  LogEvent event{sub.clock->now_utc(), level, target, message,
                 std::span<const Field>(fields.begin(), fields.size())};
  fmt::memory_buffer line;
  format_line(line, event, sub.style);
  std::string_view text(line.data(), line.size());
  for (std::size_t i = 0; i < sub.outputs.size() && i < 32; ++i) {
    if (wanted & (1u << i)) sub.outputs[i].sink->write_line(text);
  }
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (enabled(level, target)) detail::emit_enabled(level, target, message, fields);
}

bool install_subscriber(SubscriberSpec spec) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  if (st.sub) return false;
  if (!spec.clock) spec.clock = ports::SystemClock::shared();
  detail::g_most_verbose.store(spec.filter.most_verbose(), std::memory_order_relaxed);
  st.sub.emplace(std::move(spec));
  return true;
}

bool replace_global_filter(LogFilter filter) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  if (!st.sub) return false;
  detail::g_most_verbose.store(filter.most_verbose(), std::memory_order_relaxed);
  st.sub->filter = std::move(filter);
  return true;
}

bool subscriber_installed() {
  auto& st = state();
  std::shared_lock lk(st.mu);
  return st.sub.has_value();
}

void uninstall_subscriber() {
  auto& st = state();
  std::optional<SubscriberSpec> old;
  {
    std::unique_lock lk(st.mu);
    detail::g_most_verbose.store(detail::kNothing, std::memory_order_relaxed);
    old = std::move(st.sub);
    st.sub.reset();
  }
}

std::shared_ptr<LineSink> standard_output_sink() {
  static auto* sink = new std::shared_ptr<LineSink>(std::make_shared<FdSink>(STDOUT_FILENO));
  return *sink;
}

}  // namespace corvane::logging
