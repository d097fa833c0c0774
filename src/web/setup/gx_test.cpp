/*
 * Tries out a GX address from the request and answers with three live readings. Both handlers read
 * the same small body and end in probe_gx_connection; they differ in the setup state they demand,
 * one running only while setup is required and the other only after it. The probe resolves the
 * host, insists on local addresses and makes one Modbus read through a temporary link. Bad input
 * is a 400, while a GX that cannot be read is a 200 with "ok" false.
 */
#include "web/setup/gx_test.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "config/io/doc_reader.hpp"
#include "core/ascii_text.hpp"
#include "driver/access.hpp"
#include "logging/log.hpp"
#include "victron_gx/modbus_poller.hpp"
#include "victron_gx/site_state.hpp"
#include "web/auth/require_auth.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::setup {

namespace {

using boost::asio::awaitable;
namespace ip = boost::asio::ip;

constexpr std::string_view kLogTarget = "corvane::web::setup";
constexpr std::uint16_t kDefaultGxPort = 502;
constexpr std::uint8_t kGxUnitId = 100;
constexpr std::string_view kPortField = "victron_gx.port";

// The ordered object keeps the members in the order they are added here.
http::Response field_error(std::string_view field, std::string_view message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = message;
  body["field"] = field;
  body["ok"] = false;
  return http::json_status_response(400, body);
}

http::Response empty_conflict() {
  http::Response r;
  r.status = 409;
  return r;
}

// The object form (other members ignored) or the array form [ip, port].
Result<TestGxBody, http::InputRejection> read_test_gx_body(const http::Request& req) {
  auto doc = http::read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  config::DocReader reader(/*track_paths=*/true);
  reader.set_keep_entry_order(true);
  const config::DocValue& v = doc.value();
  // The body's port is the GX's Modbus port: refused by the port rule
  // under that setting, as the wizard names it.
  auto fail = [](const config::ReadError& e) {
    // Only a rejection that names a field gets the wizard's name for it; one without a field
    // passes unchanged.
    http::InputRejection rejection = http::shape_rejection(e);
    if (!rejection.field.empty()) rejection.field = kPortField;
    return Err(std::move(rejection));
  };
  if (v.is_map()) {
    http::JsonFields fields(reader, v.as_map());
    auto host = fields.required<std::string>("ip");
    if (!host) return fail(host.error());
    auto port = fields.optional<std::uint16_t>("port");
    if (!port) return fail(port.error());
    return TestGxBody{std::move(*host), *port};
  }
  if (v.is_seq()) {
    const auto& items = v.as_seq();
    // One or two elements are accepted, as the port may be left out. An empty array and one of
    // three or more are refused with their actual length.
    if (items.empty())
      return fail(reader.error("invalid length 0, expected struct TestGxBody with 2 elements"));
    if (items.size() > 2) {
      return fail(reader.error(
          fmt::format("invalid length {}, expected struct TestGxBody with 2 elements", items.size())));
    }
    auto host = config::read_string(reader, items[0]);
    if (!host) return fail(host.error());
    TestGxBody body{std::move(*host), std::nullopt};
    // ["gx"] and ["gx", null] mean the same: no port in the body, so the probe falls back to its
    // default.
    if (items.size() == 2 && !items[1].is_null()) {
      auto port = config::read_u16(reader, items[1]);
      // No index was entered on the reader, so its error would not lead to the port. The refusal
      // is therefore put together here with the field named.
      if (!port) return Err(http::InputRejection{400, std::string(config::kPortMessage), std::string(kPortField)});
      body.port = *port;
    }
    return body;
  }
  return fail(reader.invalid_type(v, "struct TestGxBody"));
}

// A literal address, or none for a name.
std::optional<ip::address> address_literal(const std::string& host) {
  // Each call sets the error code anew, so the IPv6 attempt is not affected by the failed IPv4
  // one. A name fails both, and the caller then resolves it.
  boost::system::error_code ec;
  auto v4 = ip::make_address_v4(host, ec);
  if (!ec) return ip::address(v4);
  auto v6 = ip::make_address_v6(host, ec);
  if (!ec) return ip::address(v6);
  return std::nullopt;
}

// One read cycle against the first address that takes the connection; the
// failure text otherwise.
awaitable<Result<victron_gx::GxSiteSnapshot, std::string>> read_one_cycle(
    const std::vector<ip::address>& addresses, std::uint16_t port, const GxTestPorts& ports) {
  // Holds the error of the latest failed connection, which is what the caller gets if no address
  // takes one. The caller has already refused an empty list, for which this text would stay empty.
  std::string failure;
  for (const auto& address : addresses) {
    // Every attempt gets its own state and link, so nothing from a failed address can end up in
    // the snapshot.
    auto site = std::make_shared<victron_gx::GxSiteState>(ports.clock);
    victron_gx::GxModbusLink link(address.to_string(), port, kGxUnitId, site, ports.clock, ports.timer,
                                  logging::LogContext{"setup_gx_test", {}, {}, {}});
    auto connected = co_await link.connect();
    if (!connected) {
      failure = connected.error().text();
      // Only a failed connection moves on to the next address. After a successful one the loop
      // returns in either case, so a failed read does not try the others.
      continue;
    }
    auto cycle = co_await link.poll();
    // Done before the result is looked at, so that the link is closed after a failed read as well
    // as after a good one.
    link.disconnect();
    if (!cycle) {
      const auto& f = cycle.error();
      co_return Err(fmt::format("GX read of {}x{} failed: {}", f.start, f.count, f.error.text()));
    }
    co_return site->snapshot();
  }
  co_return Err(std::move(failure));
}

}  // namespace

awaitable<http::Response> probe_gx_connection(TestGxBody body, const GxTestPorts& ports) {
  // The body's type already limits the port to 16 bits; is_port then decides on the value, the
  // default included.
  const std::uint16_t port = body.port.value_or(kDefaultGxPort);
  if (!config::is_port(port)) co_return field_error(kPortField, config::kPortMessage);
  // Trimmed before the check, so a host of nothing but spaces counts as missing, and the trimmed
  // text is what gets parsed or resolved.
  const std::string host(trim_ascii_space(body.ip));
  if (host.empty()) co_return field_error("victron_gx.ip", "GX host or IP is required");

  std::vector<ip::address> addresses;
  // A literal address needs no lookup, but it still goes through the local-address rule below.
  if (auto literal = address_literal(host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = co_await ports.resolver->resolve(host, port, std::nullopt);
    if (!resolved) co_return field_error("victron_gx.ip", "GX host or IP could not be resolved");
    addresses = std::move(*resolved);
  }
  constexpr std::string_view kNotLocal =
      "GX host or IP must resolve to a private, loopback, link-local, or unique-local address";
  // An empty answer needs its own check, as the loop below would let it through without testing
  // anything.
  if (addresses.empty()) co_return field_error("victron_gx.ip", kNotLocal);
  // One address outside the rule refuses the whole host, even beside a local one, because
  // read_one_cycle may go on to any address in the list.
  for (const auto& a : addresses) {
    if (!config_probe::is_local_address(a)) co_return field_error("victron_gx.ip", kNotLocal);
  }

  // The checked addresses themselves are connected to: resolving the name
  // again could give another answer than the one that passed the rule.
  auto cycle = co_await read_one_cycle(addresses, port, ports);
  if (!cycle) {
    // The detailed cause goes to the log only; the client gets the fixed kGxUnreachable text.
    LOG_WARN(kLogTarget, "Setup GX test failed", logging::text("error", cycle.error()));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["ok"] = false;
    answer["error"] = kGxUnreachable;
    co_return http::json_status_response(200, answer);
  }
  const auto& values = cycle->values;
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["ok"] = true;
  answer["soc_pct"] = static_cast<double>(values.battery_soc_percent);
  answer["pv_power_w"] = static_cast<double>(values.pv_total_w);
  answer["grid_power_w"] = static_cast<double>(values.grid_w);
  co_return http::json_status_response(200, answer);
}

// The ports are taken by value and so live in this coroutine's frame. probe_gx_connection only
// refers to them, which holds because it is awaited to its end here.
awaitable<http::Response> setup_test_gx(AppState state, const http::Request& req, GxTestPorts ports) {
  auto body = read_test_gx_body(req);
  if (!body) co_return body.error().response();
  // Comes after the body is read, so a malformed body gets its own refusal even when setup is
  // already complete.
  if (!auth::setup_required(state)) {
    nlohmann::ordered_json refusal = nlohmann::ordered_json::object();
    refusal["error"] = "setup_already_completed";
    refusal["ok"] = false;
    co_return http::json_status_response(409, refusal);
  }
  co_return co_await probe_gx_connection(std::move(*body), ports);
}

awaitable<http::Response> edit_test_gx(AppState state, const http::Request& req, GxTestPorts ports) {
  auto body = read_test_gx_body(req);
  if (!body) co_return body.error().response();
  // The reverse of the condition in setup_test_gx. This refusal and the one for a pending restart
  // are the same 409 with no error text.
  if (auth::setup_required(state)) co_return empty_conflict();
  const bool restarting = co_await driver::restart_pending(state.driver);
  if (restarting) co_return empty_conflict();
  co_return co_await probe_gx_connection(std::move(*body), ports);
}

}  // namespace corvane::web::setup
