// The TLS bridge to a paired GX broker. A GX-facing MQTT client connects to
// a listener on 127.0.0.1; every connection there becomes one TLS connection
// to the broker's encrypted port with the pinned certificate, and bytes are
// relayed unchanged both ways. The bridge only looks at the first four bytes
// the GX answers, to learn whether it accepted the access token, and keeps
// the last outcome per paired broker in a process-wide registry that the
// pairing status reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gx_broker/pin.hpp"

namespace corvane::gx_broker {

// Owns a running bridge listener: destroying it ends the accept loop and
// every relayed session, closing both of their connections.
class BridgeGuard {
 public:
  struct Listener;
  explicit BridgeGuard(std::unique_ptr<Listener> listener);
  BridgeGuard(BridgeGuard&&) noexcept;
  BridgeGuard& operator=(BridgeGuard&&) noexcept;
  ~BridgeGuard();

 private:
  std::unique_ptr<Listener> listener_;
};

// What one listener and its sessions share, read-only.
struct BridgeTarget {
  std::string host;  // the trimmed configured broker host
  std::string identifier;
  Fingerprint certificate_sha256{};
  std::uint16_t tls_port = 0;
};

// Either "connected" (no message) or a failure with a sentence for the user
// and a technical detail for the log.
struct BridgeOutcome {
  std::optional<std::string> message;
  std::string detail;

  static BridgeOutcome connected() { return {}; }
  static BridgeOutcome failed(std::string message, std::string detail) {
    return BridgeOutcome{std::move(message), std::move(detail)};
  }
};

// The lower-case host, ":", the port, "/" and 16 lower-case hexadecimal
// digits of the SHA-256 of the password: the registry key of a pairing that
// never shows the password.
std::string bridge_identifier(std::string_view host, std::uint16_t port, std::string_view password);

// Stores the outcome under the target's identifier; logs only a change
// (INFO "GX MQTT connected over TLS" or WARN "GX MQTT over TLS failed: {}").
void record_bridge_status(const BridgeTarget& target, const BridgeOutcome& outcome);

// The last failure message recorded under `identifier`; none when nothing
// was recorded or the last connection succeeded.
std::optional<std::string> bridge_status_message(const std::string& identifier);

// The user texts of a failed session ({} in the first is the TLS port).
std::string bridge_message_unreachable(std::uint16_t tls_port);
inline constexpr std::string_view kBridgeMessageOtherCertificate =
    "The GX presented a different security certificate than when it was paired. If the GX was reset or "
    "replaced, pair again. Otherwise another device may be answering in its place.";
inline constexpr std::string_view kBridgeMessageTlsFailed =
    "The encrypted connection to the GX failed. Pair again if this continues.";
inline constexpr std::string_view kBridgeMessageRefused =
    "The GX did not accept Corvane's access key. Check that Corvane is still listed under MQTT Devices on "
    "the GX, then pair again.";

}  // namespace corvane::gx_broker
