/*
 * Checks a WARP charger over HTTP and then keeps its WebSocket telemetry flowing into WarpState.
 * run_warp_telemetry repeats discover_warp until it succeeds, unless told that discovery is done,
 * and then alternates run_connection and end_connection until its task is stopped. A text frame
 * goes from the connection through apply_warp_frame and parse_warp_frame to
 * WarpState::apply_message. Failures travel as return values: a bad frame, a closed socket or
 * silence ends the connection, after which end_connection resets the state, pauses and reads the
 * control flags again before the next connect.
 */
#include "charger_adapters/warp_http/stream.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::warp {
namespace {

using nlohmann::json;

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Exact match against the string elements; a document that is not an array holds no features. The
// is_string test must come first, because get_ref throws on an element of another type.
bool contains(const json& features, std::string_view name) {
  if (!features.is_array()) return false;
  return std::any_of(features.begin(), features.end(),
                     [&](const json& f) { return f.is_string() && f.get_ref<const std::string&>() == name; });
}

// Strict in both directions: a missing or non-boolean member gives false whichever `value` is
// asked for. For `{}` the tests for true and for false both fail, so a caller takes an unclear
// answer as "not shown".
bool member_is(const json& object, std::string_view name, bool value) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>() == value;
}

std::optional<std::string> string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The end of the JSON value starting at `i` (which is not white space), as
// far as bracket and string structure tell; npos when it never closes.
std::size_t value_end(std::string_view s, std::size_t i) {
  // Needs `i` inside `s`; parse_warp_frame has checked that before it calls.
  const char first = s[i];
  if (first == '{' || first == '[' || first == '"') {
    // Counts braces and brackets together, so `{]` closes here and is left for json::parse to
    // refuse. For `{"a":[1]}` the depth goes 1, 2, 1, 0 and the result is 9, one past the last
    // brace.
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that `\"` does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the value; inside an object or array the scan goes on
          // to the closing bracket.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return std::string_view::npos;
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number or literal runs to the next white space or structural start.
  while (i < s.size() && !json_space(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  // Commas and stray closing brackets stay in the token, so `1,2` reaches json::parse in one piece
  // and is refused there. The first character is none of the stop characters, so the end lies past
  // the start and the caller's loop advances.
  return i;
}

}  // namespace

// Cuts the frame with value_end and parses each slice by itself. For `{"a":1}`, a line feed and
// `{"b":2}` the slices are 0 to 7 and 8 to 15.
AppResult<std::vector<json>> parse_warp_frame(std::string_view text) {
  std::vector<json> values;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && json_space(text[i])) ++i;
    if (i >= text.size()) break;
    const std::size_t end = value_end(text, i);
    if (end == std::string_view::npos) return Err(AppError::api("Invalid WARP telemetry JSON"));
    // The last two arguments mean no callback and no exceptions: bad JSON comes back as a
    // discarded value, tested next.
    auto value = json::parse(text.begin() + static_cast<std::ptrdiff_t>(i),
                             text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (value.is_discarded()) return Err(AppError::api("Invalid WARP telemetry JSON"));
    values.push_back(std::move(value));
    i = end;
  }
  if (values.empty()) return Err(AppError::api("Invalid WARP telemetry JSON"));
  return values;
}

// Because parsing comes first, a syntax error at the end of a frame leaves `state` untouched. A
// message refused later is different: the ones before it have been applied already, and nothing is
// rolled back here.
AppResult<void> apply_warp_frame(WarpState& state, std::string_view text) {
  auto values = parse_warp_frame(text);
  if (!values) return Err(values.error());
  for (auto& value : *values) {
    if (value.is_array()) {
      for (auto& element : value) {
        // Only one level of array is unpacked; an empty array applies nothing and counts as
        // success.
        if (auto r = state.apply_message(std::move(element)); !r) return r;
      }
    } else if (auto r = state.apply_message(std::move(value)); !r) {
      return r;
    }
  }
  return {};
}

AppResult<std::string> warp_websocket_url(std::string_view base_url) {
  constexpr std::string_view kScheme = "http://";
  if (!ascii_iequals(base_url.substr(0, kScheme.size()), kScheme))
    return Err(AppError::api("Invalid WARP address"));
  // Cannot throw, since the scheme check has shown that the text is at least this long.
  std::string_view rest = base_url.substr(kScheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information before an '@' is refused, not carried over into the WebSocket URL.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Err(AppError::api("Invalid WARP WebSocket authority"));
  }
  return "ws://" + std::string(authority) + "/ws";
}

boost::asio::awaitable<void> warp_backoff_sleep(ports::Timer& timer, ports::Duration& backoff) {
  co_await timer.sleep(backoff);
  // Starting at 1 s the pauses are 1, 2, 4, 8, 16, 30, 30: doubling 16 gives 32, which the maximum
  // cuts to 30.
  backoff = std::min<ports::Duration>(backoff * 2, kWarpBackoffMax);
}

boost::asio::awaitable<AppResult<void>> discover_warp(WarpClient& client, WarpState& state) {
  auto features = co_await client.request("/info/features", std::nullopt, std::nullopt);
  if (!features) co_return Err(features.error());
  auto name = co_await client.request("/info/name", std::nullopt, std::nullopt);
  if (!name) co_return Err(name.error());
  const auto type = string_member(*name, "type");
  const auto display_type = string_member(*name, "display_type");
  // Both members must be present and fit; "Pro" may stand anywhere in display_type but is matched
  // with its case.
  if (!type || (*type != "warp2" && *type != "warp3") || !display_type ||
      display_type->find("Pro") == std::string::npos) {
    co_return Err(AppError::api("This integration supports WARP2 Pro and WARP3 Pro"));
  }
  const bool warp3 = *type == "warp3";
  if (warp3) {
    auto pas = co_await client.request("/evse/phase_auto_switch", std::nullopt, std::nullopt);
    if (!pas) co_return Err(pas.error());
    // Only an explicit false passes; an answer without a boolean "enabled" is refused too.
    if (!member_is(*pas, "enabled", false)) {
      co_return Err(AppError::api("Disable WARP automatic phase switching before enabling Corvane control"));
    }
  }
  const bool meters_api = contains(*features, "meters");
  if (!meters_api && !(contains(*features, "meter") && contains(*features, "meter_all_values") &&
                       state.meter_index() == 0)) {
    co_return Err(AppError::api("WARP must expose a meter with phase currents"));
  }
  auto external = co_await client.request("/evse/external_enabled", std::nullopt, std::nullopt);
  if (!external) co_return Err(external.error());

  // Taken after the last co_await, so the mutex is not held across a suspension, and a request or
  // check that fails above leaves the record and flags as they were.
  std::lock_guard lk(state.mu);
  state.record.reset_readings();
  state.record.uses_meters_api = meters_api;
  state.record.product = display_type;
  state.record.serial = string_member(*name, "uid");
  state.record.firmware.reset();
  state.checks_phase_auto_switch = warp3;
  // Holds for both models: a warp3 has just passed the check, and for a warp2 there is nothing to
  // check.
  state.phase_auto_switch_off = true;
  state.external_control = member_is(*external, "enabled", true);
  co_return AppResult<void>{};
}

namespace {

// Ends once the connection has gone quiet: no message for
// kWarpQuietBeforePing, then a ping that no pong answers within `timeout`
// (or that cannot be sent). Restarted for every message.
boost::asio::awaitable<void> watch_liveness(WarpStreamConnection& connection, ports::Timer& timer,
                                            ports::Duration timeout) {
  while (true) {
    co_await timer.sleep(kWarpQuietBeforePing);
    // Counted before the ping goes out, so a pong that arrives while the ping is still being
    // awaited counts as an answer.
    const auto pongs = connection.pongs();
    const bool sent = co_await connection.ping();
    if (!sent) co_return;
    co_await timer.sleep(timeout);
    if (connection.pongs() == pongs) co_return;
  }
}

// One connection: connect, then read until it ends. Gives why it ended.
boost::asio::awaitable<AppError> run_connection(WarpClient& client, WarpState& state) {
  auto url = warp_websocket_url(client.base_url());
  if (!url) co_return url.error();
  auto authorization = co_await client.websocket_authorization();
  if (!authorization) co_return authorization.error();
  auto connection = co_await client.transport().connect_stream(*url, *authorization);
  if (!connection) co_return connection.error();
  // Set only once the stream is connected; end_connection uses it to tell a lost connection from
  // an attempt that failed.
  state.link_up = true;
  while (true) {
    // The watch serves as the time limit: `next` is empty when it ends before a message arrives.
    auto next = co_await runtime::timeout(watch_liveness(**connection, state.timer(), client.timeout()),
                                          (*connection)->next());
    if (!next) co_return AppError::api("WARP WebSocket went silent");
    auto& message = *next;
    switch (message.kind) {
      case WarpStreamMessage::Kind::Text:
        if (auto r = apply_warp_frame(state, message.text); !r) co_return r.error();
        break;
      case WarpStreamMessage::Kind::Binary:
        co_return AppError::api("Invalid WARP WebSocket frame");
      case WarpStreamMessage::Kind::Closed:
        co_return AppError::api("WARP WebSocket closed");
      case WarpStreamMessage::Kind::Failed:
        co_return AppError::api("WARP WebSocket connection failed");
    }
  }
}

// Logs why the telemetry is unavailable, unless the adapter let go of the
// task (a rebuild, a charger let go): its waits then ended for that reason,
// and the task ends quietly. True in that case.
boost::asio::awaitable<bool> stopped_else_logged(std::string_view message, const AppError& error) {
  const bool stopped = co_await runtime::stop_requested();
  if (!stopped) LOG_WARN(kWarpStreamTarget, message, logging::display("error", error.to_string()));
  co_return stopped;
}

boost::asio::awaitable<void> end_connection(WarpClient& client, WarpState& state, ports::Duration& backoff) {
  const bool was_up = state.link_up.exchange(false);
  state.external_control = false;
  state.reset_readings();
  // Done before the sleep, so a lost connection is retried after 1 s, while attempts that never
  // connected keep lengthening the pause.
  if (was_up) backoff = kWarpBackoffFirst;
  co_await warp_backoff_sleep(state.timer(), backoff);
  co_await client.forget_challenge();
  if (state.checks_phase_auto_switch) {
    // Cleared before asking, so a request that fails leaves the switch-off unproven.
    state.phase_auto_switch_off = false;
    auto pas = co_await client.request("/evse/phase_auto_switch", std::nullopt, std::nullopt);
    if (!pas) {
      co_await stopped_else_logged("WARP external control state unavailable", pas.error());
      co_return;
    }
    state.phase_auto_switch_off = member_is(*pas, "enabled", false);
  } else {
    state.phase_auto_switch_off = true;
  }
  auto external = co_await client.request("/evse/external_enabled", std::nullopt, std::nullopt);
  if (!external) {
    co_await stopped_else_logged("WARP external control state unavailable", external.error());
    co_return;
  }
  state.external_control = member_is(*external, "enabled", true);
}

}  // namespace

// Holding the shared pointers by value keeps client and state alive for the references passed
// down. Both loops share `backoff`: after three failed discoveries it stands at 8 s, and a first
// connect that fails waits that long.
boost::asio::awaitable<void> run_warp_telemetry(std::shared_ptr<WarpClient> client,
                                                std::shared_ptr<WarpState> state, bool discovered) {
  ports::Duration backoff = kWarpBackoffFirst;
  while (!discovered) {
    auto r = co_await discover_warp(*client, *state);
    if (r) {
      discovered = true;
    } else {
      const bool stopped = co_await stopped_else_logged("WARP telemetry setup unavailable", r.error());
      if (stopped) co_return;
      co_await warp_backoff_sleep(state->timer(), backoff);
    }
  }
  while (true) {
    const AppError why = co_await run_connection(*client, *state);
    const bool stopped = co_await stopped_else_logged("WARP telemetry unavailable", why);
    if (stopped) co_return;
    co_await end_connection(*client, *state, backoff);
  }
}

}  // namespace corvane::charger_adapters::warp
