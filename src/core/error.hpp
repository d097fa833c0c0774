// AppError: the program-wide error value. Every variant carries an operator
// text; callers show failures by displaying the error and rarely look at the
// variant. Charger transport failures keep their classification inside
// ChargerIo; an error of any variant may be marked as a refusal (see
// exchange_failure below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace corvane {

enum class ChargerIoClass : std::uint8_t {
  Timeout,
  ConnectionLost,
  ConnectionRefused,
  ModbusException,
  InvalidResponse,
  InvalidValue,
  NotPermitted,
  NotInitialized,
  Unclassified,
};

std::string_view to_string(ChargerIoClass c);

struct ChargerIoError {
  ChargerIoClass cls = ChargerIoClass::Unclassified;
  std::optional<std::uint8_t> code;  // Modbus exception code, when the charger sent one
  std::string message;

  friend bool operator==(const ChargerIoError&, const ChargerIoError&) = default;
};

class AppError {
 public:
  // Declaration order is part of the contract (debug form, matching).
  enum class Kind : std::uint8_t {
    ChargerIo,
    Config,
    Modbus,
    Mqtt,
    Web,
    Serialization,
    Io,
    Network,
    Api,
    Auth,
    Validation,
    Timeout,
    Update,
    Generic,
  };

  static AppError charger_io(ChargerIoError e);
  static AppError config(std::string message) { return {Kind::Config, std::move(message)}; }
  static AppError modbus(std::string message) { return {Kind::Modbus, std::move(message)}; }
  static AppError mqtt(std::string message) { return {Kind::Mqtt, std::move(message)}; }
  static AppError web(std::string message) { return {Kind::Web, std::move(message)}; }
  static AppError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static AppError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AppError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static AppError api(std::string message) { return {Kind::Api, std::move(message)}; }
  static AppError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
  static AppError validation(std::string field, std::string message);
  static AppError timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static AppError update(std::string message) { return {Kind::Update, std::move(message)}; }
  static AppError generic(std::string message) { return {Kind::Generic, std::move(message)}; }

  // The same error marked as a refusal: the charger, or the service it is
  // reached through, answered the request and refused it (an HTTP 4xx, a
  // value it rejected), or the adapter refused it itself on what it knows
  // (a current out of its range, a command the state the charger just
  // reported does not allow). The display and debug forms stay as they are.
  AppError refusal() && {
    refusal_ = true;
    return std::move(*this);
  }
  AppError refusal() const& { return AppError(*this).refusal(); }
  bool marked_refusal() const noexcept { return refusal_; }

  // The same error naming the current, in amperes, that the charger needs in
  // force before it takes the request (one that charges only at its own
  // maximum, above the current in force). The text says what the charger
  // needs; what the owner can change to reach it is the driver's to say.
  AppError needing_current(float amps) && {
    needed_current_a_ = amps;
    return std::move(*this);
  }
  std::optional<float> needed_current() const noexcept { return needed_current_a_; }
  // The same error naming its failure for a page that tells it in the
  // owner's words: a lower-case word of the module that made it ("stalled",
  // "too_large") and the figures it ran into, each by its name
  // ("limit_bytes", "limit_seconds"). The display and debug forms stay as
  // they are.
  using FailureFigures = std::vector<std::pair<std::string, std::uint64_t>>;
  AppError with_failure(std::string failure, FailureFigures figures = {}) && {
    failure_ = std::move(failure);
    failure_figures_ = std::move(figures);
    return std::move(*this);
  }
  const std::string& failure() const noexcept { return failure_; }
  const FailureFigures& failure_figures() const noexcept { return failure_figures_; }

  Kind kind() const noexcept { return kind_; }
  // The payload text; for ChargerIo the inner error's message.
  const std::string& message() const noexcept;
  // The field path of a Validation error; empty for the other kinds.
  const std::string& field() const noexcept { return field_; }
  // The inner error of a ChargerIo error, else null.
  const ChargerIoError* charger_io_error() const noexcept {
    return kind_ == Kind::ChargerIo ? &io_ : nullptr;
  }

  // The display form, for example "Configuration error: bad value".
  std::string to_string() const;
  // The debug form, for example Config { message: "bad value" }; pretty puts
  // each field on its own line.
  std::string debug_string(bool pretty = false) const;

  // An AppError never has an underlying cause: it is the last link of a chain.
  const AppError* source() const noexcept { return nullptr; }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}

  Kind kind_;
  bool refusal_ = false;
  std::optional<float> needed_current_a_;
  std::string failure_;
  FailureFigures failure_figures_;
  std::string field_;
  std::string message_;
  ChargerIoError io_;
};

std::string_view to_string(AppError::Kind k);

// The display text of an operating-system error the way the I/O layer prints
// it: the system's description followed by " (os error N)".
std::string io_error_text(std::error_code ec);
// Io whose message is io_error_text(ec).
AppError io_error_to_app_error(std::error_code ec);
// Io built from the current errno.
AppError last_os_error();

// What a failed exchange with a charger, or with the service it is reached
// through, says about it. The one rule for every family: an adapter drops
// its readings and its link only for NoAnswer, the driver shows "Charger
// refused the current" only for Refused, and retries building an adapter
// only for NoAnswer.
enum class ExchangeFailure : std::uint8_t {
  // The refusals, named: an error marked refusal(), the charger's Modbus
  // exception answers that refuse a request (illegal function, data address
  // or data value), and the charger I/O classes of a value refused
  // (InvalidValue) and of an operation not allowed (NotPermitted).
  Refused,
  // Nothing was asked of the charger: a setting refused (Config) or a check
  // of the service's own (Validation: a field, a write permit that a change
  // of the driver's state voided), when not marked as a refusal.
  NotAsked,
  // Everything else: no answer, or none that could be taken as one. Time-
  // outs, connections lost, refused or never made, the network, a request
  // that failed, a back-off after the service's own faults, I/O errors, an
  // answer that could not be read.
  NoAnswer,
};

ExchangeFailure exchange_failure(const AppError& e);
// exchange_failure(e) == ExchangeFailure::NoAnswer.
bool no_answer(const AppError& e);
// exchange_failure(e) == ExchangeFailure::Refused.
bool refused(const AppError& e);

// Whether an HTTP status is the refusal of the request it answers: 400 to
// 499 but 408 and 429, which say that the request was not served in time
// or not served yet (the service's load), not that it was refused.
bool refusing_status(int status);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace corvane

template <>
struct fmt::formatter<corvane::AppError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::AppError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
