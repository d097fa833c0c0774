/*
 * Runs one hub connection after another for a charger and turns what the hub pushes into shared
 * state. stream_task loops over run_stream, which goes through setup_steps, the WebSocket connect
 * and the protocol handshake, and then stays in a loop that waits for a message, a due ping or a
 * deadline. A spawned reader feeds that loop through a queue; HubRecordBuffer cuts the text into
 * records and handle_hub_record applies them. State is changed under state_mu, and waiters are
 * woken after the lock is released. Whatever ends a connection comes back as an EaseeError, after
 * which stream_task closes the state and waits before the next try.
 */
#include "charger_adapters/easee_cloud/stream.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "net/form.hpp"
#include "net/websocket.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::easee {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = EaseeError::Kind;

// Counted from the last message received, so pings sent from this side do not extend it. It spans
// two ping periods, which leaves a quiet hub time to answer a ping.
constexpr auto kSilenceLimit = 30s;
constexpr auto kPingEvery = 15s;
// Caps the whole wait, jitter included.
constexpr std::uint64_t kStreamBackoffMaxS = 60;
// The token is copied into the WebSocket URL, so an oversized one is refused during negotiation.
constexpr std::size_t kConnectionTokenMax = 16384;

// What the connection needs after setup, copied out so that the client lock can be released before
// the WebSocket opens.
struct Setup {
  std::string access_token;
  std::string connection_token;
  ports::MonoTime token_valid_until;
};

// Expects the caller to hold the client lock, because the token, the pacing and the exchanges all
// go through the one api object. The first failing step ends the setup, and identity is checked
// before the configuration is applied or a hub connection is negotiated.
asio::awaitable<EaseeResult<Setup>> setup_steps(EaseeShared& shared, EaseeApi& api) {
  const std::string base = "/api/chargers/" + shared.charger_id;
  auto details = co_await api.request("GET", base, std::nullopt, nullptr);
  const EaseeError* failed = details ? nullptr : &details.error().unwrapped();
  // Written on each attempt: a 404 sets the flag, and a success or any other failure clears it
  // again.
  shared.charger_unknown.store(failed && failed->kind() == Kind::HttpStatus && failed->status() == 404);
  if (!details) co_return Err(std::move(details).error());
  {
    const json& d = details->body;
    auto id = d.is_object() ? d.find("id") : d.end();
    auto code = d.is_object() ? d.find("productCode") : d.end();
    const bool id_ok = d.is_object() && id != d.end() && id->is_string() &&
                       id->get_ref<const std::string&>() == shared.charger_id;
    // The sign is tested before the unsigned read, since a negative code would otherwise wrap to a
    // huge number. A configured Charge needs exactly 100 here; 100.0 or "100" is not an integer in
    // the JSON and counts as a mismatch.
    const bool code_ok =
        d.is_object() && code != d.end() &&
        (code->is_number_unsigned() || (code->is_number_integer() && code->get<std::int64_t>() >= 0)) &&
        code->get<std::uint64_t>() == easee_product_code(shared.model);
    if (!id_ok || !code_ok) co_return Err(EaseeError(Kind::IdentityMismatch));
    // Identity is written only once both the id and the product code match, so a mismatch leaves
    // the previous identity in place.
    std::lock_guard lk(shared.state_mu);
    shared.state.identity.model = std::string(easee_model_text(shared.model));
    shared.state.identity.firmware.reset();
    shared.state.identity.serial = shared.charger_id;
  }
  auto config = co_await api.request("GET", base + "/config", std::nullopt, nullptr);
  if (!config) co_return Err(std::move(config).error());
  {
    std::lock_guard lk(shared.state_mu);
    if (!apply_charger_config(shared.state, config->body)) co_return Err(EaseeError(Kind::StaleControlData));
  }
  if (auto t = co_await api.ensure_token(nullptr); !t) co_return Err(std::move(t).error());
  if (auto p = co_await api.pace(false, nullptr); !p) co_return Err(std::move(p).error());
  if (!api.token()) co_return Err(EaseeError(Kind::RequestFailed));
  // The expiry travels with the token because run_stream uses it as a hard end for the connection.
  Setup out{api.token()->access_token, {}, api.token()->expires_at};

  net::Request req;
  req.method = "POST";
  req.url = api.hub_url() + "/negotiate?negotiateVersion=1";
  req.headers = {{"Authorization", "Bearer " + out.access_token}};
  auto sent = co_await api.client().send(std::move(req));
  // Called before the result is tested, so a failed send is reported as finished too.
  api.exchange_done(false);
  if (!sent) co_return Err(EaseeError(Kind::RequestFailed));
  auto answer = co_await api.read_response(*sent);
  if (!answer) co_return Err(std::move(answer).error());
  const json& negotiated = answer->body;
  // In SignalR negotiation, "url" and "accessToken" redirect the client to another endpoint. Such
  // an answer is refused, so the access token goes only to the configured hub.
  if (!negotiated.is_object() || negotiated.contains("url") || negotiated.contains("accessToken")) {
    co_return Err(EaseeError(Kind::Malformed));
  }
  auto token = negotiated.find("connectionToken");
  if (token == negotiated.end() || !token->is_string() || token->get_ref<const std::string&>().empty() ||
      token->get_ref<const std::string&>().size() > kConnectionTokenMax) {
    co_return Err(EaseeError(Kind::Malformed));
  }
  out.connection_token = token->get<std::string>();
  co_return out;
}

// Guards the token before it becomes a header value: a line break in it could end the header
// early. Tab is let through, and so are bytes from 0x80 up. The cast matters where char is signed,
// as those bytes would be negative and count as below 0x20.
bool has_control_characters(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

using Received = Result<net::WsMessage, net::HttpError>;

// Reads messages into the queue until the stream ends or is cancelled.
asio::awaitable<void> read_messages(std::shared_ptr<net::WebSocket> ws,
                                    runtime::mpsc::UnboundedSender<Received> tx) {
  while (true) {
    auto m = co_await ws->read();
    // Worked out before the message is moved into the queue. The closing message or read error is
    // still queued, so the receiver learns why the stream ended; a failed send means nobody is
    // receiving any more.
    const bool end = !m || m->kind == net::WsKind::Closed;
    if (!tx.send(std::move(m)) || end) co_return;
  }
}

// Stops the reader and closes the socket when the connection ends, however
// it ends.
struct ReaderStop {
  std::shared_ptr<net::WebSocket> ws;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  // Emitting the signal cancels the reader's pending wait, and aborting the socket ends the
  // connection without a closing exchange. The reader holds its own share of the socket, so the
  // object outlives this destructor if the reader still needs it.
  ~ReaderStop() {
    signal->emit(asio::cancellation_type::terminal);
    ws->abort();
  }
};

// The result has two layers: the outer one is empty when the time limit won, giving Unconfirmed
// because the text may or may not have gone out, and the inner one holds the write's own failure,
// giving RequestFailed.
template <class Op>
asio::awaitable<EaseeResult<void>> send_within(EaseeShared& shared, Op op) {
  auto r = co_await runtime::timeout(shared.timer->sleep(shared.timeout), std::move(op));
  if (!r) co_return Err(EaseeError(Kind::Unconfirmed));
  if (!*r) co_return Err(EaseeError(Kind::RequestFailed));
  co_return EaseeResult<void>{};
}

void wake(EaseeShared& shared) {
  shared.updates.notify_waiters();
}

}  // namespace

// Text without a closing 0x1E stays buffered for the next call. Feeding {}, 0x1E and {"ty returns
// one empty object and keeps {"ty; feeding pe":6} and 0x1E next returns the ping record. If one
// record fails to parse, those parsed before it in the same call are dropped with it.
EaseeResult<std::vector<json>> HubRecordBuffer::feed(std::string_view text) {
  // Tested before appending, so the buffer never exceeds the cap. The sum counts the kept tail
  // plus the whole new text, even when that text consists of many complete records.
  if (buffer_.size() + text.size() > kHubBufferCap) {
    buffer_.clear();
    return Err(EaseeError(Kind::Malformed));
  }
  buffer_.append(text);
  std::vector<json> records;
  std::size_t start = 0;
  while (true) {
    const auto end = buffer_.find('\x1e', start);
    if (end == std::string::npos) break;
    auto v = json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                         buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (v.is_discarded()) return Err(EaseeError(Kind::Malformed));
    records.push_back(std::move(v));
    start = end + 1;
  }
  // Removes the parsed records in one go; start is then the offset of the unfinished tail, or the
  // full size when there is none.
  buffer_.erase(0, start);
  return records;
}

// The ordered JSON type keeps the insertion order, so the text begins with "arguments" and ends
// with "type". Type 1 is a SignalR invocation; it carries no invocation id, so no completion
// record is awaited.
std::string hub_subscription(std::string_view charger_id) {
  nlohmann::ordered_json s;
  s["arguments"] = nlohmann::ordered_json::array({std::string(charger_id), true});
  s["target"] = "SubscribeWithCurrentState";
  s["type"] = 1;
  return s.dump() + '\x1e';
}

// Swaps only the scheme: https becomes wss and http becomes ws, with the rest of the URL kept. The
// connection token is added as the "id" query parameter.
std::string hub_websocket_url(std::string_view hub_url, std::string_view connection_token) {
  std::string url;
  const auto colon = hub_url.find("://");
  if (colon != std::string_view::npos && hub_url.substr(0, colon) == "https") {
    url = "wss" + std::string(hub_url.substr(colon));
  } else if (colon != std::string_view::npos) {
    url = "ws" + std::string(hub_url.substr(colon));
  } else {
    url = std::string(hub_url);
  }
  return net::with_query(url, {{"id", std::string(connection_token)}});
}

// setup_steps compares this with the productCode the cloud reports, so a wrong entry here makes
// every connection of that model end in IdentityMismatch.
std::uint64_t easee_product_code(config::EaseeModel model) {
  switch (model) {
    case config::EaseeModel::Home:
      return 1;
    case config::EaseeModel::Charge:
      return 100;
    case config::EaseeModel::ChargeLite:
      return 2;
    case config::EaseeModel::ChargeCore:
      return 102;
  }
  return 0;
}

std::string_view easee_model_text(config::EaseeModel model) {
  switch (model) {
    case config::EaseeModel::Home:
      return "Easee Home";
    case config::EaseeModel::Charge:
      return "Easee Charge";
    case config::EaseeModel::ChargeLite:
      return "Easee Charge Lite";
    case config::EaseeModel::ChargeCore:
      return "Easee Charge Core";
  }
  return {};
}

// Sorts records by SignalR type: 1 invocation, 3 completion, 6 ping, 7 close. Only invocations go
// on to the target check.
EaseeResult<void> handle_hub_record(EaseeShared& shared, const json& record) {
  // An empty object is the handshake answer, which run_stream has already consumed, so a second
  // one is an error.
  if (!record.is_object() || record.empty()) return Err(EaseeError(Kind::Malformed));
  auto type_it = record.find("type");
  if (type_it == record.end() || !(type_it->is_number_unsigned() || type_it->is_number_integer())) {
    return Err(EaseeError(Kind::Malformed));
  }
  const auto type = type_it->get<std::int64_t>();
  switch (type) {
    case 1:
      break;
    case 3: {
      // A completion without an error, or with a null one, needs no action.
      auto error = record.find("error");
      if (error != record.end() && !error->is_null()) return Err(EaseeError(Kind::Malformed));
      return {};
    }
    case 6:
      return {};
    case 7:
      return Err(EaseeError(Kind::RequestFailed));
    default:
      return Err(EaseeError(Kind::Malformed));
  }
  auto target_it = record.find("target");
  if (target_it == record.end() || !target_it->is_string()) return {};
  const auto& target = target_it->get_ref<const std::string&>();
  const bool product = target == "ProductUpdate";
  const bool response = target == "CommandResponse";
  // Unknown targets are skipped before their arguments are looked at, so new kinds of hub message
  // do not break the connection. ChargerUpdate and SubscribeToMyProduct only need an arguments
  // array and then wake the waiters.
  if (!product && !response && target != "ChargerUpdate" && target != "SubscribeToMyProduct") return {};
  auto args = record.find("arguments");
  if (args == record.end() || !args->is_array()) return Err(EaseeError(Kind::Malformed));
  // Failures are kept here instead of returned at once, so the waiters are still woken. With three
  // observations and a malformed second one, the first stays applied, the third is not looked at,
  // and the error is returned after the wake-up.
  EaseeResult<void> outcome;
  if (product) {
    for (const auto& a : *args) {
      auto o = parse_observation(a);
      if (!o) {
        outcome = Err(EaseeError(Kind::Malformed));
        break;
      }
      std::lock_guard lk(shared.state_mu);
      if (auto r = shared.state.apply_observation(*o, shared.charger_id, *shared.clock, shared.stale_after);
          !r) {
        outcome = std::move(r);
        break;
      }
    }
  } else if (response) {
    for (const auto& a : *args) {
      auto r = parse_command_response(a);
      if (!r) {
        outcome = Err(EaseeError(Kind::Malformed));
        break;
      }
      // Responses for other chargers are dropped without an error.
      if (r->serial_number == shared.charger_id) shared.record_command_response(std::move(*r));
    }
  }
  wake(shared);
  return outcome;
}

asio::awaitable<EaseeError> run_stream(EaseeShared& shared, EaseeApi& api) {
  // 1. REST checks, token and negotiation, under the client lock and one limit.
  Setup setup;
  {
    // The lock lasts for this block only, so other users of the client can make requests while the
    // stream is open.
    auto lock = co_await api.mutex().lock();
    auto r = co_await runtime::race(shared.timer->sleep(shared.timeout), setup_steps(shared, api));
    if (!r) co_return EaseeError(Kind::Unconfirmed);
    if (!*r) co_return std::move(*r).error();
    setup = std::move(**r);
  }
  // 2. The WebSocket.
  if (has_control_characters(setup.access_token)) co_return EaseeError(Kind::Malformed);
  net::WsOptions options;
  options.headers = {{"authorization", "Bearer " + setup.access_token}};
  options.message_cap = kHubBufferCap;
  options.frame_cap = kHubBufferCap;
  auto connected = co_await runtime::timeout(
      shared.timer->sleep(shared.timeout),
      net::connect_websocket(api.client(), hub_websocket_url(api.hub_url(), setup.connection_token),
                             options));
  if (!connected) co_return EaseeError(Kind::Unconfirmed);
  if (!*connected) co_return EaseeError(Kind::RequestFailed);
  auto ws = std::make_shared<net::WebSocket>(std::move(**connected));

  // 3. Handshake.
  if (auto s = co_await send_within(shared, ws->write_text(kHubHandshake)); !s)
    co_return std::move(s).error();
  const auto clock = shared.clock;
  HubRecordBuffer buffer;
  bool handshake_done = false;
  auto now = clock->now_monotonic();
  const auto handshake_deadline = now + shared.timeout;
  auto last_received = now;
  auto next_ping = now + kPingEvery;

  // A separate reader lets the loop below give up waiting on the queue when a timer fires, without
  // breaking off a socket read halfway through a message.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<Received>();
  // In place before the reader starts, so each co_return below stops the reader and closes the
  // socket.
  ReaderStop stop{ws};
  auto ex = co_await asio::this_coro::executor;
  // The completion handler holds the signal, which keeps the cancellation slot valid until the
  // reader has finished, even after this coroutine is gone.
  asio::co_spawn(
      ex, read_messages(ws, std::move(tx)),
      asio::bind_cancellation_slot(stop.signal->slot(), [signal = stop.signal](std::exception_ptr) {}));

  // 4. Records, pings and the deadline.
  while (true) {
    now = clock->now_monotonic();
    // The token's expiry limits the connection even when messages keep arriving. With the last
    // message at 100 s, a token valid until 120 s and a ping due at 115 s, the deadline is 120 s,
    // not 130 s, and the loop wakes at 115 s.
    const auto deadline = std::min(setup.token_valid_until,
                                   handshake_done ? last_received + kSilenceLimit : handshake_deadline);
    if (now >= deadline) co_return EaseeError(Kind::Unconfirmed);
    const auto wake_at = std::min(deadline, next_ping);
    auto got = co_await runtime::race(shared.timer->sleep(wake_at - now), rx.recv());
    now = clock->now_monotonic();
    if (!got) {
      if (now >= deadline) co_return EaseeError(Kind::Unconfirmed);
      if (now >= next_ping) {
        if (auto s = co_await send_within(shared, ws->write_text(kHubPing)); !s)
          co_return std::move(s).error();
        next_ping = clock->now_monotonic() + kPingEvery;
      }
      continue;
    }
    // Covers both a queue that closed without a message and a read error passed on by the reader.
    // Only a message above the size cap counts as a protocol error.
    if (!*got || !**got) {
      const auto& m = *got;
      if (m && !*m && m->error().stage() == net::Stage::TooLarge) co_return EaseeError(Kind::Malformed);
      co_return EaseeError(Kind::RequestFailed);
    }
    net::WsMessage message = std::move(***got);
    last_received = now;
    // A close frame is the hub breaking the protocol (it closes through a
    // close record); a stream that just ends is a failed connection.
    if (message.kind == net::WsKind::Closed)
      co_return EaseeError(message.close_frame ? Kind::Malformed : Kind::RequestFailed);
    if (message.kind != net::WsKind::Text) co_return EaseeError(Kind::Malformed);
    auto records = buffer.feed(message.data);
    if (!records) co_return std::move(records).error();
    for (const auto& record : *records) {
      if (!handshake_done) {
        // The first record must be an empty object; a hub that refuses the handshake sends an
        // error field, which ends the connection here. Further records in the same message go to
        // the normal handler.
        if (!record.is_object() || !record.empty()) co_return EaseeError(Kind::Malformed);
        const auto subscription = hub_subscription(shared.charger_id);
        if (auto s = co_await send_within(shared, ws->write_text(subscription)); !s)
          co_return std::move(s).error();
        {
          // The state turns connected only after the subscription has been written, so a failed
          // write never shows the charger as connected.
          std::lock_guard lk(shared.state_mu);
          shared.state.connected = true;
          shared.state.commanded_since_connect = false;
        }
        handshake_done = true;
        continue;
      }
      if (auto r = handle_hub_record(shared, record); !r) co_return std::move(r).error();
    }
  }
}

asio::awaitable<void> stream_task(std::shared_ptr<EaseeShared> shared, std::shared_ptr<EaseeApi> api,
                                  std::function<std::uint64_t()> jitter) {
  if (!jitter) {
    // The engine sits behind a shared pointer because std::function needs a copyable callable;
    // copies then draw from one sequence.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    jitter = [engine] { return (*engine)(); };
  }
  std::uint64_t backoff_s = 1;
  while (true) {
    const auto started = shared->clock->now_monotonic();
    EaseeError error = co_await run_stream(*shared, *api);
    {
      const auto now = shared->clock->now_monotonic();
      std::lock_guard lk(shared->state_mu);
      // Only a run that got connected and lasted 60 s, setup included, earns a fresh back-off; a
      // hub that drops each connection early keeps lengthening the waits. The flag is read before
      // close_connection runs.
      if (shared->state.connected && now - started >= 60s) backoff_s = 1;
      shared->state.close_connection(now);
    }
    wake(*shared);
    // A stream whose adapter let go of it ends quietly: its waits ended for
    // that reason.
    const bool stopped = co_await runtime::stop_requested();
    if (stopped) co_return;
    LOG_WARN(kEaseeStreamTarget, "Easee stream unavailable", logging::display("error", error.text()));
    // Keeps the lowest bit, so whatever number jitter returns adds 0 or 1 s.
    const std::uint64_t j = jitter() & 1u;
    // Repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 s, plus the jitter bit. At 60 s the
    // cap absorbs the jitter.
    co_await shared->timer->sleep(std::chrono::seconds(std::min(backoff_s + j, kStreamBackoffMaxS)));
    backoff_s = std::min(backoff_s * 2, kStreamBackoffMaxS);
  }
}

}  // namespace corvane::charger_adapters::easee
