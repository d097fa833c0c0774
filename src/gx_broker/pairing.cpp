/*
 * Reads, writes, matches and forgets the single stored pairing, and words the errors of the
 * pairing process. At start-up load_pairing_file parses the file and hands the result to a
 * PairingService. From then on lookups go through match_stored_pairing, which compares the
 * caller's host and device id with the record in memory, so the file is not read again for them.
 * stored_mu_ guards that record and identity_mu_ the settings in use; the code here never holds
 * both at once. Forgetting clears memory first and then removes the file.
 */
#include "gx_broker/pairing.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/private_file.hpp"
#include "gx_broker/bridge.hpp"
#include "gx_broker/endpoint.hpp"
#include "gx_broker/host.hpp"
#include "gx_broker/pin.hpp"
#include "logging/log.hpp"
#include "persistence/json_reader.hpp"

namespace corvane::gx_broker {

namespace {

constexpr const char* kStoreLog = "corvane::gx_broker::pairing";

// The position of a name is the index read_member switches on and also its place in the array
// form, so adding or moving one means changing read_member and the "7 elements" text as well.
constexpr std::string_view kMembers[] = {"broker_host", "device_id",          "token_name", "password",
                                         "tls_port",    "certificate_sha256", "paired_at"};

using persistence::JsonRead;
using persistence::JsonReader;

// Reading 32 bits first lets a value such as 65536 be reported with its number instead of being
// cut to 0 by the cast.
JsonRead<std::uint16_t> read_port(JsonReader& r) {
  auto v = r.read_u32();
  if (!v) return Err(std::move(v).error());
  if (*v > 65535) return Err(r.error(fmt::format("invalid value: integer `{}`, expected u16", *v)));
  return static_cast<std::uint16_t>(*v);
}

// Stores one value in the field for its index in kMembers. Both callers pass indexes 0 to 6, so
// the default case stands for 6, paired_at.
JsonRead<void> read_member(JsonReader& r, std::size_t index, StoredPairing& out) {
  auto text = [&](std::string& field) -> JsonRead<void> {
    auto s = r.read_string();
    if (!s) return Err(std::move(s).error());
    field = std::move(*s);
    return {};
  };
  switch (index) {
    case 0:
      return text(out.broker_host);
    case 1:
      return text(out.device_id);
    case 2:
      return text(out.token_name);
    case 3:
      return text(out.password);
    case 4: {
      auto p = read_port(r);
      if (!p) return Err(std::move(p).error());
      out.tls_port = *p;
      return {};
    }
    case 5:
      return text(out.certificate_sha256);
    default:
      return text(out.paired_at);
  }
}

JsonRead<StoredPairing> read_stored(JsonReader& r) {
  StoredPairing out;
  // The object form is tried on a copy, so that when it fails `r` still stands before the value
  // and can be read as an array. On success the same step is repeated on `r` itself.
  JsonReader probe = r;
  if (probe.begin_object("struct StoredPairing")) {
    (void)r.begin_object("struct StoredPairing");
    auto members = r.read_members(kMembers, [&](std::size_t index) { return read_member(r, index, out); });
    if (!members) return Err(std::move(members).error());
    const auto& seen = *members;
    // Reports the first absent member in kMembers order, whatever order the file had.
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
      if (!seen[i]) return Err(r.missing_field(kMembers[i]));
    }
  } else {
    if (auto b = r.begin_array("struct StoredPairing"); !b) return Err(std::move(b).error());
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
      auto more = r.next_element();
      if (!more) return Err(std::move(more).error());
      // `i` is the number of values already read, so an array that ends after three gives "invalid
      // length 3".
      if (!*more)
        return Err(
            r.error(fmt::format("invalid length {}, expected struct StoredPairing with 7 elements", i)));
      if (auto read = read_member(r, i, out); !read) return Err(std::move(read).error());
    }
    // Asks for an eighth element, which both refuses a longer array and consumes the closing
    // bracket of a correct one.
    auto more = r.next_element();
    if (!more) return Err(std::move(more).error());
    if (*more) return Err(r.error("trailing characters"));
  }
  return out;
}

bool is_loopback(std::string_view host) {
  return is_loopback_host(host);
}

}  // namespace

// The result holds the password in clear. ordered_json keeps the order of the assignments below,
// where the plain json type would sort the members by name.
std::string stored_pairing_text(const StoredPairing& p) {
  nlohmann::ordered_json j;
  j["broker_host"] = p.broker_host;
  j["device_id"] = p.device_id;
  j["token_name"] = p.token_name;
  j["password"] = p.password;
  j["tls_port"] = p.tls_port;
  j["certificate_sha256"] = p.certificate_sha256;
  j["paired_at"] = p.paired_at;
  return j.dump(2);
}

Result<StoredPairing, std::string> parse_stored_pairing(std::string_view text) {
  JsonReader r(text);
  auto stored = read_stored(r);
  if (!stored) return Err(stored.error().to_string());
  // Without this check, text following a complete value would go unnoticed.
  if (auto end = r.finish(); !end) return Err(end.error().to_string());
  return std::move(*stored);
}

// Only the fingerprint is converted. Host and device id are left out because they serve to select
// the pairing, which match_stored_pairing has to do beforehand.
std::optional<config::PairedBroker> paired_broker_from_stored(const StoredPairing& p) {
  auto fp = parse_fingerprint(p.certificate_sha256);
  if (!fp) return std::nullopt;
  return config::PairedBroker{p.token_name, p.password, *fp, p.tls_port};
}

std::string_view PairingError::code() const {
  // There is no default case, so a compiler can warn when a new Kind lacks a code; the return
  // after the switch serves values outside the enumeration.
  switch (kind_) {
    case Kind::LocalBroker:
      return "local_broker";
    case Kind::InvalidDeviceId:
      return "invalid_device_id";
    case Kind::WindowClosed:
      return "window_closed";
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Unsupported:
      return "unsupported";
    case Kind::InvalidResponse:
      return "invalid_response";
    case Kind::SecurePort:
      return "secure_port";
    case Kind::LoginRefused:
      return "login_refused";
    case Kind::Storage:
      return "storage";
    case Kind::Busy:
      return "busy";
    case Kind::AddressChanged:
      return "address_changed";
  }
  return "storage";
}

unsigned PairingError::http_status() const {
  switch (kind_) {
    case Kind::LocalBroker:
    case Kind::WindowClosed:
    case Kind::Busy:
    case Kind::AddressChanged:
      return 409;
    case Kind::InvalidDeviceId:
      return 422;
    case Kind::Storage:
      return 500;
    // Covers Unreachable, Unsupported, InvalidResponse, SecurePort and LoginRefused, the failures
    // on the GX side. A new Kind lands here too unless it gets its own case.
    default:
      return 502;
  }
}

// Unreachable and SecurePort print host_ and port_, which only the factories unreachable() and
// secure_port() fill in. Built from the bare Kind, they would show an empty host or port 0.
std::string PairingError::message() const {
  switch (kind_) {
    case Kind::LocalBroker:
      return "Corvane runs on the GX and uses its local MQTT broker, so it needs no pairing.";
    case Kind::InvalidDeviceId:
      return "To pair with a GX, the charger device ID may contain only letters, digits and underscores.";
    case Kind::WindowClosed:
      return "The GX is not in pairing mode. On the GX, open Settings → Integrations → MQTT Devices and "
             "activate "
             "Pairing mode, or press the GX button twice.";
    case Kind::Unreachable:
      return fmt::format("Cannot reach the GX at {}. Check the GX broker address and that the GX is on.",
                         host_);
    case Kind::Unsupported:
      return "This GX cannot pair MQTT devices. Update it to Venus OS 3.80 or later.";
    case Kind::InvalidResponse:
      return "The GX returned an unexpected answer to the pairing request.";
    case Kind::SecurePort:
      return fmt::format(
          "The GX issued a token, but its encrypted MQTT port {} did not answer. Check that MQTT access on "
          "the "
          "GX is not set to Off, then pair again.",
          port_);
    case Kind::LoginRefused:
      return "The GX did not accept its new token. Pair again while the pairing window is open.";
    case Kind::Storage:
      return "The pairing file could not be written or removed. Check Corvane's data directory.";
    case Kind::Busy:
      return "Pairing is already running. Try again shortly.";
    case Kind::AddressChanged:
      return "The GX broker address or charger device ID changed while pairing. Pair again with the saved "
             "settings.";
  }
  return {};
}

PairingService::PairingService(std::filesystem::path path, std::shared_ptr<const ports::Clock> clock,
                               std::shared_ptr<ports::Timer> timer, std::optional<StoredPairing> stored,
                               std::uint16_t api_port, std::uint16_t tls_port)
    : path_(std::move(path)),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      stored_(std::move(stored)),
      api_port_(api_port),
      tls_port_(tls_port) {}

// Returns a copy, so callers work on it without the lock. The host is compared without regard to
// case or surrounding blanks, the device id exactly: "GX.local " matches a stored "gx.local", but
// device "EV1" does not match "ev1".
std::optional<StoredPairing> PairingService::match_stored_pairing(const PairingIdentity& identity) const {
  if (is_loopback(identity.host)) return std::nullopt;
  const std::string host(trim_ascii_space(identity.host));
  std::shared_lock lk(stored_mu_);
  if (!stored_) return std::nullopt;
  if (!ascii_iequals(stored_->broker_host, host) || stored_->device_id != identity.device_id)
    return std::nullopt;
  return stored_;
}

std::optional<config::PairedBroker> PairingService::current(const PairingIdentity& identity) const {
  auto stored = match_stored_pairing(identity);
  if (!stored) return std::nullopt;
  return paired_broker_from_stored(*stored);
}

// Without a match only the host and the loopback flag are filled in, and the optional fields stay
// empty.
PairingStatus PairingService::status(const PairingIdentity& identity) const {
  PairingStatus s;
  s.local_broker = is_loopback(identity.host);
  s.broker_host = identity.host;
  auto stored = match_stored_pairing(identity);
  if (!stored) return s;
  s.paired = true;
  s.tls_port = stored->tls_port;
  s.token_name = stored->token_name;
  s.certificate_sha256 = stored->certificate_sha256;
  s.paired_at = stored->paired_at;
  // The key is built from the stored host, port and password. bridge_identifier lower-cases the
  // host, so a different spelling in the settings still finds the same entry.
  s.connection_error =
      bridge_status_message(bridge_identifier(stored->broker_host, stored->tls_port, stored->password));
  return s;
}

Result<void, PairingError> PairingService::forget() {
  // The permit is held until the function returns, and a taken one gives Busy at once instead of
  // waiting.
  auto permit = permit_.try_acquire();
  if (!permit) return Err(PairingError(PairingError::Kind::Busy));
  return forget_pairing();
}

// Does not take the permit itself: forget() already holds it here, and a second try on the single
// permit would fail.
Result<void, PairingError> PairingService::forget_pairing() {
  {
    // The lock ends with this block, so lookups do not wait for the file system.
    std::unique_lock lk(stored_mu_);
    if (auto old = std::exchange(stored_, std::nullopt)) LOG_INFO(kStoreLog, "Forgot the GX MQTT pairing");
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // A file that is already gone counts as removed, so forgetting with nothing stored succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(PairingError(PairingError::Kind::Storage));
  return {};
}

void PairingService::forget_matching(const PairingIdentity& identity) {
  if (match_stored_pairing(identity)) (void)forget_pairing();
}

// The identity is recorded even when nothing is stored. A stored pairing survives under the same
// comparison as in match_stored_pairing, so a change in host case or blanks alone does not drop
// it.
void PairingService::set_identity(const PairingIdentity& identity) {
  {
    std::unique_lock lk(identity_mu_);
    identity_ = identity;
  }
  {
    // This shared lock must be released before forget_pairing, which locks the same mutex
    // exclusively; calling it from inside the block would deadlock.
    std::shared_lock lk(stored_mu_);
    if (!stored_) return;
    if (ascii_iequals(stored_->broker_host, trim_ascii_space(identity.host)) &&
        stored_->device_id == identity.device_id) {
      return;
    }
  }
  if (forget_pairing()) {
    LOG_INFO(kStoreLog,
             "The GX broker address or charger identity changed; pair with the GX again to use TLS");
  }
}

std::optional<config::PairedBroker> PairingService::current(std::string broker_host, std::string device_id) {
  return current(PairingIdentity{std::move(broker_host), std::move(device_id)});
}

void PairingService::set_identity(std::string broker_host, std::string device_id) {
  set_identity(PairingIdentity{std::move(broker_host), std::move(device_id)});
}

std::shared_ptr<PairingService> load_pairing_file(const std::filesystem::path& path,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer, std::uint16_t api_port,
                                                  std::uint16_t tls_port) {
  std::optional<StoredPairing> stored;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    // The mode is set before the content is read. A failure is only logged, and loading goes on.
    if (auto mode = set_private_mode(path); !mode) {
      LOG_WARN(kStoreLog, "Cannot check the GX pairing file permissions",
               logging::text("error", mode.error().to_string()));
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once because later calls, logging included, may overwrite it. ENOENT stays
    // silent, as an unpaired installation has no file.
    const int err = errno;
    if (err != ENOENT) {
      LOG_WARN(kStoreLog, "Cannot read the GX pairing file; pair with the GX again",
               logging::text("error", std::strerror(err)));
    }
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      LOG_WARN(kStoreLog, "Cannot read the GX pairing file; pair with the GX again",
               logging::text("error", "read failed"));
    } else {
      auto parsed = parse_stored_pairing(text.str());
      // The fingerprint is tried here as well, so a record that parses as JSON but could never
      // yield a runtime pairing is dropped at start-up instead of being shown as paired.
      if (parsed && paired_broker_from_stored(*parsed)) {
        stored = std::move(*parsed);
      } else {
        LOG_WARN(kStoreLog, "The GX pairing file is invalid; pair with the GX again");
      }
    }
  }
  return std::make_shared<PairingService>(path, std::move(clock), std::move(timer), std::move(stored),
                                          api_port, tls_port);
}

}  // namespace corvane::gx_broker
