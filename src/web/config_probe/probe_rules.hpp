// What the connection probes of the settings API share: the rule of which
// addresses a probe may reach, the address check of the Modbus probes, their
// error answer, the name resolver they resolve host names through and the
// ports a probe runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "ports/clock.hpp"
#include "web/http/json_body.hpp"
#include "web/http/message.hpp"

namespace corvane::web::config_probe {

// The addresses a probe may reach without exposing anything beyond the
// local network: IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6
// ::1, fc00::/7, fe80::/10. IPv4-mapped IPv6 addresses, unspecified,
// broadcast, multicast and every other address are refused.
bool is_local_address(const boost::asio::ip::address& address);

// The field and message of a refused probe input.
struct ProbeFieldError {
  std::string field;
  std::string message;

  friend bool operator==(const ProbeFieldError&, const ProbeFieldError&) = default;
};

// The address of a Modbus probe: trimmed, a dotted-decimal IPv4 address (four
// numbers 0-255 without leading zeros), private, loopback or link-local,
// then a port above 0. Gives the trimmed text or the first rule it breaks.
Result<std::string, ProbeFieldError> validate_probe_address(std::string_view address, std::uint16_t port);

// 400 {"error":"{field}: {message}","field":field,"ok":false}.
http::Response probe_error_response(const ProbeFieldError& error);
// 502 {"error":display text,"field":null,"ok":false}.
http::Response probe_error_response(const AppError& error);
// A Modbus probe's body refused before the probe ran: a port that is no
// port (65536, -1, 502.5, "502") as the port rule refuses port 0, under
// "modbus.port"; every other refusal as the body reader answers it.
http::Response probe_body_refusal(const http::InputRejection& rejection);

// What a failed exchange with a Modbus device at a charger's address means
// to the owner, as every charger test says it: "nothing accepts Modbus TCP
// connections at this address and port", "the device did not answer in
// time" ...; `gateway` where a gateway answers with nothing behind it (as
// the unit asked). Empty when the error does not tell.
std::string modbus_failure_words(const AppError& error, std::string_view gateway);
// Those words, then `detail` in brackets; `detail` alone without words.
std::string modbus_failure_text(const AppError& error, std::string_view gateway, std::string_view detail);

// Why a name could not be resolved.
enum class ResolveFailure : std::uint8_t { Failed, TimedOut };

// Resolves host names off the web workers.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` (a name or an address literal), or why not. With
  // `limit` set, an answer that takes longer gives TimedOut.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>, ResolveFailure>> resolve(
      std::string host, std::uint16_t port, std::optional<std::chrono::milliseconds> limit) = 0;
};

// The system resolver; the limit runs on `timer`.
std::shared_ptr<HostResolver> system_resolver(std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::web::config_probe
