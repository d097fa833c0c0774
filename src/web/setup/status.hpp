// What the setup wizard asks before it shows a step: whether first-run setup
// is still required and which values to offer. Reads state only.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::setup {

struct SetupGxDefault {
  bool enabled = false;
  std::string ip;
  std::uint16_t port = 0;
  bool via_mqtt = false;
};

struct SetupGxControlDefault {
  std::string host;
  std::uint16_t port = 0;
  bool on_gx = false;
  bool paired = false;
};

struct SetupStatusResponse {
  bool required = false;
  bool editable = false;
  bool dummy_selected = false;
  bool single_phase_only_default = false;
  bool claim_required = false;  // no claim code: always false
  std::string username_default;
  SetupGxDefault victron_gx_default;
  SetupGxControlDefault gx_control_default;
  // This build has an address to send usage reports to; without one the
  // wizard says that nothing is sent, whatever the owner chooses.
  bool product_metrics_upload_address_configured = true;

  // The members in declaration order.
  nlohmann::ordered_json to_json() const;
};

// True exactly while the latest driver snapshot names the state
// "SetupRequired".
bool is_setup_required(const AppState& state);

// GET /api/setup/status: 200 with the SetupStatusResponse. No account
// secret and, while setup is required, no account name ("admin").
boost::asio::awaitable<SetupStatusResponse> setup_status_of(const AppState& state);
boost::asio::awaitable<http::Response> setup_status(AppState state, const http::Request& req);

}  // namespace corvane::web::setup
