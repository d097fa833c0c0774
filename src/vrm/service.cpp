/*
 * Keeps one VRM connection in memory and in a JSON file, and fills it with prices fetched through
 * the client. Connecting, disconnecting and refreshing each take gate_ without waiting, prepare
 * the next state in a local record, write the file and then swap the memory state with replace, so
 * a failed write leaves the earlier state in effect. Readers take mu_ shared and see the state
 * from before or after a swap.
 */
#include "vrm/service.hpp"

#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "core/ascii_text.hpp"
#include "core/json_writer.hpp"
#include "core/private_file.hpp"
#include "core/rfc3339.hpp"
#include "persistence/json_reader.hpp"
#include "persistence/text_file.hpp"
#include "runtime/blocking_pool.hpp"
#include "vrm/client.hpp"
#include "vrm/portal_id.hpp"

namespace corvane::vrm {

namespace {

constexpr std::int64_t kSlotSeconds = 900;
constexpr std::int64_t kKeepBehind = 2'678'400;  // 31 days
constexpr std::int64_t kKeepAhead = 259'200;     // 3 days
constexpr std::size_t kMaxTokenBytes = 4096;
constexpr auto kRefreshPeriod = std::chrono::seconds(900);

std::int64_t unix_seconds_floor(ports::UtcTime t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so half a second before 1970 gives -1 and not 0.
  return floor<seconds>(t.time_since_epoch()).count();
}

// Takes 1 to 4096 bytes of visible ASCII; a space, a line break or a byte above 0x7E fails, which
// lets vrm_connection_text count on an ASCII token.
bool token_allowed(std::string_view t) {
  if (t.empty() || t.size() > kMaxTokenBytes) return false;
  for (unsigned char c : t) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Reads a whole decimal key after an optional plus: `+900` and `900` both give 900, while `900x`,
// `+`, an empty key and a number beyond 64 bits give none.
std::optional<std::int64_t> parse_slot_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || key.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
  return v;
}

using persistence::JsonRead;
using persistence::JsonReader;

// read_member switches on the position in this list, and read_connection takes the last entry as
// the optional one, so a new required member must go before it and the case numbers must follow.
constexpr std::string_view kMembers[] = {"token", "portal_id", "site_id", "rates", "last_updated"};

JsonRead<void> read_rates(JsonReader& r, RateMap& out) {
  if (auto b = r.begin_object("a map"); !b) return Err(std::move(b).error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return Err(std::move(key).error());
    if (!*key) return {};
    const auto slot = parse_slot_key(**key);
    if (!slot) return Err(r.error("invalid slot start `" + **key + "`"));
    auto price = r.read_f64();
    if (!price) return Err(std::move(price).error());
    // Compares parsed numbers, not key text, so `900` beside `+900` is a duplicate too.
    if (!out.emplace(*slot, *price).second) return Err(r.duplicate_field(**key));
  }
}

JsonRead<void> read_member(JsonReader& r, std::size_t index, StoredConnection& out) {
  switch (index) {
    case 0:
    case 1: {
      auto s = r.read_string();
      if (!s) return Err(std::move(s).error());
      (index == 0 ? out.token : out.portal_id) = std::move(*s);
      return {};
    }
    case 2: {
      auto v = r.read_value();
      if (!v) return Err(std::move(v).error());
      if (!v->is_number_unsigned()) return Err(r.error("invalid type, expected u64"));
      out.site_id = v->get<std::uint64_t>();
      return {};
    }
    case 3:
      return read_rates(r, out.rates);
    default: {
      // Null leaves last_updated unset, the same result as a missing member; vrm_connection_text
      // writes null for an unset time.
      if (r.next_is_null()) return r.read_null();
      auto s = r.read_string();
      if (!s) return Err(std::move(s).error());
      out.last_updated = std::move(*s);
      return {};
    }
  }
}

JsonRead<StoredConnection> read_connection(JsonReader& r) {
  StoredConnection out;
  if (auto b = r.begin_object("struct StoredConnection"); !b) return Err(std::move(b).error());
  auto members = r.read_members(kMembers, [&](std::size_t index) { return read_member(r, index, out); });
  if (!members) return Err(std::move(members).error());
  const auto& seen = *members;
  // "last_updated" may be missing.
  for (std::size_t i = 0; i + 1 < std::size(kMembers); ++i) {
    if (!seen[i]) return Err(r.missing_field(kMembers[i]));
  }
  return out;
}

}  // namespace

std::filesystem::path vrm_connection_path(const std::filesystem::path& data_dir) {
  return data_dir / "vrm" / "connection.json";
}

std::string vrm_timestamp(ports::UtcTime t) {
  return core::format_rfc3339_with_offset(t, std::chrono::seconds(0));
}

std::string vrm_connection_text(const StoredConnection& c) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  w.key("token");
  w.value_string(c.token);
  w.key("portal_id");
  w.value_string(c.portal_id);
  w.key("site_id");
  w.value_uint(c.site_id);
  w.key("rates");
  w.begin_object();
  for (const auto& [slot, price] : c.rates) {
    w.key(std::to_string(slot));
    w.value_f64(price);
  }
  w.end_object();
  w.key("last_updated");
  if (c.last_updated) {
    w.value_string(*c.last_updated);
  } else {
    w.value_null();
  }
  w.end_object();
  auto text = std::move(w).finish();
  // Only a text that is not UTF-8 fails; the token and Portal ID are ASCII
  // and the timestamp is ours.
  return text ? std::move(*text) : std::string();
}

VrmResult<StoredConnection> parse_vrm_connection(std::string_view text) {
  JsonReader r(text);
  auto stored = read_connection(r);
  if (!stored) return Err(VrmError::StorageFailed);
  if (auto end = r.finish(); !end) return Err(VrmError::StorageFailed);
  return std::move(*stored);
}

VrmResult<StoredConnection> load_vrm_connection(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No file yet means not connected; any other stat failure is reported, so that an unreachable
    // file is not mistaken for a missing one.
    if (errno == ENOENT) return StoredConnection{};
    return Err(VrmError::StorageFailed);
  }
  if (S_ISREG(st.st_mode)) {
    if (!set_private_mode(path)) return Err(VrmError::StorageFailed);
  }
  auto text = persistence::read_file_bytes(path);
  if (!text) return Err(VrmError::StorageFailed);
  return parse_vrm_connection(*text);
}

VrmResult<void> write_vrm_connection(const std::filesystem::path& path, const StoredConnection& connection) {
  const auto text = vrm_connection_text(connection);
  // An empty text means the JSON could not be built; stopping here keeps the existing file from
  // being replaced by nothing.
  if (text.empty() || !write_private_file(path, text)) return Err(VrmError::StorageFailed);
  return {};
}

namespace {

// The file write with its fsyncs runs on the blocking pool. Not a coroutine
// itself: the job copies what it writes before the caller goes on.
boost::asio::awaitable<VrmResult<void>> store_connection(const std::filesystem::path& path,
                                                         const StoredConnection& connection) {
  auto job = [path, connection] { return write_vrm_connection(path, connection); };
  return runtime::spawn_blocking(std::move(job));
}

}  // namespace

VrmPricingService::VrmPricingService(std::filesystem::path path, StoredConnection stored,
                                     std::shared_ptr<VrmClient> client,
                                     std::shared_ptr<const ports::Clock> clock,
                                     std::shared_ptr<ports::Timer> timer)
    : path_(std::move(path)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      stored_(std::move(stored)) {}

VrmPricingService::~VrmPricingService() = default;

VrmStatus VrmPricingService::status() const {
  std::shared_lock lk(mu_);
  const std::int64_t t = unix_seconds_floor(clock_->now_utc());
  // The price map is keyed by slot start: second 1000 falls in slot 900, which runs up to 1799.
  const std::int64_t slot = floor_multiple(t, kSlotSeconds);
  VrmStatus s;
  s.connected = stored_.connected();
  if (s.connected) {
    s.portal_id = stored_.portal_id;
    s.site_id = stored_.site_id;
    if (auto it = stored_.rates.find(slot); it != stored_.rates.end()) s.current_rate = it->second;
  }
  s.last_updated = stored_.last_updated;
  s.error = last_error_;
  return s;
}

driver::VrmRates VrmPricingService::rates() const {
  std::shared_lock lk(mu_);
  return driver::VrmRates{stored_.rates, stored_.connected()};
}

bool VrmPricingService::rates_connected() const {
  std::shared_lock lk(mu_);
  return stored_.connected();
}

// Looks for the exact key without rounding: with a single price at 900, asking for 1000 gives
// none.
std::optional<double> VrmPricingService::slot_rate(std::int64_t slot_start) const {
  std::shared_lock lk(mu_);
  const auto it = stored_.rates.find(slot_start);
  if (it == stored_.rates.end()) return std::nullopt;
  return it->second;
}

// Leaves stored_ alone: after a failed refresh the earlier prices and their last_updated stay in
// use beside the error.
void VrmPricingService::set_vrm_error(VrmError e) {
  std::unique_lock lk(mu_);
  last_error_ = to_string(e);
}

StoredConnection VrmPricingService::copy_stored() const {
  std::shared_lock lk(mu_);
  return stored_;
}

// Both fields change under one lock, so status cannot pair the new connection with the previous
// error.
void VrmPricingService::replace(StoredConnection next, std::optional<std::string> error) {
  std::unique_lock lk(mu_);
  stored_ = std::move(next);
  last_error_ = std::move(error);
}

boost::asio::awaitable<VrmResult<VrmStatus>> VrmPricingService::connect(std::string token,
                                                                        std::optional<std::string> portal_id,
                                                                        PortalIdDiscovery discover) {
  // The coroutine's own shared_ptr keeps the service alive until it finishes; shared_from_this
  // throws std::bad_weak_ptr unless a shared_ptr already owns the service.
  return connect_vrm(shared_from_this(), std::move(token), std::move(portal_id), std::move(discover));
}

boost::asio::awaitable<VrmResult<void>> VrmPricingService::disconnect() {
  return disconnect_vrm(shared_from_this());
}

boost::asio::awaitable<VrmResult<VrmStatus>> connect_vrm(std::shared_ptr<VrmPricingService> service,
                                                         std::string token,
                                                         std::optional<std::string> portal_id,
                                                         PortalIdDiscovery discover) {
  // Held in the coroutine frame until it returns, so the discovery, the fetches and the file write
  // count as one operation.
  auto gate = service->gate_.try_acquire();
  if (!gate) co_return Err(VrmError::Busy);

  const std::string trimmed_token(trim_ascii_space(token));
  if (!token_allowed(trimmed_token)) co_return Err(VrmError::InvalidToken);

  std::string portal;
  // Blank text counts as no Portal ID and leads to discovery; malformed text is an error, with no
  // fallback to discovery.
  if (portal_id && !trim_ascii_space(*portal_id).empty()) {
    auto normalized = normalize_portal_id(*portal_id);
    if (!normalized) co_return Err(normalized.error());
    portal = std::move(*normalized);
  } else {
    if (!discover) co_return Err(VrmError::DiscoveryFailed);
    auto found = co_await discover();
    if (!found) co_return Err(found.error());
    portal = std::move(*found);
  }

  auto& client = *service->client_;
  auto user = co_await client.fetch_user_id(trimmed_token);
  if (!user) co_return Err(user.error());
  auto site = co_await client.fetch_site_id(trimmed_token, *user, portal);
  if (!site) co_return Err(site.error());

  const auto now = service->clock_->now_utc();
  StoredConnection next{trimmed_token, portal, *site, {}, std::nullopt};
  std::optional<std::string> error;
  auto rates = co_await client.fetch_rates(trimmed_token, *site, unix_seconds_floor(now));
  if (rates) {
    next.rates = std::move(*rates);
    next.last_updated = vrm_timestamp(now);
  } else if (rates.error() == VrmError::Rejected) {
    // A rejected token ends the attempt with the earlier connection untouched.
    co_return Err(VrmError::Rejected);
  } else {
    // Other price failures still save the connection: user and site are known, so it starts with
    // no rates, shows the error in its status and can be filled by a later refresh.
    error = to_string(rates.error());
  }

  // The file goes first: if memory were swapped before a write that fails, the service would run
  // on a connection that a restart loses.
  auto written = co_await store_connection(service->path_, next);
  if (!written) co_return Err(written.error());
  service->replace(std::move(next), std::move(error));
  co_return service->status();
}

boost::asio::awaitable<VrmResult<void>> disconnect_vrm(std::shared_ptr<VrmPricingService> service) {
  auto gate = service->gate_.try_acquire();
  if (!gate) co_return Err(VrmError::Busy);
  // The default record has an empty token, which is what connected() tests, so start-up reads the
  // file back as not connected.
  StoredConnection empty;
  auto written = co_await store_connection(service->path_, empty);
  if (!written) co_return Err(written.error());
  service->replace(std::move(empty), std::nullopt);
  co_return VrmResult<void>{};
}

boost::asio::awaitable<void> run_vrm_refresh(std::weak_ptr<VrmPricingService> weak,
                                             std::shared_ptr<ports::Timer> timer) {
  for (;;) {
    {
      // The enclosing block ends before the sleep and releases the shared_ptr and the permit; kept
      // across it, they would hold the service alive and make connect Busy for the whole wait.
      auto service = weak.lock();
      if (!service) co_return;
      // When connect or disconnect has the gate, this cycle is dropped. Holding it from the copy
      // to replace keeps a disconnect in between from being undone by the older copy.
      if (auto gate = service->gate_.try_acquire()) {
        auto stored = service->copy_stored();
        if (stored.connected()) {
          const auto now = service->clock_->now_utc();
          const std::int64_t t = unix_seconds_floor(now);
          auto fetched = co_await service->client_->fetch_rates(stored.token, stored.site_id, t);
          if (!fetched) {
            service->set_vrm_error(fetched.error());
          } else {
            // A fetched price replaces the one held for its slot; slots absent from the answer
            // keep theirs.
            for (const auto& [slot, price] : *fetched) stored.rates.insert_or_assign(slot, price);
            // Both bounds are inclusive: at t = 10,000,000 the slots from 7,321,600 to 10,259,200
            // stay.
            std::erase_if(stored.rates, [&](const auto& entry) {
              return entry.first < t - kKeepBehind || entry.first > t + kKeepAhead;
            });
            stored.last_updated = vrm_timestamp(now);
            auto written = co_await store_connection(service->path_, stored);
            if (written) {
              service->replace(std::move(stored), std::nullopt);
            } else {
              service->set_vrm_error(VrmError::StorageFailed);
            }
          }
        }
      }
    }
    // Runs after a skipped or failed cycle too, so neither is retried early; the wait counts from
    // the end of the cycle.
    co_await timer->sleep(kRefreshPeriod);
  }
}

}  // namespace corvane::vrm
