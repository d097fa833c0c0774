// The producer's link to the GX broker across its sessions: what is logged
// while it fails and when it is back, and whether another client keeps
// taking its session over.
//
// A failure is told by the one rule for recurring failures: warned once;
// while the link stays down later failures go to DEBUG and are warned again
// at most every 600 s, with their count. A
// CONNACK alone is no recovery: the link counts as back once a session has
// stood for 30 s (two keep-alive periods) after it, and that is told once at
// INFO. A broker that ends the session with reason 0x8E (session taken
// over), or three sessions in a row that end within 5 s of their CONNACK,
// mean that another client connects with this station's client id: warned
// once for the producer's life, shown on Health (the station watch) until a
// session stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/recurring_failure.hpp"
#include "ports/clock.hpp"

namespace corvane::victron_mqtt {

inline constexpr std::uint8_t kSessionTakenOver = 0x8E;

class BrokerLink {
 public:
  explicit BrokerLink(std::string client_id) : client_id_(std::move(client_id)) {}

  // A CONNACK at `now`.
  void connected(ports::MonoTime now);
  // When the session connected last is to be judged as standing; none
  // without one, or once it was judged.
  std::optional<ports::MonoTime> stands_at() const;
  // Judges the session at `now`: from `stands_at()` on it stands.
  void check_stands(ports::MonoTime now);
  // The broker ended the session at `now`, with the reason of its
  // DISCONNECT or, closing the connection, without one.
  void ended_by_broker(std::optional<std::uint8_t> reason, ports::MonoTime now);
  // The session is over, however it ended.
  void session_ended() { connected_at_.reset(); }
  // A failure of the link, logged as `message` with `error`.
  void failed(std::string_view message, std::string_view error, ports::MonoTime now);

  bool lost() const { return trouble_.failing(); }

 private:
  void taken_over(std::string_view how);

  std::string client_id_;
  std::optional<ports::MonoTime> connected_at_;
  bool judged_ = false;
  logging::RecurringFailure trouble_;
  unsigned short_sessions_ = 0;  // in a row, each ended within 5 s of its CONNACK
  bool takeover_warned_ = false;
};

}  // namespace corvane::victron_mqtt
