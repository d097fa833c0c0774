// The HTTP/2 framing of one server connection, without its I/O: bytes from
// the client go in, bytes for the client come out, and in between the
// requests of its streams are told to the owner as they arrive and their
// answers taken from it. nghttp2 stays inside this unit.
//
// Bounded as an HTTP/1.1 connection is: a few streams at a time, a header
// list no larger than a request head may be (431 beyond it), request bodies
// let in only as fast as the owner takes them (flow control windows given
// back once its bytes are consumed), answers drawn only as the client's
// window and the owner's writes allow. Floods end the connection with
// GOAWAY(ENHANCE_YOUR_CALM): streams reset (by the client, or by us for its
// faults) beyond a burst and a rate; frames that carry no request (PING,
// SETTINGS, priorities, extensions, empty DATA, window updates beyond those
// that the answer bytes sent call for) beyond theirs; a header block in more
// CONTINUATION frames than a request needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ports/clock.hpp"
#include "web/http/message.hpp"

namespace corvane::web::tls::http2 {

// The first bytes of every HTTP/2 connection.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The request head limit of an HTTP/1.1 connection, which a header list
// may not exceed either (each field counted as its name, its value and 32).
inline constexpr std::uint32_t kHeaderListLimit = 8192;

struct Settings {
  // Streams open at once (a client that speaks HTTP/2 to this server needs
  // few; each may hold a request body and an answer).
  std::uint32_t max_streams = 8;
  std::uint32_t header_list_limit = kHeaderListLimit;
  // Request body bytes a stream, and the connection, may have in flight
  // before the owner has taken them.
  std::uint32_t stream_window = 64 * 1024;
  std::uint32_t connection_window = 256 * 1024;
  // Streams reset: this many at once, then this many a second.
  double resets_burst = 64;
  double resets_per_second = 8;
  // Frames that carry no request (PING, SETTINGS, priorities, extensions,
  // empty DATA, window updates for no answer bytes sent).
  double idle_frames_burst = 64;
  double idle_frames_per_second = 8;
  // CONTINUATION frames after a HEADERS frame.
  std::size_t max_continuations = 8;
};

// Why a stream ended before its answer was out, as the owner tells it.
enum class Reset { Cancel, Refused };

class Session {
 public:
  // What the session tells its owner. Called from inside receive() and
  // take_output(); none of them may call back into the session, but for
  // consume() and want_body().
  class Owner {
   public:
    virtual ~Owner() = default;
    // A request's head has come whole (its method, target, version 20,
    // fields, the Host field from :authority when it has none); `ends`
    // when it has no body.
    virtual void head(std::int32_t stream, http::Request&& head, bool ends) = 0;
    // Bytes of the stream's body: the client may send no more than the
    // window until the owner consume()s them.
    virtual void body(std::int32_t stream, std::string_view bytes) = 0;
    // The stream's body is whole.
    virtual void body_end(std::int32_t stream) = 0;
    // The stream's answer head or a part of its body (`whole`: its last
    // frame) is among the bytes taken last.
    virtual void sent(std::int32_t stream, bool whole) = 0;
    // Every piece added to the stream's answer has been taken out.
    virtual void drained(std::int32_t stream) = 0;
    // The stream is gone (answered and ended, or reset by either side).
    virtual void closed(std::int32_t stream) = 0;
    // An answer the framing gives by itself, in the place of a request the
    // owner never hears of (431 for a header list beyond the limit), before
    // it goes: the owner puts on it what every answer carries.
    virtual void stamp(http::Response& res) = 0;
  };

  Session(Owner& owner, Settings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the client's bytes (all of them) at `now`; false when the
  // connection is to end (a protocol error or a flood): what is due (a
  // GOAWAY) is then still to be taken.
  bool receive(std::string_view bytes, ports::MonoTime now);
  // Appends to `out` what is due for the client, up to about `most` bytes;
  // false when the session failed (the connection ends at once).
  bool take_output(std::string& out, std::size_t most);
  // Whether the session reads on; if not, the connection ends.
  bool want_read() const;
  // Streams open now.
  std::size_t open_streams() const;
  // Whether a header block has begun and not ended (the client's next frame
  // must continue it).
  bool head_in_progress() const;
  // Why the connection ends, when the session ended it ("" otherwise).
  std::string_view failure() const { return failure_; }

  // Gives the client room for `n` more body bytes of the stream, the owner
  // having taken them.
  void consume(std::int32_t stream, std::size_t n);
  // The owner will not read the rest of the stream's body: what still comes
  // is let in and dropped, and once the answer is out the stream is ended
  // (RST_STREAM NO_ERROR) if the body has not ended by then.
  void drop_body(std::int32_t stream);

  // Answers the stream: the head of `res` (its fields lowercased, the
  // connection's own left out), and its body unless `head_only` (a HEAD
  // request: the length the body would have), whole or (a streamed answer)
  // as pieces are added. The body's text is kept until it has gone out.
  void answer(std::int32_t stream, http::Response&& res, bool head_only);
  // Sends a 100 (Continue) head for the stream.
  void continue_head(std::int32_t stream);
  // The next piece of a streamed answer; the end with none.
  void add_piece(std::int32_t stream, std::optional<std::string> piece);
  // Bytes of a streamed answer added and not yet taken out.
  std::size_t pieces_waiting(std::int32_t stream) const;
  // Ends the stream at once.
  void reset(std::int32_t stream, Reset why);

  struct State;

 private:
  Owner& owner_;
  std::unique_ptr<State> st_;
  std::string failure_;
};

}  // namespace corvane::web::tls::http2
