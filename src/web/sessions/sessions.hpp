// GET /api/sessions: the completed charging sessions the driver retains,
// newest first, with totals over them and the currency to show costs in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "session/history.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::sessions {

struct SessionTotals {
  std::size_t count = 0;
  double energy_kwh = 0.0;
  double pv_energy_kwh = 0.0;
  double grid_energy_kwh = 0.0;
  std::optional<double> cost;        // over the sessions that have one
  std::optional<double> saved_cost;  // over the sessions that have one
  std::optional<ports::UtcTime> first_start;
};

struct SessionsView {
  std::vector<session::CompletedSessionRecord> sessions;  // newest first
  SessionTotals totals;
  std::string currency;
};

// The view of a retained list kept oldest first.
SessionsView sessions_view(const std::vector<session::CompletedSessionRecord>& retained,
                           std::string currency);

// The compact JSON of the answer.
std::string sessions_json(const SessionsView& view);

// GET /api/sessions. The driver lock is held only while the list is copied.
boost::asio::awaitable<http::Response> list(AppState state);

}  // namespace corvane::web::sessions
