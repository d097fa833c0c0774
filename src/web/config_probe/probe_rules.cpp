/*
 * Decides which addresses a probe may reach, turns refusals and failures into answers, and
 * resolves host names with an optional time limit. Address text is trimmed, parsed strictly,
 * tested against the local ranges and followed by the port check, and the first broken rule is
 * returned. Error answers share one JSON body, whose field is null when the exchange failed rather
 * than the input. In a lookup, the waiting coroutine and the completion handler share one record,
 * guarded by a mutex and signalled once the answer is stored.
 */
#include "web/config_probe/probe_rules.hpp"

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "core/ascii_text.hpp"
#include "runtime/notify.hpp"
#include "runtime/timeout.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::config_probe {

namespace {

namespace ip = boost::asio::ip;

// The mask on the second octet keeps its upper four bits, so 172.16 to 172.31 pass (31 & 0xf0 is
// 16) while 172.32 gives 32 and is refused.
bool is_local_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

bool is_local_v6(const ip::address_v6& a) {
  // A mapped address is refused even when the IPv4 address inside it is local.
  if (a.is_v4_mapped()) return false;
  if (a.is_loopback()) return true;
  const auto b = a.to_bytes();
  // Dropping the lowest bit accepts both 0xfc and 0xfd. In the second test, the top two bits of
  // the next byte must be 10, so fe80 to febf pass and fec0 does not.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// Four decimal numbers 0-255 joined by dots, each without a leading zero.
std::optional<ip::address_v4> dotted_ipv4(std::string_view text) {
  std::array<unsigned char, 4> octets{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Three digits at most keep value under 1000, so it cannot overflow. A fourth digit stays
    // unread and then fails the dot or end check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // Accepts "0" but refuses "010", which some parsers read as octal and would take for a
    // different address.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[part++] = static_cast<unsigned char>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // The loop leaves after the fourth number without looking further, so a fifth part or trailing
  // letters are caught here.
  if (i != text.size()) return std::nullopt;
  return ip::address_v4(octets);
}

nlohmann::json error_body(std::string error, nlohmann::json field) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(error);
  body["field"] = std::move(field);
  body["ok"] = false;
  return body;
}

class SystemResolver final : public HostResolver {
 public:
  explicit SystemResolver(std::shared_ptr<ports::Timer> timer) : timer_(std::move(timer)) {}

  boost::asio::awaitable<Result<std::vector<ip::address>, ResolveFailure>> resolve(
      std::string host, std::uint16_t port, std::optional<std::chrono::milliseconds> limit) override {
    // The resolver's own thread does the lookup; its answer lands in a
    // record that outlives this request when the limit cuts it short.
    struct Pending {
      explicit Pending(const boost::asio::any_io_executor& ex) : resolver(ex) {}
      ip::tcp::resolver resolver;
      runtime::Notify done;
      std::mutex mu;
      std::optional<Result<std::vector<ip::address>, ResolveFailure>> answer;
    };
    // Owned by both this coroutine and the handler, so a handler that runs after a timeout still
    // has a valid record to write to.
    auto pending = std::make_shared<Pending>(co_await boost::asio::this_coro::executor);
    pending->resolver.async_resolve(
        host, std::to_string(port),
        [pending](const boost::system::error_code& ec, ip::tcp::resolver::results_type r) {
          std::vector<ip::address> list;
          if (!ec) {
            for (const auto& e : r) list.push_back(e.endpoint().address());
          }
          {
            std::lock_guard lk(pending->mu);
            if (ec) {
              pending->answer.emplace(Err(ResolveFailure::Failed));
            } else {
              pending->answer.emplace(std::move(list));
            }
          }
          // Signalled after the answer is stored and the lock released, so the woken coroutine
          // finds the answer set.
          pending->done.notify_one();
        });
    if (limit) {
      auto raced = co_await runtime::race(timer_->sleep(*limit), pending->done.notified());
      // An empty race result means the sleep ended first. The handler may still run after the
      // cancel, and its answer is then discarded with the record.
      if (!raced) {
        pending->resolver.cancel();
        co_return Err(ResolveFailure::TimedOut);
      }
    } else {
      // Without a limit the wait lasts as long as the lookup does.
      co_await pending->done.notified();
    }
    std::lock_guard lk(pending->mu);
    co_return std::move(*pending->answer);
  }

 private:
  std::shared_ptr<ports::Timer> timer_;
};

}  // namespace

bool is_local_address(const ip::address& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  return is_local_v6(address.to_v6());
}

// The syntax check comes before the range check because the range is tested on the parsed octets.
// The port is last, so a bad address hides a bad port.
Result<std::string, ProbeFieldError> validate_probe_address(std::string_view address, std::uint16_t port) {
  const std::string trimmed(trim_ascii_space(address));
  if (trimmed.empty()) return Err(ProbeFieldError{"modbus.ip", "Must not be empty"});
  const auto v4 = dotted_ipv4(trimmed);
  if (!v4) return Err(ProbeFieldError{"modbus.ip", "Must be a valid IPv4 address"});
  if (!is_local_v4(*v4))
    return Err(ProbeFieldError{"modbus.ip", "Must be a private, loopback, or link-local address"});
  if (!config::is_port(port)) return Err(ProbeFieldError{"modbus.port", std::string(config::kPortMessage)});
  return trimmed;
}

http::Response probe_error_response(const ProbeFieldError& error) {
  return http::json_status_response(400, error_body(error.field + ": " + error.message, error.field));
}

// A rejection that names no field keeps the reader's own response. One that names a field gets the
// same 400 answer as port 0.
http::Response probe_body_refusal(const http::InputRejection& rejection) {
  if (rejection.field.empty()) return rejection.response();
  return probe_error_response(ProbeFieldError{"modbus.port", std::string(config::kPortMessage)});
}

http::Response probe_error_response(const AppError& error) {
  return http::json_status_response(502, error_body(error.to_string(), nullptr));
}

std::shared_ptr<HostResolver> system_resolver(std::shared_ptr<ports::Timer> timer) {
  return std::make_shared<SystemResolver>(std::move(timer));
}

// Timeouts have the same words whether they arrive as their own error kind or as a charger I/O
// class. An empty result tells modbus_failure_text to show the detail alone.
std::string modbus_failure_words(const AppError& error, std::string_view gateway) {
  if (error.kind() == AppError::Kind::Timeout) return "the device did not answer in time";
  const auto* io = error.charger_io_error();
  if (!io) return {};
  switch (io->cls) {
    case ChargerIoClass::ConnectionRefused:
      return "nothing accepts Modbus TCP connections at this address and port";
    case ChargerIoClass::Timeout:
      return "the device did not answer in time";
    case ChargerIoClass::ConnectionLost:
      return "the device closed the connection";
    case ChargerIoClass::InvalidResponse:
      return "the device does not answer in Modbus TCP";
    // Codes 0x0a and 0x0b return the caller's gateway wording, 0x02 reports missing registers, and
    // another code such as 0x04 counts as a plain refusal.
    case ChargerIoClass::ModbusException:
      // Gateway path unavailable, gateway target failed to respond.
      if (io->code == 0x0a || io->code == 0x0b) return std::string(gateway);
      if (io->code == 0x02) return "the device has no such registers";
      return "the device refused the request";
    default:
      return {};
  }
}

std::string modbus_failure_text(const AppError& error, std::string_view gateway, std::string_view detail) {
  const auto words = modbus_failure_words(error, gateway);
  if (words.empty()) return std::string(detail);
  return fmt::format("{} ({})", words, detail);
}

}  // namespace corvane::web::config_probe
