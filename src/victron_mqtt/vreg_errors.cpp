/*
 * Turns a request error into what is logged or answered: a display text, a debug form, two status
 * bytes or a Failure. The error's kind selects the form, and the stored text or id is filled in
 * where that form shows it. to_string() lists every kind, while debug_string() and
 * vreg_error_status_reply() have a default branch that would silently take in a new kind.
 */
#include "victron_mqtt/vreg_errors.hpp"

#include <array>
#include <string_view>

#include "core/text.hpp"

namespace corvane::victron_mqtt {

namespace {

// Indexed by the numeric value of Kind, so the names must keep the enum's declaration order and
// grow together with it.
constexpr std::array<std::string_view, 11> kNames = {
    "UnsafeSnapshot",           "MalformedNotify",    "MalformedGet",
    "MissingCorrelationData",   "UnexpectedTopic",    "MalformedControlWrite",
    "UnsupportedControlWrite",  "ControlNotAcquired", "UnsafeControlSnapshot",
    "DriverCommandQueueClosed", "SettingRefused",
};

}  // namespace

std::string VregRequestError::to_string() const {
  switch (kind_) {
    case Kind::UnsafeSnapshot:
      return fmt::format("unsafe discovery snapshot: {}", text_);
    case Kind::MalformedNotify:
      return "vregnotify payload must contain 16-bit IDs";
    case Kind::MalformedGet:
      return "vregget payload must contain exactly one 16-bit ID";
    case Kind::MissingCorrelationData:
      return fmt::format("{} request has no correlation data", text_);
    case Kind::UnexpectedTopic:
      return fmt::format("unexpected MQTT/VREG topic: {}", text_);
    case Kind::MalformedControlWrite:
      return "malformed control VREG write";
    case Kind::UnsupportedControlWrite:
      // The width of 6 includes the 0x prefix, so an id has four hex digits: 268 prints as 0x010c.
      return fmt::format("unsupported control VREG write: {:#06x}", id_);
    case Kind::ControlNotAcquired:
      return "GX Auto control has not been acquired";
    case Kind::UnsafeControlSnapshot:
      return fmt::format("unsafe control snapshot: {}", text_);
    case Kind::DriverCommandQueueClosed:
      return "driver command queue is closed";
    case Kind::SettingRefused:
      return fmt::format("EVCS setting value refused: {:#06x}", id_);
  }
  return {};
}

std::string VregRequestError::debug_string() const {
  const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::UnsafeSnapshot:
    case Kind::UnexpectedTopic:
    case Kind::UnsafeControlSnapshot:
      return fmt::format("{}({})", name, debug_quoted(text_));
    case Kind::UnsupportedControlWrite:
    case Kind::SettingRefused:
      return fmt::format("{}({})", name, id_);
    default:
      return std::string(name);
  }
}

std::optional<std::string> vreg_error_status_reply(const VregRequestError& error) {
  switch (error.kind()) {
    case VregRequestError::Kind::ControlNotAcquired:
    case VregRequestError::Kind::UnsafeControlSnapshot:
    case VregRequestError::Kind::DriverCommandQueueClosed:
      // The same value as kStatusNotNow, high byte first; the two replies below match
      // kStatusUnsupported and kStatusBadValue.
      return std::string("\x83\x02", 2);
    case VregRequestError::Kind::UnsupportedControlWrite:
      return std::string("\x80\x01", 2);
    case VregRequestError::Kind::MalformedControlWrite:
    case VregRequestError::Kind::SettingRefused:
      return std::string("\x83\x04", 2);
    default:
      // MissingCorrelationData ends here too, as a reply without that data could not be matched to
      // its request.
      return std::nullopt;
  }
}

// Only the display text survives, so the status reply has to be taken from the error itself, not
// from the Failure.
Failure to_failure(const VregRequestError& error) {
  return Failure(error.to_string());
}

}  // namespace corvane::victron_mqtt
