/*
 * Turns a source of events into the body of an event-stream answer. Each call for the next piece
 * waits for whichever comes first, an event, a keep-alive falling due or the end of the stream,
 * and returns text ready to send, or none once the body is over. The time of the last piece is
 * kept between calls and sets when the next keep-alive is due. Events format themselves, so the
 * stream only handles finished text.
 */
#include "web/events/sse.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/timeout.hpp"

namespace corvane::web {

namespace {

// Meant for mistakes in calling code, not for bad input: it aborts the process, so the checks that
// use it need no return path.
void programming_error(const char* what) {
  std::fprintf(stderr, "corvane: %s\n", what);
  std::abort();
}

// The body of an event-stream answer. Destroying it (the connection went
// away or the body ended) releases the source, the keep-alive timer and the
// stream's end.
class SseBody final : public http::BodyStream {
 public:
  SseBody(std::shared_ptr<EventSource> source, std::shared_ptr<ports::Timer> timer,
          std::shared_ptr<const ports::Clock> clock, std::shared_ptr<StreamEnd> end)
      : source_(std::move(source)),
        timer_(std::move(timer)),
        clock_(std::move(clock)),
        end_(std::move(end)),
        last_piece_(clock_->now_monotonic()) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (end_) {
        // Asked before the source, so a last event goes out ahead of changes still waiting there.
        // The call after it returns none.
        if (auto last = end_->last_event()) {
          ended_ = true;
          std::optional<std::string> piece(last->to_wire());
          co_return piece;
        }
      }
      const auto due = last_piece_ + kSseKeepAlive;
      const auto now = clock_->now_monotonic();
      // If the interval were 15 s and the last piece 4 s old, the wait would be 11 s; after a gap
      // of 20 s it is zero rather than negative.
      const auto wait =
          due > now ? std::chrono::duration_cast<ports::Duration>(due - now) : ports::Duration::zero();
      auto limit = keep_alive_or_end(wait);
      auto event = source_->next_event();
      // A change that arrives as the keep-alive falls due is sent, not lost.
      auto r = co_await runtime::race(std::move(limit), std::move(event));
      // A value means the source won the race. An empty event inside it means the source is
      // finished, and the empty piece then ends the body.
      if (r) {
        last_piece_ = clock_->now_monotonic();
        std::optional<std::string> piece;
        if (r.value()) {
          piece.emplace(r.value()->to_wire());
        } else {
          ended_ = true;
        }
        co_return piece;
      }
      // Woken by the stream's end: asked again above.
      if (!keep_alive_due_) continue;
      last_piece_ = clock_->now_monotonic();
      std::optional<std::string> piece(kSseKeepAliveText);
      co_return piece;
    }
  }

 private:
  // Completes after `wait` (the keep-alive falls due) or when the stream's
  // end wakes it, whichever comes first.
  boost::asio::awaitable<void> keep_alive_or_end(ports::Duration wait) {
    keep_alive_due_ = false;
    auto sleep = timer_->sleep(wait);
    if (!end_) {
      co_await std::move(sleep);
      keep_alive_due_ = true;
      co_return;
    }
    auto end = end_->ended();
    auto r = co_await runtime::race(std::move(sleep), std::move(end));
    // The race holds a value when its second entry, the stream's end, won; without one the sleep
    // ran out and a keep-alive is due.
    keep_alive_due_ = !r;
  }

  std::shared_ptr<EventSource> source_;
  std::shared_ptr<ports::Timer> timer_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<StreamEnd> end_;
  // Declared after the clock, because members are initialised in declaration order and the
  // constructor reads the time from clock_.
  ports::MonoTime last_piece_;
  bool keep_alive_due_ = false;
  bool ended_ = false;
};

}  // namespace

SseEvent SseEvent::data(std::string_view text) {
  SseEvent e;
  e.data_ = std::string(text);
  return e;
}

SseEvent& SseEvent::event(std::string_view name) {
  // A flag rather than a test for an empty name, so naming an event with "" counts too.
  if (named_) programming_error("an event was named twice");
  // A line break would close the event line early and turn the rest into another field.
  if (name.find_first_of("\r\n") != std::string_view::npos) programming_error("an event name holds a line break");
  name_ = std::string(name);
  named_ = true;
  return *this;
}

std::string SseEvent::to_wire() const {
  std::string out;
  // The 16 covers the labels and line ends of a named event with one data line: 7 + 1 + 6 + 1 + 1.
  // Further lines make the string grow.
  out.reserve(data_.size() + name_.size() + 16);
  if (named_) {
    out += "event: ";
    out += name_;
    out += '\n';
  }
  // Lines end at "\r\n", "\n" or "\r".
  std::string_view rest = data_;
  // Each line of the text gets its own data field: "a\r\nb" becomes "data: a" and "data: b". Empty
  // text still yields one empty data line, and a trailing break adds one.
  for (;;) {
    const auto brk = rest.find_first_of("\r\n");
    out += "data: ";
    out += rest.substr(0, brk);
    out += '\n';
    if (brk == std::string_view::npos) break;
    const std::size_t skip = (rest[brk] == '\r' && brk + 1 < rest.size() && rest[brk + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(brk + skip);
  }
  // The blank line completes the event; without it a client would keep waiting for more fields.
  out += '\n';
  return out;
}

// The end may be null, in which case only the source finishes the stream. The other three are used
// without a check and must be set.
http::Response sse_response(std::shared_ptr<EventSource> source, std::shared_ptr<ports::Timer> timer,
                            std::shared_ptr<const ports::Clock> clock, std::shared_ptr<StreamEnd> end) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.stream = std::make_shared<SseBody>(std::move(source), std::move(timer), std::move(clock), std::move(end));
  return r;
}

}  // namespace corvane::web
