#pragma once

// Plain HTTP messages shared by the HTTPS listener and the web application.
// The listener turns wire messages into these and back; the router, its
// layers and the handlers see only these types and never include Beast.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_source.hpp"

namespace corvane::web::http {

// Header fields in arrival order. Names compare without regard to ASCII case;
// a name may repeat. The names and values live in one text buffer, so a
// message's fields cost a couple of allocations however many there are.
class Headers {
 public:
  // A field's name and value, valid until the fields next change.
  using Field = std::pair<std::string_view, std::string_view>;

 private:
  // Where one field's name and value are in the text.
  struct Slot {
    std::uint32_t name_at;
    std::uint32_t name_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    using pointer = void;

    const_iterator() = default;
    Field operator*() const {
      return {{text_ + slot_->name_at, slot_->name_size}, {text_ + slot_->value_at, slot_->value_size}};
    }
    const_iterator& operator++() {
      ++slot_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++slot_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return slot_ == o.slot_; }

   private:
    friend class Headers;
    const_iterator(const char* text, const Slot* slot) : text_(text), slot_(slot) {}
    const char* text_ = nullptr;
    const Slot* slot_ = nullptr;
  };

  // The fields as a range of Field, in order.
  class Range {
   public:
    using const_iterator = Headers::const_iterator;
    using iterator = const_iterator;
    using value_type = Field;

    const_iterator begin() const { return begin_; }
    const_iterator end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_.slot_ - begin_.slot_); }
    bool empty() const { return begin_ == end_; }
    Field operator[](std::size_t i) const { return *const_iterator(begin_.text_, begin_.slot_ + i); }
    // The same fields (names and values byte for byte) in the same order.
    bool operator==(const Range& o) const;

   private:
    friend class Headers;
    Range(const_iterator b, const_iterator e) : begin_(b), end_(e) {}
    const_iterator begin_;
    const_iterator end_;
  };

  // First value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The first value of `name` when it is header text (is_header_text);
  // none when absent or when it holds other bytes.
  std::optional<std::string_view> text(std::string_view name) const;

  // Adds a field after the existing ones.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field (placed where the first
  // one was, else at the end).
  void set(std::string_view name, std::string_view value);
  // The same as set: a field that already holds the value is left as it
  // is, so stamping fixed headers again costs nothing.
  void assign(std::string_view name, std::string_view value);
  // The same as assign for each field in turn (at most 8), in one pass over
  // the fields.
  void assign_each(std::span<const std::pair<std::string_view, std::string_view>> wanted);
  // Removes every field of that name; returns how many were removed.
  std::size_t erase(std::string_view name);
  // Removes every field, keeping the room they took for the next ones.
  void clear();

  Range fields() const {
    return {const_iterator(text_.data(), slots_.data()),
            const_iterator(text_.data(), slots_.data() + slots_.size())};
  }
  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::string_view name_of(const Slot& s) const { return {text_.data() + s.name_at, s.name_size}; }
  std::string_view value_of(const Slot& s) const { return {text_.data() + s.value_at, s.value_size}; }
  void append(std::string_view name, std::string_view value);
  // Writes `name` and `value` into the slot: in place where they fit,
  // else at the end of the text.
  void rewrite(Slot& s, std::string_view name, std::string_view value);
  // Drops the slots from `from` on whose name is `name`.
  void erase_from(std::vector<Slot>::iterator from, std::string_view name);
  // Gives back text that no field uses any more once it is most of it.
  void compact_if_sparse();

  std::string text_;
  std::vector<Slot> slots_;
  std::size_t dead_ = 0;  // bytes of text_ no field uses
};

bool iequals(std::string_view a, std::string_view b);

// Whether a header value is text: visible ASCII (0x20 to 0x7E) and
// horizontal tabs only. Values with other bytes count as absent wherever a
// header is compared or parsed.
bool is_header_text(std::string_view value);

// Whether the headers' accept-encoding takes gzip (quality values honoured;
// missing or "identity" alone: no).
bool accepts_gzip(const Headers& headers);

// The body limit of every route that does not set its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// Standard reason phrase of a status ("Service Unavailable"); "" when unknown.
std::string_view reason_phrase(unsigned status);

// Room for one answer among the answers being made and those made and not
// yet sent, which the listener bounds together: each answer has room for a
// small one from the start; a handler that will hold more while it makes
// its answer (a file read into memory, an archive) claims room for that
// first, so that answers being made count against the same bound as those
// waiting to go out. Once made, the answer holds room for what it holds.
class AnswerRoom {
 public:
  virtual ~AnswerRoom() = default;
  // Room for `bytes` from now on, when the answer has less: what it has is
  // given back and room for `bytes` waited for, first come first served
  // (room beyond the whole bound comes once nothing else is held). Throws
  // system_error(operation_aborted) when the request goes first.
  virtual boost::asio::awaitable<void> claim(std::size_t bytes) = 0;
};

// Where a request carries what the listener lends to its handlers for
// their call (Lent): none while nothing is lent. A copy of the request
// carries none: a copy kept beyond the handlers' call reaches nothing
// through it.
template <class T>
class LentSlot {
 public:
  LentSlot() = default;
  LentSlot(const LentSlot&) noexcept {}
  LentSlot& operator=(const LentSlot&) noexcept { return *this; }
  ~LentSlot() = default;

  T* get() const { return lent_; }

 private:
  template <class>
  friend class Lent;
  T* lent_ = nullptr;
};

// `what` lent through `slot` for as long as this lives.
template <class T>
class Lent {
 public:
  Lent(LentSlot<T>& slot, T* what) : slot_(slot) { slot_.lent_ = what; }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() { slot_.lent_ = nullptr; }

 private:
  LentSlot<T>& slot_;
};

// The room of a request's answer, lent (LentRoom).
using RoomSlot = LentSlot<AnswerRoom>;

// A value known at once, or the coroutine that gives it. The steps of a
// request (admission, answer) give most requests their value at once, which
// then costs no coroutine; only what must wait is a coroutine.
template <class T>
using Soon = std::variant<T, boost::asio::awaitable<T>>;

struct Response;
struct Request;

// The decision that let a request through on a sign-in, asked again: its
// answer, at once or after a wait, is none while that sign-in stands, else
// the refusal to answer in the request's place (see Admission::confirm).
using SignInCheck = std::function<Soon<std::optional<Response>>(const Request& req)>;

// That decision, lent (LentSignIn).
using SignInSlot = LentSlot<const SignInCheck>;

struct Request {
  std::string method;     // as sent, for example "GET"
  std::string target;     // raw request target: path and optional query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // Set instead of `body` for a route whose body is spooled to a file as it
  // arrives (Admission::body_spool_dir): the whole body, read by position.
  // The file goes with the last copy of the request.
  std::shared_ptr<const ByteSource> body_file;

  // Set by the listener's client-address layer: the peer's address text
  // (IPv4 dotted, IPv6 without brackets, an IPv4-mapped IPv6 address
  // reduced to IPv4) and port. Absent when unknown.
  std::optional<std::string> client_ip;
  std::uint16_t client_port = 0;

  // When the tracing layer let the request in (its clock's monotonic time),
  // for the latency it logs with the answer.
  std::chrono::steady_clock::time_point traced_at{};

  // The room of the request's answer while it is being made (see
  // AnswerRoom, LentRoom). Empty where nothing bounds answers.
  RoomSlot answer_room;

  // The decision on the sign-in that let the request through, while its
  // handlers run (see sign_in_again). Empty where none let it through.
  SignInSlot sign_in;

  // Set by the application on a GET or HEAD that its layers let through to
  // a handler: that handler's answer made again, decorated as the layers
  // decorated the first, without the request passing them again (they count
  // it, log it and change it once). The listener lets an answer go while it
  // waits for room, where it may, and has it made again by this.
  std::function<Soon<Response>(Request&)> make_again;

  // Upper bound in bytes that the request-body readers (JSON, multipart)
  // apply to `body`: the limit of the route in the route table.
  std::size_t body_limit = kDefaultBodyLimit;

  // Path part of the target (before '?'), undecoded.
  std::string_view path() const;
  // Query part of the target (after the first '?'), undecoded; empty when none.
  std::string_view query() const;
};

// A body produced piece by piece, for answers whose length is not known in
// advance (server-sent events) or too large to hold at once (a long chart
// history). `next` yields the next piece, or nothing at the end of the
// body. Dropping the stream ends it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Whether the stream lasts as long as its client stays (an event stream):
  // such answers count among the streams that one address, and all, may
  // hold open. A body that only goes out in pieces ends by itself.
  virtual bool lasting() const { return true; }
};

// Bytes that nobody changes, shared by every answer that sends them: a text
// held by whoever holds it last (a cached document handed to every reader),
// or bytes of which one copy serves every answer however many send them at
// once (the program's own embedded files, a copy kept once for all).
class SharedBytes {
 public:
  SharedBytes() = default;
  // A text held until the last holder lets it go. Each version of it that
  // answers hold costs its size.
  SharedBytes(std::shared_ptr<const std::string> text)  // NOLINT: a shared text is shared bytes
      : bytes_(text ? std::string_view(*text) : std::string_view()),
        keep_(std::move(text)),
        set_(keep_ != nullptr) {}
  // Bytes of which there is one copy: the program's own (nothing to keep),
  // or kept by `keep` for as long as an answer holds them.
  static SharedBytes single_copy(std::string_view bytes, std::shared_ptr<const void> keep = nullptr) {
    SharedBytes b;
    b.bytes_ = bytes;
    b.keep_ = std::move(keep);
    b.set_ = true;
    b.single_ = true;
    return b;
  }

  explicit operator bool() const { return set_; }
  std::string_view view() const { return bytes_; }
  // Whether one copy serves every answer that holds them: holding them
  // costs an answer nothing of its own.
  bool is_single_copy() const { return single_; }
  void reset() { *this = SharedBytes(); }

 private:
  std::string_view bytes_;
  std::shared_ptr<const void> keep_;
  bool set_ = false;
  bool single_ = false;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is these bytes, shared with whoever else holds them,
  // and `body` is ignored: the listener sends them as they are, without a
  // copy.
  SharedBytes shared_body;
  // When set, both bodies are ignored: the answer is sent without a length,
  // its pieces written as the stream yields them.
  std::shared_ptr<BodyStream> stream;

  // The body's bytes: the shared ones when there are, else `body`.
  std::string_view body_text() const { return shared_body ? shared_body.view() : std::string_view(body); }
  // Replaces the body (and drops a shared one).
  void set_body(std::string text) {
    shared_body.reset();
    body = std::move(text);
  }
};

// What an answer holds of its own until it is out: the memory of its body
// (what the text has room for, not only what it uses), or a shared text;
// none for bytes of a single copy (see SharedBytes) or a streamed body
// (whose pieces go one at a time).
std::size_t held_bytes(const Response& res);

// The room of `req`'s answer lent to the handlers for as long as this
// lives: the listener makes one around each call of its application.
class LentRoom : Lent<AnswerRoom> {
 public:
  LentRoom(Request& req, AnswerRoom& room) : Lent(req.answer_room, &room) {}
};

// The decision on the sign-in of `req` lent to its handlers for as long as
// this lives: the listener makes one around its application's calls, with
// the admission's check (none when the request needed no sign-in).
class LentSignIn : Lent<const SignInCheck> {
 public:
  LentSignIn(Request& req, const SignInCheck& check) : Lent(req.sign_in, check ? &check : nullptr) {}
};

// The sign-in of `req` decided again now, as the listener decides it before
// a handler acts: for a handler that acts only after a wait of its own,
// under the lock it then acts under (a save of the settings), so that it
// acts on nothing once that sign-in has ended. None while it stands, or
// where the request needed none; else the refusal to answer in its place.
boost::asio::awaitable<std::optional<Response>> sign_in_again(const Request& req);

// Claims room for `bytes` for the answer to `req` (AnswerRoom::claim); at
// once where nothing bounds answers. A handler that knows it will hold more
// than a small answer claims before it reads or makes it, so that what it
// holds meanwhile counts too.
boost::asio::awaitable<void> claim_answer_room(const Request& req, std::size_t bytes);

// Whether the value is known at once.
template <class T>
bool ready(const Soon<T>& soon) {
  return std::holds_alternative<T>(soon);
}

// The value of `soon`, waited for where it must be.
template <class T>
boost::asio::awaitable<T> settled(Soon<T> soon) {
  if (auto* now = std::get_if<T>(&soon)) co_return std::move(*now);
  co_return co_await std::move(std::get<boost::asio::awaitable<T>>(soon));
}

// Statuses whose answers have no body and announce no length.
bool bodiless_status(unsigned status);
// The length a HEAD answer announces: the one the application states (the
// length of the GET answer's body), else the length of the body it gave;
// none for a streamed answer that states none.
std::optional<std::uint64_t> head_length(const Response& res);

// A request handler: the router, a layer wrapping an inner handler, or a
// route's own handler. The request stays with the caller (the connection
// that read it) until the answer is back: handlers look at it, and change
// it for the handlers inside them, without copying or moving it.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// An answer known at once, or the coroutine that gives it.
using Answer = Soon<Response>;
// What answers a request: at once, or with what to wait for (the request
// stays with the caller until the answer is back, as for a Handler).
using Responder = std::function<Answer(Request&)>;

// A responder as a handler (every answer waited for), and a handler as a
// responder (every answer to wait for).
Handler handler_of(Responder responder);
Responder responder_of(Handler handler);

// A layer that never waits: it looks at the request before the inner
// handler and at the answer after it, with plain calls. Any number of them
// around one handler cost one coroutine (see filtered), where each layer
// wrapping a handler of its own would cost one more.
class Filter {
 public:
  virtual ~Filter() = default;
  // Before the inner handler: an answer of the filter's own to give in its
  // place (the inner handler and this filter's `after` are then skipped;
  // the outer filters' `after` still see it), or none to pass the request on.
  virtual std::optional<Response> before(Request& req) const;
  // After the inner handler: decorates its answer. The request is as the
  // inner handlers left it.
  virtual void after(const Request& req, Response& res) const;
};
using Filters = std::vector<std::shared_ptr<const Filter>>;

// Runs the `before` of each filter, outermost first, until one answers;
// `passed` counts the filters that let the request through.
std::optional<Response> filter_before(const Filters& filters, Request& req, std::size_t& passed);
// Runs the `after` of the first `passed` filters, innermost first.
void filter_after(const Filters& filters, const Request& req, Response& res, std::size_t passed);

// `inner` behind `filters` (outermost first), in one coroutine.
Handler filtered(Filters filters, Handler inner);

// What the application decides from a request's head (method, target,
// headers, client address; no body yet), before the listener reads any byte
// of the body or promises to with "100 Continue".
struct Admission {
  // Set: the answer to send at once. The body is never read; a connection
  // with a body still to come is closed after the answer.
  std::optional<Response> refusal;
  // The largest body the request's route takes; a longer one is refused
  // with 413.
  std::size_t body_limit = kDefaultBodyLimit;
  // Set: how long the whole body may take to arrive, however steadily it
  // comes (requests that need no sign-in); the connection is closed when it
  // has not arrived by then.
  std::optional<std::chrono::seconds> body_deadline;
  // Set: the body is written to an unnamed private file in this directory
  // as it arrives (Request::body_file), not gathered in memory.
  std::optional<std::filesystem::path> body_spool_dir;
  // The request was let through without sign-in (a sign-in, a preflight, a
  // public page): the listener bounds how many of these one address has in
  // progress, and may close one to make room for a new connection.
  bool without_sign_in = false;
  // Whose answers the request's answer counts among, which hold a share of
  // the room of the answers not yet sent between them, whatever connections
  // carry them: a name the application gives (never an address text unless
  // it means that address); empty: its connection's client address.
  std::string client;
  // The account that client is of (a signed-in session's): the answers of
  // an account's clients hold a share of the room together beside their
  // own, within which the one that holds the least is served first and
  // answers that their clients do not take are let go for the others'.
  // Empty: of none.
  std::string account;
  // Set: asked again each time a handler is about to act on the request,
  // after every wait of the listener's (for its body, for room), and for a
  // GET or HEAD once more before its answer goes when room was claimed for
  // it since (by its handler, or for the answer it made); lent to its
  // handlers too (sign_in_again). A refusal then
  // answers it in the handlers' place (the sign-in that let its head
  // through ended meanwhile), none lets it on.
  SignInCheck confirm;
  // Set: whether the sign-in that let the request through is known, at
  // once, to have ended (a session signed out, ended by a new password, run
  // out): the answer of such a sign-in on its way out gives up the room it
  // holds to a request of its account that waits for room, however its
  // client takes it. Called from any thread.
  std::function<bool()> ended;
};
// Decides one request from its head, at once or after a wait; the head
// stays alive until it is decided.
using Admit = std::function<Soon<Admission>(const Request& head)>;

// An application as the HTTPS listener serves it, over either protocol:
// every request's head passes `admit`, and only admitted requests are read
// to their end and handed to `answer`.
struct Application {
  // Unset: every request is admitted with the default limit.
  Admit admit;
  Responder answer;
  // Optional: stamps the headers that every answer carries (those the
  // application's layers stamp on its own answers, such as the security
  // and CORS headers) on an answer the listener gives `request` itself: a
  // body beyond its limit, no room for it, a failed admission; and, with an
  // empty request, on its answer to a request it could not read (a
  // malformed head, a header list beyond the limit).
  std::function<void(const Request& request, Response& answer)> stamp_own;
};

}  // namespace corvane::web::http
