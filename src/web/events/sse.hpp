// Server-sent events: the event record, the event-stream answer with its
// keep-alive, shared by the live status stream and the live log stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "web/http/message.hpp"

namespace corvane::web {

inline constexpr std::chrono::seconds kSseKeepAlive{15};
// The keep-alive comment: a colon and an empty line.
inline constexpr std::string_view kSseKeepAliveText = ":\n\n";

class SseEvent {
 public:
  // An unnamed event whose data is `text`; a text of several lines gives
  // one data line per line.
  static SseEvent data(std::string_view text);

  // Names the event. Naming twice, or a name holding a line break, is a
  // programming error.
  SseEvent& event(std::string_view name);

  // The event on the wire: "event: name\n" when named, the data lines, an
  // empty line.
  std::string to_wire() const;

 private:
  std::string name_;
  bool named_ = false;
  std::string data_;
};

// A source of events; nothing means the stream has ended. Dropping it
// releases what it holds.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual boost::asio::awaitable<std::optional<SseEvent>> next_event() = 0;
};

// What ends a stream from outside its source (the sign-in it was opened
// under ending): once it has ended, the stream sends its last event and
// ends.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  // Completes once the stream must end; it may also complete early, for
  // the stream to ask `last_event` again. Cancellable.
  virtual boost::asio::awaitable<void> ended() = 0;
  // The stream's last event once it must end; none before.
  virtual std::optional<SseEvent> last_event() const = 0;
};

// The event-stream answer: 200, content type "text/event-stream",
// cache-control "no-cache", the events as the body, and the keep-alive
// comment whenever 15 seconds pass without an event or keep-alive. Events
// are produced only when the connection asks for the next piece. With an
// `end`, the stream ends with its last event as soon as it has ended.
http::Response sse_response(std::shared_ptr<EventSource> source, std::shared_ptr<ports::Timer> timer,
                            std::shared_ptr<const ports::Clock> clock,
                            std::shared_ptr<StreamEnd> end = nullptr);

}  // namespace corvane::web
