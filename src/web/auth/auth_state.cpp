#include "web/auth/auth_state.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/private_file.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/auth/credentials.hpp"

namespace corvane::web::auth {

namespace {

// Unix seconds plus `age`, saturating.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Drops the sessions whose expiry is `now` or earlier; their digests.
std::vector<std::string> drop_expired(std::map<std::string, std::uint64_t>& sessions, std::uint64_t now) {
  std::vector<std::string> gone;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second <= now) {
      gone.push_back(it->first);
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// Tells a stream's hold that its sign-in ended (the first reason stays).
void end_hold(HoldCore& hold, SignInEnd why) {
  hold.standing.send_modify([why](Standing& s) {
    if (!s.ended) s.ended = why;
  });
}

// The live session that the cookie of `digest` stands for: its own while
// it lives, else the one that replaced it by a sign-in with that cookie,
// followed on (each link points at a session issued later, so the line
// ends); none when the line ends in a session that is gone.
std::optional<std::string> live_session_of(const WebAuthState& st, std::string digest) {
  for (std::size_t step = 0; step <= st.successors.size(); ++step) {
    if (st.sessions.contains(digest)) return digest;
    const auto next = st.successors.find(digest);
    if (next == st.successors.end()) return std::nullopt;
    digest = next->second;
  }
  return std::nullopt;
}

// Links the session `ended` to `successor`, which a sign-in with its
// cookie began; the oldest link goes beyond kRememberedEnds.
void link_successor(WebAuthState& st, const std::string& ended, const std::string& successor) {
  if (st.successors.insert_or_assign(ended, successor).second) st.successor_order.push_back(ended);
  while (st.successor_order.size() > kRememberedEnds) {
    st.successors.erase(st.successor_order.front());
    st.successor_order.pop_front();
  }
}

// Compares over the longer length without an early exit.
bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0 && a.size() == b.size();
}

}  // namespace

std::optional<std::map<std::string, std::uint64_t>> parse_session_file(std::string_view text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return std::nullopt;
    std::map<std::string, std::uint64_t> out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it.value().is_number_unsigned()) return std::nullopt;
      out[it.key()] = it.value().get<std::uint64_t>();
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AppResult<void> fill_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return Err(last_os_error());
      // No getrandom: the device file.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Err(last_os_error());
      while (n > 0) {
        ssize_t r = ::read(fd, out, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          auto e = last_os_error();
          ::close(fd);
          return Err(e);
        }
        out += r;
        n -= static_cast<std::size_t>(r);
      }
      ::close(fd);
      return {};
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::filesystem::path sessions_path_for(const std::filesystem::path& config_path) {
  auto p = config_path;
  if (p.has_extension()) return p.replace_extension("sessions.json");
  p += ".sessions.json";
  return p;
}

void save_sessions(const std::filesystem::path& path, const std::map<std::string, std::uint64_t>& sessions) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [digest, expiry] : sessions) doc[digest] = expiry;
  (void)write_private_file(path, doc.dump());
}

bool verify_password_blocking(std::string_view password, const std::optional<std::string>& stored) {
  if (!stored) return false;
  // Decodes the PHC string (refusing an incomplete one), hashes with its
  // parameters and salt in memory returned when done, and compares in
  // constant time.
  return config::verify_argon2_phc(*stored, password);
}

AppResult<bool> WebCredentials::sync_from_config(WebAuthState& state, const config::WebConfig& web,
                                                 const config::WebPasswordCost& cost) {
  const std::string fingerprint = sha256_hex(web.password);
  const bool unchanged = state.auth_enabled == web.auth_enabled && state.username == web.username &&
                         state.password_fingerprint && *state.password_fingerprint == fingerprint;
  state.auth_enabled = web.auth_enabled;
  state.username = web.username;
  // The settings normally hold the password's hash already; a plain value
  // written by hand is hashed with a fresh salt.
  auto hash = config::web_password_for_storage(web.password, cost);
  if (!hash) return Err(AppError::auth(fmt::format("failed to hash password: {}", hash.error().message())));
  state.password_hash = std::move(*hash);
  state.password_fingerprint = fingerprint;
  state.verified.clear();
  state.known_credential.reset();
  ++state.generation;
  if (!unchanged) state.sessions.clear();
  return !unchanged;
}

AuthState::AuthState(std::string cookie, std::filesystem::path sessions_file, WebAuthState initial,
                     AuthOptions options)
    : cookie_name(std::move(cookie)),
      sessions_path(std::move(sessions_file)),
      state(std::move(initial)),
      clock_(options.clock ? std::move(options.clock) : ports::SystemClock::shared()),
      cost_(options.cost) {
  // Without a key no credential is known without a hash: every check hashes.
  std::array<std::uint8_t, 32> key{};
  if (fill_random(key.data(), key.size()))
    tag_key_.assign(reinterpret_cast<const char*>(key.data()), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  // Nobody else holds the lock yet.
  if (auto st = state.try_lock()) publish(**st);
}

AuthState::~AuthState() {
  if (!tag_key_.empty()) OPENSSL_cleanse(tag_key_.data(), tag_key_.size());
}

std::string AuthState::credential_tag(std::string_view user, std::string_view password) const {
  if (tag_key_.empty()) return {};
  // The user name's length first, so that no two pairs give the same input.
  std::string input = fmt::format("{}:", user.size());
  input.append(user);
  input.append(password);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok =
      HMAC(EVP_sha256(), tag_key_.data(), static_cast<int>(tag_key_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len) != nullptr;
  OPENSSL_cleanse(input.data(), input.size());
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(mac), len);
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

void AuthState::publish(const WebAuthState& st) {
  std::unique_lock lk(view_mu_);
  view_enabled_ = st.auth_enabled;
  view_sessions_.clear();
  view_sessions_.insert(st.sessions.begin(), st.sessions.end());
}

void AuthState::sessions_ended(const std::vector<std::string>& ended, SignInEnd why) {
  if (ended.empty()) return;
  std::vector<std::string_view> sorted(ended.begin(), ended.end());
  std::sort(sorted.begin(), sorted.end());
  std::unique_lock lk(view_mu_);
  for (const auto& digest : ended) {
    if (ends_.insert_or_assign(digest, why).second) end_order_.push_back(digest);
  }
  while (end_order_.size() > kRememberedEnds) {
    ends_.erase(end_order_.front());
    end_order_.pop_front();
  }
  std::erase_if(holds_, [&](const std::weak_ptr<HoldCore>& weak) {
    auto hold = weak.lock();
    if (!hold) return true;
    if (hold->kind == HoldCore::Kind::Session &&
        std::binary_search(sorted.begin(), sorted.end(), hold->session))
      end_hold(*hold, why);
    return false;
  });
}

void AuthState::credential_changed(bool enabled) {
  std::unique_lock lk(view_mu_);
  std::erase_if(holds_, [enabled](const std::weak_ptr<HoldCore>& weak) {
    auto hold = weak.lock();
    if (!hold) return true;
    if (enabled) {
      end_hold(*hold, SignInEnd::PasswordChanged);
    } else {
      // Nothing needs signing in now: the stream goes on, with no session
      // to expire.
      hold->kind = HoldCore::Kind::Open;
      hold->standing.send_modify([](Standing& s) { s.expiry.reset(); });
    }
    return false;
  });
}

std::optional<SignInEnd> AuthState::ended_reason(std::string_view token) const {
  const auto digest = sha256_hex(token);
  std::shared_lock lk(view_mu_);
  const auto it = ends_.find(digest);
  if (it == ends_.end()) return std::nullopt;
  return it->second;
}

bool AuthState::vouches(std::string_view token) const {
  const auto digest = sha256_hex(token);
  std::shared_lock lk(view_mu_);
  return view_sessions_.contains(digest) || ends_.contains(digest);
}

boost::asio::awaitable<std::shared_ptr<StreamHold>> AuthState::hold_stream(
    std::optional<std::string> token, std::optional<std::string> basic, std::shared_ptr<ports::Timer> timer) {
  const auto digest = token ? sha256_hex(*token) : std::string();
  auto st = co_await state.lock();
  std::shared_ptr<HoldCore> core;
  if (!st->auth_enabled) {
    core = std::make_shared<HoldCore>(HoldCore::Kind::Open, std::string(), std::nullopt);
  } else if (const auto it = token ? st->sessions.find(digest) : st->sessions.end();
             it != st->sessions.end() && it->second > unix_now_secs(*clock_)) {
    core = std::make_shared<HoldCore>(HoldCore::Kind::Session, digest, it->second);
  } else if (basic && st->verified.contains(*basic)) {
    core = std::make_shared<HoldCore>(HoldCore::Kind::Basic, std::string(), std::nullopt);
  }
  if (!core) co_return nullptr;
  {
    std::unique_lock lk(view_mu_);
    std::erase_if(holds_, [](const std::weak_ptr<HoldCore>& weak) { return weak.expired(); });
    holds_.push_back(core);
  }
  co_return std::make_shared<StreamHold>(std::move(core), clock_, std::move(timer));
}

bool AuthState::enabled_now() const {
  std::shared_lock lk(view_mu_);
  return view_enabled_;
}

bool AuthState::session_live_now(std::string_view token) const {
  return session_digest_live_now(sha256_hex(token));
}

bool AuthState::session_digest_live_now(std::string_view digest) const {
  const auto now = unix_now_secs(*clock_);
  std::shared_lock lk(view_mu_);
  const auto it = view_sessions_.find(std::string(digest));
  return it != view_sessions_.end() && it->second > now;
}

AppResult<std::shared_ptr<AuthState>> WebSessionStore::load(const config::WebConfig& web,
                                                            const std::filesystem::path& config_path,
                                                            AuthOptions options) {
  WebAuthState st;
  if (auto r = WebCredentials::sync_from_config(st, web, options.cost); !r) return Err(r.error());
  auto path = sessions_path_for(config_path);
  std::error_code ec;
  bool load = true;
  if (std::filesystem::is_regular_file(path, ec)) {
    if (!set_private_mode(path)) load = false;
  }
  if (load) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (in.good() || in.eof()) {
        if (is_valid_utf8(text)) {
          if (auto sessions = parse_session_file(text)) st.sessions = std::move(*sessions);
        }
      }
    }
  }
  auto clock = options.clock ? options.clock : ports::SystemClock::shared();
  drop_expired(st.sessions, unix_now_secs(*clock));
  options.clock = clock;
  return std::make_shared<AuthState>(std::string(kSessionCookieName), std::move(path), std::move(st),
                                     std::move(options));
}

boost::asio::awaitable<AppResult<void>> AuthState::refresh_credentials(config::WebConfig web) {
  auto st = co_await state.lock();
  const auto cost = cost_;
  WebAuthState& s = *st;
  std::vector<std::string> were_live;
  for (const auto& session : s.sessions) were_live.push_back(session.first);
  auto derive = [&s, &web, cost] { return WebCredentials::sync_from_config(s, web, cost); };
  auto r = co_await runtime::spawn_blocking(std::move(derive));
  publish(s);
  if (!r) co_return Err(r.error());
  // A new credential ends every session; with signing in switched off,
  // nothing needs one and the streams go on.
  if (*r) {
    if (s.auth_enabled) {
      LOG_INFO("corvane::web::auth", "the web sign-in changed: every login session ended",
               logging::value("sessions", were_live.size()));
      sessions_ended(were_live, SignInEnd::PasswordChanged);
    }
    credential_changed(s.auth_enabled);
  }
  auto save = [&sessions = st->sessions, &path = sessions_path] { save_sessions(path, sessions); };
  co_await runtime::spawn_blocking(std::move(save));
  co_return AppResult<void>{};
}

boost::asio::awaitable<bool> AuthState::is_enabled() {
  auto st = co_await state.lock();
  co_return st->auth_enabled;
}

boost::asio::awaitable<std::string> AuthState::username() {
  auto st = co_await state.lock();
  co_return st->username;
}

boost::asio::awaitable<bool> AuthState::validate_session(std::string token) {
  const auto digest = sha256_hex(token);
  auto st = co_await state.lock();
  const auto gone = drop_expired(st->sessions, unix_now_secs(*clock_));
  if (!gone.empty()) {
    publish(*st);
    sessions_ended(gone, SignInEnd::Expired);
  }
  co_return st->sessions.contains(digest);
}

boost::asio::awaitable<AppResult<std::string>> AuthState::issue_session(std::uint64_t max_age_secs) {
  std::optional<std::string> replacing;
  return issue_session(max_age_secs, std::move(replacing));
}

boost::asio::awaitable<AppResult<std::string>> AuthState::issue_session(
    std::uint64_t max_age_secs, std::optional<std::string> replacing) {
  std::array<std::uint8_t, 32> raw{};
  if (auto r = fill_random(raw.data(), raw.size()); !r) {
    co_return Err(AppError::auth(fmt::format("failed to generate session token: {}", r.error().message())));
  }
  std::string token = base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                    /*pad=*/false);
  const auto digest = sha256_hex(token);
  auto st = co_await state.lock();
  const auto now = unix_now_secs(*clock_);
  const auto expired = drop_expired(st->sessions, now);
  // The browser's earlier session goes before the bound is counted: a new
  // sign-in in a tab of it costs no other browser its session.
  std::vector<std::string> superseded;
  if (replacing) {
    if (auto live = live_session_of(*st, sha256_hex(*replacing))) {
      st->sessions.erase(*live);
      superseded.push_back(std::move(*live));
    }
  }
  // The sessions are bounded; the owner's new sign-in is not refused for it:
  // the one that would end first makes room (of sessions of one length, the
  // oldest; a remembered browser outlives a day's sign-ins).
  std::erase_if(st->issue_order, [&st](const auto& kv) { return !st->sessions.contains(kv.first); });
  auto order_of = [&st](const std::string& d) {
    auto it = st->issue_order.find(d);
    return it == st->issue_order.end() ? 0 : it->second;
  };
  std::vector<std::string> replaced;
  while (st->sessions.size() >= kMaxLiveSessions) {
    auto first =
        std::min_element(st->sessions.begin(), st->sessions.end(), [&](const auto& a, const auto& b) {
          return a.second != b.second ? a.second < b.second : order_of(a.first) < order_of(b.first);
        });
    st->issue_order.erase(first->first);
    replaced.push_back(first->first);
    st->sessions.erase(first);
  }
  if (!replaced.empty()) {
    LOG_INFO("corvane::web::auth", "ended the login session closest to its expiry to make room",
             logging::value("live_sessions", kMaxLiveSessions));
  }
  st->sessions[digest] = saturating_add(now, max_age_secs);
  st->issue_order[digest] = ++st->issued;
  for (const auto& ended : superseded) link_successor(*st, ended, digest);
  publish(*st);
  sessions_ended(expired, SignInEnd::Expired);
  sessions_ended(replaced, SignInEnd::Replaced);
  sessions_ended(superseded, SignInEnd::Replaced);
  // Written under the lock so that writes never overlap and match the map.
  auto save = [&sessions = st->sessions, &path = sessions_path] { save_sessions(path, sessions); };
  co_await runtime::spawn_blocking(std::move(save));
  co_return token;
}

boost::asio::awaitable<void> AuthState::end_session(std::string token) {
  const auto digest = sha256_hex(token);
  auto st = co_await state.lock();
  if (st->sessions.erase(digest) > 0) {
    publish(*st);
    sessions_ended({digest}, SignInEnd::Logout);
  }
  auto save = [&sessions = st->sessions, &path = sessions_path] { save_sessions(path, sessions); };
  co_await runtime::spawn_blocking(std::move(save));
}

boost::asio::awaitable<bool> AuthState::is_recently_verified(std::string digest) {
  auto st = co_await state.lock();
  if (!st->auth_enabled) co_return false;
  auto it = st->verified.find(digest);
  co_return it != st->verified.end() && clock_->now_monotonic() - it->second < kVerifiedLifetime;
}

bool is_guessing(const LoginAttempts* record) {
  return record && record->wrong >= kGuessingWrong;
}

std::optional<std::uint64_t> sign_in_wait(const LoginAttempts* by_address, const LoginAttempts* by_name,
                                          ports::MonoTime now) {
  std::optional<std::uint64_t> wait;
  if (by_address) wait = login_lockout_delay(by_address->failures, by_address->last_attempt, now);
  if (by_name && is_guessing(by_address)) {
    auto for_name = lockout_delay_from(kNameLockoutFailures, by_name->wrong, by_name->last_attempt, now);
    if (for_name && (!wait || *for_name > *wait)) wait = for_name;
  }
  return wait;
}

AuthState::Lockout AuthState::lockout_of(WebAuthState& st, const boost::asio::ip::address& ip,
                                         const std::string& name_key) const {
  const auto now = clock_->now_monotonic();
  auto forgotten = [now](const auto& kv) { return now - kv.second.last_attempt >= kAttemptMemory; };
  std::erase_if(st.attempts, forgotten);
  std::erase_if(st.name_attempts, forgotten);
  const auto by_address = st.attempts.find(ip);
  const auto by_name = st.name_attempts.find(name_key);
  const LoginAttempts* address = by_address == st.attempts.end() ? nullptr : &by_address->second;
  Lockout out;
  out.guessing = is_guessing(address);
  out.was_wrong = address && address->wrong > 0;
  out.by_address = address && login_lockout_delay(address->failures, address->last_attempt, now).has_value();
  out.wait = sign_in_wait(address, by_name == st.name_attempts.end() ? nullptr : &by_name->second, now);
  return out;
}

namespace {

// The name a failure is counted under: the account's, or "" for any other.
std::string name_key_of(const std::string& stored_user, bool user_ok) {
  return user_ok ? stored_user : std::string();
}

// Notes a sign-in from `ip`: the oldest of the addresses known goes beyond
// kKnownAddresses.
void note_signed_in(WebAuthState& st, const boost::asio::ip::address& ip, ports::MonoTime now) {
  st.signed_in_from[ip] = now;
  while (st.signed_in_from.size() > kKnownAddresses) {
    st.signed_in_from.erase(
        std::min_element(st.signed_in_from.begin(), st.signed_in_from.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

}  // namespace

CheckPlaces::Place::Place(Place&& o) noexcept
    : of_(std::move(o.of_)), ip_(o.ip_), address_(std::move(o.address_)) {}

CheckPlaces::Place::~Place() {
  if (of_) of_->give_back(ip_, !address_);
}

std::optional<CheckPlaces::Place> CheckPlaces::take(const std::shared_ptr<CheckPlaces>& places,
                                                    const boost::asio::ip::address& ip, bool known,
                                                    bool guessing) {
  CheckPlaces& p = *places;
  std::lock_guard lk(p.mu_);
  if (known && p.known_ < kPlacesKeptForKnown) {
    ++p.known_;
    return Place(places, ip, nullptr);
  }
  if (auto it = p.by_address_.find(ip); it != p.by_address_.end()) {
    if (it->second->checks >= kChecksPerAddress) return std::nullopt;
    ++it->second->checks;
    return Place(places, ip, it->second);
  }
  // Addresses that are guessing leave room for the others.
  const auto limit =
      guessing ? kMaxPendingVerifications - kPlacesKeptForNewAddresses : kMaxPendingVerifications;
  if (p.by_address_.size() >= limit) return std::nullopt;
  auto address = std::make_shared<AddressTurn>();
  address->checks = 1;
  p.by_address_.emplace(ip, address);
  return Place(places, ip, std::move(address));
}

void CheckPlaces::give_back(const boost::asio::ip::address& ip, bool known) {
  std::lock_guard lk(mu_);
  if (known) {
    --known_;
    return;
  }
  if (auto it = by_address_.find(ip); it != by_address_.end() && --it->second->checks == 0)
    by_address_.erase(it);
}

boost::asio::awaitable<VerifyOutcome> AuthState::verify_credentials(boost::asio::ip::address ip,
                                                                    std::string user, std::string password,
                                                                    std::optional<std::string> digest,
                                                                    bool vouched) {
  const std::string tag = credential_tag(user, password);
  // Stores `digest` as verified: drops entries verified kVerifiedLifetime or
  // more ago, and empties the record when it is full.
  auto remember = [this](WebAuthState& st, const std::string& verified_digest) {
    const auto now = clock_->now_monotonic();
    std::erase_if(st.verified, [now](const auto& kv) { return now - kv.second >= kVerifiedLifetime; });
    if (st.verified.size() >= kVerifiedLimit) st.verified.clear();
    st.verified[verified_digest] = now;
  };
  bool guessing = false;
  bool was_wrong = false;
  bool known = vouched;
  {
    // A locked client is told so at once, without a place in the queue.
    auto st = co_await state.lock();
    if (!st->auth_enabled) co_return VerifyOutcome::verified();
    const bool user_ok = same_bytes(user, st->username);
    const auto lockout = lockout_of(*st, ip, name_key_of(st->username, user_ok));
    guessing = lockout.guessing;
    was_wrong = lockout.was_wrong;
    known = known || st->signed_in_from.contains(ip);
    if (lockout.by_address) co_return VerifyOutcome::locked(*lockout.wait);
    // The credential verified last is right without a new hash: the owner is
    // neither kept waiting behind the guesses of others nor taken for one of
    // them by the name's lockout.
    if (user_ok && !tag.empty() && st->known_credential && st->known_credential->size() == tag.size() &&
        CRYPTO_memcmp(st->known_credential->data(), tag.data(), tag.size()) == 0) {
      st->attempts.erase(ip);
      note_signed_in(*st, ip, clock_->now_monotonic());
      if (digest) remember(*st, *digest);
      co_return VerifyOutcome::verified();
    }
    if (lockout.wait) co_return VerifyOutcome::locked(*lockout.wait);
  }
  auto place = CheckPlaces::take(places_, ip, known, guessing);
  if (!place) co_return VerifyOutcome::busy();

  // Held until the outcome is known; they travel with the hashing job so
  // that an abandoned request still keeps later checks waiting until the
  // hash is done (and its place taken). Every check of its kind before this
  // one has its outcome recorded by now. The crowd's checks pass their own gate first,
  // one at a time, so that a known client's waits behind one of theirs at
  // most.
  std::optional<runtime::MutexGuard> address_guard;
  std::optional<runtime::MutexGuard> guessing_guard;
  std::optional<runtime::MutexGuard> wrong_guard;
  std::optional<runtime::MutexGuard> crowd_guard;
  if (!place->known()) {
    // The address's checks before this one have their outcomes recorded
    // once its turn comes: what they made of the address counts now.
    auto address_turn = co_await place->address_turn();
    address_guard.emplace(std::move(address_turn));
    {
      auto st = co_await state.lock();
      const auto lockout = lockout_of(*st, ip, name_key_of(st->username, same_bytes(user, st->username)));
      if (lockout.wait) co_return VerifyOutcome::locked(*lockout.wait);
      guessing = lockout.guessing;
      was_wrong = lockout.was_wrong;
    }
    if (guessing) {
      auto guessing_turn = co_await guessing_gate.lock();
      guessing_guard.emplace(std::move(guessing_turn));
    }
    if (was_wrong) {
      auto wrong_turn = co_await wrong_gate.lock();
      wrong_guard.emplace(std::move(wrong_turn));
    }
    auto crowd_turn = co_await crowd_gate.lock();
    crowd_guard.emplace(std::move(crowd_turn));
  }
  auto gate_guard = co_await verify_gate.lock();
  struct Turn {
    std::optional<runtime::MutexGuard> address;
    std::optional<runtime::MutexGuard> guessing;
    std::optional<runtime::MutexGuard> wrong;
    std::optional<runtime::MutexGuard> crowd;
    runtime::MutexGuard gate;
    CheckPlaces::Place place;
  };
  auto gate =
      std::make_shared<Turn>(Turn{std::move(address_guard), std::move(guessing_guard), std::move(wrong_guard),
                                  std::move(crowd_guard), std::move(gate_guard), std::move(*place)});

  bool enabled;
  std::string stored_user;
  std::optional<std::string> stored_hash;
  std::uint64_t generation;
  {
    auto st = co_await state.lock();
    enabled = st->auth_enabled;
    stored_user = st->username;
    stored_hash = st->password_hash;
    generation = st->generation;
  }
  if (!enabled) co_return VerifyOutcome::verified();
  const bool user_ok = same_bytes(user, stored_user);
  const std::string name_key = name_key_of(stored_user, user_ok);

  {
    auto st = co_await state.lock();
    if (auto wait = lockout_of(*st, ip, name_key).wait) co_return VerifyOutcome::locked(*wait);
    const auto now = clock_->now_monotonic();
    auto& rec = st->attempts.try_emplace(ip, LoginAttempts{0, now, 0}).first->second;
    if (rec.failures != UINT32_MAX) ++rec.failures;
    rec.last_attempt = now;
  }

  bool password_ok = false;
  // The job lets go of its turn as soon as the hash is done, before the
  // outcome is back: a next check from the same address finds its place.
  auto check = [gate, password, stored_hash]() mutable {
    const bool ok = verify_password_blocking(password, stored_hash);
    gate.reset();
    return ok;
  };
  try {
    password_ok = co_await runtime::spawn_blocking(std::move(check));
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the gate is released when the job ends
  } catch (...) {
    password_ok = false;  // a failed job counts as a wrong password
  }

  auto st = co_await state.lock();
  const auto now = clock_->now_monotonic();
  if (user_ok && password_ok) {
    // The name's count stays: the owner signing in does not end the
    // guessing of others.
    st->attempts.erase(ip);
    note_signed_in(*st, ip, now);
    if (st->generation == generation) {
      if (digest) remember(*st, *digest);
      if (!tag.empty()) st->known_credential = tag;
    }
    co_return VerifyOutcome::verified();
  }
  if (auto it = st->attempts.find(ip); it != st->attempts.end()) {
    it->second.last_attempt = now;
    if (it->second.wrong != UINT32_MAX) ++it->second.wrong;
  }
  auto& by_name = st->name_attempts.try_emplace(name_key, LoginAttempts{0, now, 0}).first->second;
  if (by_name.wrong != UINT32_MAX) ++by_name.wrong;
  by_name.last_attempt = now;
  co_return VerifyOutcome::invalid();
}

}  // namespace corvane::web::auth
