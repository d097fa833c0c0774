/*
 * Carries each wanted event from the emitting thread to the sinks, on that same thread. emit asks
 * enabled, then hands over to detail::emit_enabled, which stamps the event and either formats it
 * for the outputs or, before a subscriber exists, keeps a copy if holding is on. Emitters lock the
 * one shared State in shared mode; installing, replacing the filter and removing lock it
 * exclusively. hold_early_events has an effect only before install_subscriber, which writes out
 * what was kept and ends the holding.
 */
#include "logging/subscriber.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/runtime_level.hpp"

namespace corvane::logging {

namespace detail {
// Stored here only while State::mu is held exclusively, together with the change it reflects:
// holding begins, a filter is set, or the subscriber is removed.
std::atomic<std::uint8_t> g_most_verbose{kNothing};
}  // namespace detail

namespace {

// An event kept before the subscriber exists, with copies of its texts.
struct HeldField {
  std::string name;
  Field::Kind kind = Field::Kind::Display;
  std::string text;  // Text and Display
  Field::Number number{};
};

struct HeldEvent {
  ports::UtcTime time;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<HeldField> fields;
};

// The events kept while early events are held (below the limit; the rest
// are counted).
struct EarlyEvents {
  std::shared_ptr<const ports::Clock> clock;
  std::vector<HeldEvent> events;
  std::size_t dropped = 0;
};

// Lock order is mu, then early_mu. The second mutex is needed because emit_enabled holds mu only
// shared, so two threads could otherwise append to the same vector at once.
struct State {
  std::shared_mutex mu;
  std::optional<SubscriberSpec> sub;   // under mu
  std::optional<EarlyEvents> early;    // under mu; only while no subscriber
  std::mutex early_mu;                 // appends to `early` under a shared lock of mu
};

// Never destroyed: threads may log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

bool output_wants(const LogOutput& out, Level level, Level runtime_level) {
  // A higher Level is more severe: with a threshold of Info, Warn passes and Debug does not.
  auto threshold = out.filter == LogOutput::Filter::Fixed ? out.level : runtime_level;
  return level >= threshold;
}

class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    // Held over the whole loop: write may take only part of a line, say 60 of 100 bytes, and
    // another thread's line must not land before the remaining 40.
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

HeldEvent hold(ports::UtcTime time, Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields) {
  HeldEvent e{time, level, std::string(target), std::string(message), {}};
  e.fields.reserve(fields.size());
  for (const Field& f : fields) {
    HeldField h;
    h.name = std::string(f.name);
    h.kind = f.kind;
    if (f.kind == Field::Kind::Text) h.text = std::string(f.text);
    if (f.kind == Field::Kind::Display) h.text = f.shown;
    h.number = f.number;
    e.fields.push_back(std::move(h));
  }
  return e;
}

void write_event(const SubscriberSpec& sub, const LogEvent& event, Level runtime_level) {
  // Bit i stands for output i, so outputs 0 and 2 give 5. The line is formatted once for all of
  // them, and not at all when none wants it; the 32 bits are why both loops stop at index 31.
  std::uint32_t wanted = 0;
  for (std::size_t i = 0; i < sub.outputs.size() && i < 32; ++i) {
    if (output_wants(sub.outputs[i], event.level, runtime_level)) wanted |= 1u << i;
  }
  if (wanted == 0) return;
  fmt::memory_buffer line;
  format_line(line, event, sub.style);
  std::string_view text(line.data(), line.size());
  for (std::size_t i = 0; i < sub.outputs.size() && i < 32; ++i) {
    if (wanted & (1u << i)) sub.outputs[i].sink->write_line(text);
  }
}

// Writes the held events through the new subscriber's filter and outputs.
void write_held(const SubscriberSpec& sub, const EarlyEvents& early) {
  // Held events are judged by the runtime level at installation, read once for the whole batch,
  // not by the level in force when they were emitted.
  const auto runtime_level = current_runtime_log_level();
  for (const HeldEvent& e : early.events) {
    if (!sub.filter.enabled(e.level, e.target)) continue;
    std::vector<Field> fields;
    fields.reserve(e.fields.size());
    for (const HeldField& h : e.fields) {
      Field f;
      f.name = h.name;
      f.kind = h.kind;
      if (h.kind == Field::Kind::Text) f.text = h.text;
      if (h.kind == Field::Kind::Display) f.shown = h.text;
      f.number = h.number;
      fields.push_back(std::move(f));
    }
    write_event(sub, LogEvent{e.time, e.level, e.target, e.message, fields}, runtime_level);
  }
  // With 1003 events of the held levels before the set-up, the first 1000 are kept and this line
  // reports 3.
  if (early.dropped > 0) {
    constexpr std::string_view kTarget = "corvane::logging";
    const auto message = fmt::format("{} log events from before the logging set-up were not kept", early.dropped);
    if (sub.filter.enabled(Level::Warn, kTarget)) {
      write_event(sub, LogEvent{sub.clock->now_utc(), Level::Warn, kTarget, message, {}}, runtime_level);
    }
  }
}

}  // namespace

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
  auto& st = state();
  std::shared_lock lk(st.mu);
  if (!st.sub) return st.early.has_value() && level >= kHeldLevel;
  if (!st.sub->filter.enabled(level, target)) return false;
  auto runtime_level = current_runtime_log_level();
  for (const auto& out : st.sub->outputs) {
    if (output_wants(out, level, runtime_level)) return true;
  }
  return false;
}

// Does not consult the global filter again, so callers need a yes from enabled first. The holding
// test is repeated because the state may change between the two calls. Sinks run under the shared
// lock, so a sink must not log: its thread would lock mu twice.
void emit_enabled(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  auto& st = state();
  std::shared_lock lk(st.mu);
  if (!st.sub) {
    if (!st.early || level < kHeldLevel) return;
    std::lock_guard early_lk(st.early_mu);
    auto& early = *st.early;
    if (early.events.size() >= kEarlyEventLimit) {
      ++early.dropped;
      return;
    }
    early.events.push_back(hold(early.clock->now_utc(), level, target, message, fields));
    return;
  }
  const auto& sub = *st.sub;
  write_event(sub,
              LogEvent{sub.clock->now_utc(), level, target, message,
                       std::span<const Field>(fields.begin(), fields.size())},
              current_runtime_log_level());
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
  // Read before spec is moved into the state on the next line.
  detail::g_most_verbose.store(spec.filter.most_verbose(), std::memory_order_relaxed);
  st.sub.emplace(std::move(spec));
  // Written under the exclusive lock: no event of another thread comes
  // between them.
  const auto& sub = *st.sub;
  if (!sub.opening_message.empty() && sub.filter.enabled(Level::Info, sub.opening_target)) {
    write_event(sub, LogEvent{sub.clock->now_utc(), Level::Info, sub.opening_target, sub.opening_message, {}},
                current_runtime_log_level());
  }
  if (st.early) {
    write_held(*st.sub, *st.early);
    st.early.reset();
  }
  return true;
}

void hold_early_events(std::shared_ptr<const ports::Clock> clock) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  if (st.sub || st.early) return;
  st.early.emplace();
  st.early->clock = clock ? std::move(clock) : ports::SystemClock::shared();
  detail::g_most_verbose.store(static_cast<std::uint8_t>(kHeldLevel), std::memory_order_relaxed);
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
    // Taken out so that the outputs are destroyed after the lock is released; a moved-from
    // optional still counts as engaged, hence the reset that follows.
    old = std::move(st.sub);
    st.sub.reset();
    st.early.reset();
  }
}

std::shared_ptr<LineSink> standard_output_sink() {
  // One shared sink means one mutex for all who obtain it here, and the pointer, never deleted,
  // keeps it alive until the process ends.
  static auto* sink = new std::shared_ptr<LineSink>(std::make_shared<FdSink>(STDOUT_FILENO));
  return *sink;
}

}  // namespace corvane::logging
