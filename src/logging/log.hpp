// The structured-logging facility: every log line is an event with a level,
// a target (the module path, "corvane::..."), a message and named fields.
//
//   LOG_INFO("corvane::driver", fmt::format("Charger {} connected", id),
//            logging::value("current", 16.0f), logging::text("model", model));
//
// The macros evaluate the message and the field expressions only when the
// event is enabled; a filtered-out event costs one atomic load and compare.
// Until the logging set-up (logging/setup.hpp) has installed its outputs,
// every event is dropped.
//
// This header is included everywhere: keep it light.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::logging {

// From most to least verbose. A filter at a level passes events of that level
// and of every less verbose one. There is no "off" level.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;
// The debug form shown in the set-up summary: "Level(Info)".
std::string level_debug(Level level);

// A named event field. Texts recorded with text() print quoted and escaped in
// text lines; display() values print bare; both are JSON strings in JSON
// lines. Integers, bools and floats print bare and as JSON numbers and bools
// (floats in their debug form: 16.0 -> "16.0").
//
// A Field refers to the name and to a text() value without copying them: build
// it in the call that logs it.
struct Field {
  enum class Kind : std::uint8_t { Text, Display, Bool, Int, UInt, F32, F64 };

  std::string_view name;
  Kind kind = Kind::Display;
  std::string_view text;  // Kind::Text
  std::string shown;      // Kind::Display
  union Number {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    float f;
    double d;
  } number{};
};

inline Field text(std::string_view name, std::string_view value) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Text;
  f.text = value;
  return f;
}

inline Field display(std::string_view name, std::string value) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Display;
  f.shown = std::move(value);
  return f;
}

inline Field value(std::string_view name, bool v) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Bool;
  f.number.b = v;
  return f;
}

template <std::integral T>
requires(!std::same_as<T, bool>) Field value(std::string_view name, T v) {
  Field f;
  f.name = name;
  if constexpr (std::signed_integral<T>) {
    f.kind = Field::Kind::Int;
    f.number.i = static_cast<std::int64_t>(v);
  } else {
    f.kind = Field::Kind::UInt;
    f.number.u = static_cast<std::uint64_t>(v);
  }
  return f;
}

inline Field value(std::string_view name, float v) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::F32;
  f.number.f = v;
  return f;
}

inline Field value(std::string_view name, double v) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::F64;
  f.number.d = v;
  return f;
}

// Texts go through text() or display(); a pointer would otherwise turn into a
// bool.
Field value(std::string_view name, const char* v) = delete;
Field value(std::string_view name, std::string_view v) = delete;
Field value(std::string_view name, const std::string& v) = delete;

namespace detail {

// The least verbose level that nothing passes: the value of the fast gate
// while no outputs are installed.
inline constexpr std::uint8_t kNothing = 5;

// The most verbose level that the global filter can pass for any target
// (kNothing while logging is not set up). Kept by the installed subscriber.
extern std::atomic<std::uint8_t> g_most_verbose;

bool enabled_slow(Level level, std::string_view target) noexcept;
// Dispatches an event that enabled() passed.
void emit_enabled(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {});

}  // namespace detail

// Whether an event of this level and target would reach any output: the
// global filter and the outputs' own levels.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::g_most_verbose.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

// Logs one event (after checking enabled()).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace corvane::logging

#define CORVANE_LOG(level, target, message, ...)                                        \
  do {                                                                                  \
    const ::corvane::logging::Level corvane_log_level_ = (level);                       \
    const ::std::string_view corvane_log_target_ = (target);                            \
    if (::corvane::logging::enabled(corvane_log_level_, corvane_log_target_)) {         \
      ::corvane::logging::detail::emit_enabled(corvane_log_level_, corvane_log_target_, \
                                               (message)__VA_OPT__(, {__VA_ARGS__}));   \
    }                                                                                   \
  } while (0)

#define LOG_TRACE(target, message, ...) \
  CORVANE_LOG(::corvane::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  CORVANE_LOG(::corvane::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  CORVANE_LOG(::corvane::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  CORVANE_LOG(::corvane::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(target, message, ...) \
  CORVANE_LOG(::corvane::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
