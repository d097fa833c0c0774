/*
 * Judges how the sessions with the GX broker go and decides what is logged about them. `connected`
 * opens a judgement, `check_stands` closes it in the session's favour after 30 s, and
 * `ended_by_broker` counts sessions that broke off early. The end has to be told before
 * `session_ended` forgets the CONNACK time, or a short session is not recognised.
 */
#include "victron_mqtt/broker_link.hpp"

#include <chrono>

#include "logging/log.hpp"
#include "victron_mqtt/station_watch.hpp"

namespace corvane::victron_mqtt {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLinkTarget = "corvane::victron_mqtt::transport";
constexpr auto kStandsAfter = 30s;
constexpr auto kJustAfterConnAck = 5s;
constexpr unsigned kShortSessionsForTakeover = 3;

}  // namespace

void BrokerLink::connected(ports::MonoTime now) {
  connected_at_ = now;
  judged_ = false;
}

std::optional<ports::MonoTime> BrokerLink::stands_at() const {
  if (!connected_at_ || judged_) return std::nullopt;
  return *connected_at_ + kStandsAfter;
}

void BrokerLink::check_stands(ports::MonoTime now) {
  const auto at = stands_at();
  if (!at || now < *at) return;
  judged_ = true;
  short_sessions_ = 0;
  station_watch().takeover_ended();
  if (const auto failures = trouble_.succeeded()) {
    LOG_INFO(kLinkTarget, "Victron MQTT transport restored", logging::value("failures", failures));
  }
}

void BrokerLink::ended_by_broker(std::optional<std::uint8_t> reason, ports::MonoTime now) {
  if (reason == kSessionTakenOver) {
    taken_over("the broker ended the session as taken over by another client");
  } else if (connected_at_ && !judged_ && now - *connected_at_ < kJustAfterConnAck) {
    // The count is not reset at three, so a fourth short session in a row reports the takeover
    // again.
    if (++short_sessions_ >= kShortSessionsForTakeover) {
      taken_over("sessions end just after the broker accepts them");
    }
  } else {
    // An end without a CONNACK, or 5 s or more after it, breaks the row.
    short_sessions_ = 0;
  }
}

void BrokerLink::failed(std::string_view message, std::string_view error, ports::MonoTime now) {
  const auto note = trouble_.failed(now);
  if (note.level != logging::Level::Warn) {
    LOG_DEBUG(kLinkTarget, message, logging::text("error", error));
  } else if (!note.still) {
    LOG_WARN(kLinkTarget, message, logging::text("error", error));
  } else {
    LOG_WARN(kLinkTarget, "Victron MQTT transport still failing", logging::text("error", error),
             logging::value("failures", note.failures));
  }
}

void BrokerLink::taken_over(std::string_view how) {
  // The watch is told each time, before the check below, because a standing session ends the
  // notice there while the warning stays given.
  station_watch().taken_over(client_id_);
  if (takeover_warned_) return;
  takeover_warned_ = true;
  LOG_WARN(
      kLinkTarget,
      "Another MQTT client connects to the GX broker with this station's client id and takes its session "
      "over; give each installation its own client id (victron_mqtt.client_id)",
      logging::text("client_id", client_id_), logging::text("seen", how));
}

}  // namespace corvane::victron_mqtt
