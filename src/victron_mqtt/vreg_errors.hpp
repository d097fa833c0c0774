// The refusals of MQTT/VREG request handling: what the producer logs for a
// GX request it does not carry out, and the status word it answers a
// refused vregset with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/failure.hpp"

namespace corvane::victron_mqtt {

class VregRequestError {
 public:
  // Declaration order is part of the contract (debug form, matching).
  enum class Kind : std::uint8_t {
    UnsafeSnapshot,  // reason text
    MalformedNotify,
    MalformedGet,
    MissingCorrelationData,
    UnexpectedTopic,  // the topic
    MalformedControlWrite,
    UnsupportedControlWrite,  // VREG id
    ControlNotAcquired,
    UnsafeControlSnapshot,  // reason text
    DriverCommandQueueClosed,
    SettingRefused,  // VREG id
  };

  static VregRequestError unsafe_snapshot(std::string reason) {
    return {Kind::UnsafeSnapshot, std::move(reason)};
  }
  static VregRequestError malformed_notify() { return {Kind::MalformedNotify}; }
  static VregRequestError malformed_get() { return {Kind::MalformedGet}; }
  // `verb`: the request's, "vregget" or "vregset".
  static VregRequestError missing_correlation_data(std::string verb = "vregget") {
    return {Kind::MissingCorrelationData, std::move(verb)};
  }
  static VregRequestError unexpected_topic(std::string topic) {
    return {Kind::UnexpectedTopic, std::move(topic)};
  }
  static VregRequestError malformed_control_write() { return {Kind::MalformedControlWrite}; }
  static VregRequestError unsupported_control_write(std::uint16_t id) {
    return {Kind::UnsupportedControlWrite, {}, id};
  }
  static VregRequestError control_not_acquired() { return {Kind::ControlNotAcquired}; }
  static VregRequestError unsafe_control_snapshot(std::string reason) {
    return {Kind::UnsafeControlSnapshot, std::move(reason)};
  }
  static VregRequestError driver_command_queue_closed() { return {Kind::DriverCommandQueueClosed}; }
  static VregRequestError setting_refused(std::uint16_t id) { return {Kind::SettingRefused, {}, id}; }

  Kind kind() const noexcept { return kind_; }
  // The reason of the two unsafe kinds, the topic of UnexpectedTopic, the
  // request's verb of MissingCorrelationData; else empty.
  const std::string& text() const noexcept { return text_; }
  // The id of UnsupportedControlWrite and SettingRefused; else 0.
  std::uint16_t id() const noexcept { return id_; }

  // The display text, for example "unsupported control VREG write: 0xe3a7".
  std::string to_string() const;
  // The variant's name, then its payload in parentheses: the text quoted,
  // the id in decimal. For example SettingRefused(268).
  std::string debug_string() const;

  friend bool operator==(const VregRequestError&, const VregRequestError&) = default;

 private:
  VregRequestError(Kind kind, std::string text = {}, std::uint16_t id = 0)
      : kind_(kind), text_(std::move(text)), id_(id) {}

  Kind kind_;
  std::string text_;
  std::uint16_t id_ = 0;
};

// The two status bytes that answer a refused vregset carrying correlation
// data: 83 02 (cannot be done now), 80 01 (not writable), 83 04 (malformed
// or refused value); none for the other kinds, which are only logged.
std::optional<std::string> vreg_error_status_reply(const VregRequestError& error);

// The error in the program's failure form (no causes).
Failure to_failure(const VregRequestError& error);

// The producer's context texts around lower-level errors.
inline constexpr const char* kQueueSubscription = "queue Victron MQTT/VREG subscription";
inline constexpr const char* kQueueSubscriptions = "queue Victron MQTT/VREG subscriptions";
inline constexpr const char* kQueueHeartbeat = "queue Victron MQTT heartbeat";
inline constexpr const char* kQueueBootstrapHeartbeat = "queue Victron MQTT bootstrap heartbeat";
inline constexpr const char* kPrepareSession = "prepare Victron MQTT/VREG session";
inline constexpr const char* kPublishReply = "publish Victron MQTT/VREG reply";
inline constexpr const char* kQueueNotification = "queue Victron MQTT/VREG live-state notification";
inline constexpr const char* kDecodeTopic = "decode Victron MQTT/VREG request topic";
inline constexpr const char* kBrokerDisconnected = "Victron MQTT broker disconnected";

}  // namespace corvane::victron_mqtt

template <>
struct fmt::formatter<corvane::victron_mqtt::VregRequestError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::victron_mqtt::VregRequestError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
