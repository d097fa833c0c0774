// One request's way through the application, the same whichever protocol
// carries it (the listener's own: included by the listener's sources
// only): its head passes the application's admission before any byte of its
// body is read or promised; room is made for its body (its address's place
// among the requests without sign-in, the large-body permit or a share of
// the body budget), the body is received within its route's limit, room is
// made for its answer among those not yet sent (its connection's, its
// client's, its client's account's and the service's), the application
// answers the whole request, and the answer goes out (among its account's
// answers on their way, where another request's room may have it let go).
// The protocol (HTTP/1.1, HTTP/2) carries the request's bytes: a Carrier
// receives its body and sends what answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/byte_source.hpp"
#include "runtime/answer_gate.hpp"
#include "runtime/semaphore.hpp"
#include "web/http/message.hpp"
#include "web/tls/body_budget.hpp"
#include "web/tls/connection.hpp"
#include "web/tls/connection_limits.hpp"

namespace corvane::web::tls::listener_detail {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";

// An answer of the listener's own: its status, and its body text (if any),
// plain text.
http::Response own_answer(unsigned status, std::string_view text = {},
                          std::optional<std::chrono::seconds> retry_after = std::nullopt);

// Stamps the listener's answer to a request it could not read (a malformed
// head, a header list beyond the limit) with what every answer carries,
// which needs no request.
void stamp_unread(const http::Application& app, http::Response& res);

// One request on its way, with what its body holds while it is received.
struct Exchange {
  http::Request req;
  bool body_to_come = false;
  bool head = false;                      // a HEAD request
  std::optional<std::uint64_t> declared;  // the body's length, when the head gives it
  // Held from the head until the answer is out.
  runtime::AnswerGate::Hold hold;
  // Its place among its connection's requests.
  ConnectionLimits::Slot::Request place;
  std::optional<runtime::SemaphorePermit> large;  // the one body above the default limit
  std::optional<BodyBudget::Share> share;         // a body up to the default limit
  std::shared_ptr<SpoolFile> spooled;             // goes (and its file with it) with the request
  // While its answer is on its way out among its account's: told each time
  // the client takes a part of it.
  AccountRoom::Out* out = nullptr;
};

enum class BodyRead {
  Complete,
  TooLarge,   // beyond the route's limit
  Malformed,  // a bad chunk, or framing beyond what the read buffer holds
  Ended,      // the connection ended, failed or went quiet
};

// How a request leaves its connection.
enum class Step {
  Next,   // the answer is out: the next request may come
  Close,  // the connection ends with a polite TLS close
  Drop,   // the connection ends at once (a request body is left unread,
          // which a polite close would have to drain)
};

// What a protocol does for one request.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // Answers in the request's place, its body (if any) left unread: the
  // application's refusal, or (`own`) the listener's own answer, after
  // which an HTTP/1.1 connection ends. The answers here and in send are the
  // caller's: taken from, never copied.
  virtual boost::asio::awaitable<Step> answer_instead(Exchange& x, http::Response& res, bool own) = 0;
  // Receives the admitted request's body (after "100 Continue" when the
  // client waits for one; into the spool file when the exchange has one),
  // within the admission's limit and deadlines.
  virtual boost::asio::awaitable<BodyRead> receive_body(Exchange& x, const http::Admission& admission) = 0;
  // Sends the application's answer.
  virtual boost::asio::awaitable<Step> send(Exchange& x, http::Response& res) = 0;
  // Lets the answer that send sends go, on the connection's executor, for
  // another answer's room: its client has taken nothing of it for a while
  // (AccountRoom). Its send then ends.
  virtual void give_up(Exchange& x) = 0;
};

// Serves one request whose head is in `x` (taken on with its hold and its
// place) through the connection's application.
boost::asio::awaitable<Step> serve_request(Carrier& carrier, Exchange& x, const ConnectionContext& c);

}  // namespace corvane::web::tls::listener_detail
