/*
 * Runs the server side of one HTTP/2 connection over nghttp2, touching no socket: bytes go in
 * through receive, and what is due comes out through take_output. nghttp2 calls the static
 * callbacks of State from inside those two calls; they keep a Stream record per request and pass
 * its events to the owner. The owner's answers, pieces, resets and window credit are queued in
 * nghttp2, so they reach the client at a later take_output. Frames that cost work without bringing
 * a request draw on allowances, and running out of one ends the connection.
 */
#include "web/tls/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "core/ascii_text.hpp"

namespace corvane::web::tls::http2 {

namespace {

// What a kind of frame may cost: a burst at once, then a rate.
class Allowance {
 public:
  // The allowance starts full. With burst 10 and rate 2, ten takes at one moment pass, the
  // eleventh fails, and half a second later one more passes.
  Allowance(double burst, double rate) : burst_(burst), rate_(rate), left_(burst) {}
  bool take(ports::MonoTime now) {
    if (at_) {
      const std::chrono::duration<double> passed = now - *at_;
      // The refill never exceeds the burst, however long the quiet, and a clock reading earlier
      // than the last one adds nothing rather than taking away.
      left_ = std::min(burst_, left_ + std::max(0.0, passed.count()) * rate_);
    }
    // The time moves on even when the take is refused, as the refill up to now is already in
    // left_; otherwise the same interval would be credited twice.
    at_ = now;
    if (left_ < 1.0) return false;
    left_ -= 1.0;
    return true;
  }

 private:
  double burst_;
  double rate_;
  double left_;
  std::optional<ports::MonoTime> at_;
};

// Window updates owed for answer bytes sent are kept up to this many (a
// client that reads a long answer sends them as it goes).
constexpr std::uint32_t kMostWindowUpdatesDue = 1024;

// One stream of the connection: its request as it comes, then its answer
// as it goes.
struct Stream {
  explicit Stream(std::int32_t i) : id(i) {}
  std::int32_t id;
  http::Request req;
  // Running size of the header list, each field costing its name, its value and 32 bytes:
  // ":method" with "GET" counts 7 + 3 + 32 = 42.
  std::size_t head_bytes = 0;
  bool too_large = false;
  // While this is false the owner hears no body, sent, drained or closed event for the stream, so
  // a request refused for its header size stays unknown to it.
  bool head_told = false;  // the owner follows the stream
  std::string cookie;      // every cookie field, joined
  std::string authority;
  bool body_ended = false;
  bool dropping = false;  // the rest of the body is not wanted
  // The answer's body: a text of its own or a shared one, read from `at`;
  // or, streamed, pieces as they are added.
  std::string body;
  http::SharedBytes shared;
  std::size_t at = 0;
  bool piecewise = false;
  std::deque<std::string> pieces;
  // How much of the front piece has been read already; it goes back to 0 when that piece is
  // removed.
  std::size_t piece_at = 0;
  // Bytes in pieces not yet read by nghttp2, the read part of the front piece left out. add_piece
  // raises it and read_body lowers it.
  std::size_t waiting = 0;
  bool pieces_ended = false;
  bool answered = false;
  // read_body gets at the record alone, through the data source, and needs this to report that the
  // pieces have run out.
  Session::Owner* owner = nullptr;
};

// The fields that belong to an HTTP/1.1 connection, not to a message.
bool connection_field(std::string_view lower) {
  // The name must be in lower case already. Content-length is among them because submit writes its
  // own, worked out from the body it will really send.
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

// The const casts only satisfy nghttp2's field type. Both views must stay valid until the submit
// call that uses the result has returned.
nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies them (NGHTTP2_NV_FLAG_NONE) before the submit returns.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Session::State {
  State(Session& s, Settings set)
      : self(s),
        settings(set),
        resets(set.resets_burst, set.resets_per_second),
        idle_frames(set.idle_frames_burst, set.idle_frames_per_second) {}
  ~State() {
    if (ng) nghttp2_session_del(ng);
  }

  Session& self;
  Settings settings;
  nghttp2_session* ng = nullptr;
  // Held by pointer so that a record keeps its address when the vector grows or shrinks: nghttp2
  // holds that address as stream user data and as the source of the answer's body.
  std::vector<std::unique_ptr<Stream>> streams;  // few (at most max_streams)
  Allowance resets;
  Allowance idle_frames;
  // Set by each receive. Resets counted while output is taken use the time of the last receive.
  ports::MonoTime now{};
  // Window updates the client may send for the answer bytes it was sent:
  // two for each DATA frame (its stream's window and the connection's).
  // Those beyond count as frames without a request.
  std::uint32_t window_updates_due = 0;
  bool calm = false;         // ended for a flood
  // Zero when there is none. It is set for trailers as well as for a request's head.
  std::int32_t heading = 0;  // the stream whose header block is in progress

  static State& of(void* user) { return *static_cast<State*>(user); }

  Stream* find(std::int32_t id) {
    for (auto& s : streams) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  }

  // Ends the connection for a flood.
  void enough(std::string_view why) {
    // The first reason is the one kept, and the connection is terminated once, however many more
    // frames are counted afterwards.
    if (calm) return;
    calm = true;
    self.failure_ = why;
    // This queues a GOAWAY; the owner must still take and write the output for the client to learn
    // why the connection ends.
    nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  void reset_seen() {
    if (!resets.take(now)) enough("too many streams reset");
  }
  void idle_frame_seen() {
    if (!idle_frames.take(now)) enough("too many frames without a request");
  }

  // The header list of a request beyond the limit: 431, its body (if any)
  // dropped; the owner hears of it only to stamp the answer.
  void refuse_head(Stream& s, bool ends) {
    s.dropping = !ends;
    http::Response res;
    res.status = 431;
    res.headers.add("content-type", "text/plain; charset=utf-8");
    res.body = "Request header fields too large";
    self.owner_.stamp(res);
    submit(s, std::move(res), false);
  }

  // Chooses the length and the body source by kind of answer. For HEAD the length is stated
  // without a body, a bodiless status gets neither, a streamed answer has a body of unstated
  // length, and the rest have both. The record must outlive the sending, since read_body reads
  // from it.
  void submit(Stream& s, http::Response&& res, bool head_only) {
    char status_digits[8];
    const auto end = std::to_chars(status_digits, status_digits + sizeof status_digits, res.status).ptr;
    std::optional<std::uint64_t> length;
    bool data = false;
    if (head_only) {
      length = http::head_length(res);
    } else if (http::bodiless_status(res.status)) {
    } else if (res.stream) {
      s.piecewise = true;
      data = true;
    } else {
      // The size is taken before the body is moved out of the response below.
      length = res.body_text().size();
      // An empty body gets content-length 0 and no data source, so the head itself ends the
      // stream.
      data = *length > 0;
      s.shared = std::move(res.shared_body);
      if (!s.shared) s.body = std::move(res.body);
    }
    char length_digits[24];
    std::string_view length_text;
    if (length) {
      const auto e = std::to_chars(length_digits, length_digits + sizeof length_digits, *length).ptr;
      length_text = std::string_view(length_digits, static_cast<std::size_t>(e - length_digits));
    }
    // Lowercased names in one text, placed once its size is known.
    std::size_t name_bytes = 0;
    // Counted first so that the text never reallocates while the fields point into it.
    // "Content-Type" and "ETag" take 12 + 4 = 16 bytes and start at 0 and 12. Names skipped later
    // are counted too, which only leaves their bytes unused.
    for (const auto& [name, value] : res.headers.fields()) name_bytes += name.size();
    std::string names(name_bytes, '\0');
    std::vector<nghttp2_nv> nva;
    nva.reserve(res.headers.size() + 2);
    nva.push_back(
        field(":status", std::string_view(status_digits, static_cast<std::size_t>(end - status_digits))));
    std::size_t at = 0;
    for (const auto& [name, value] : res.headers.fields()) {
      char* lower = names.data() + at;
      for (std::size_t i = 0; i < name.size(); ++i) lower[i] = ascii_lower(name[i]);
      const std::string_view n(lower, name.size());
      at += name.size();
      if (connection_field(n)) continue;
      nva.push_back(field(n, value));
    }
    if (length) nva.push_back(field("content-length", length_text));
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &State::read_body;
    // Without a data source nghttp2 sets END_STREAM on the head; with one, the stream ends when
    // read_body reports the end of the data.
    nghttp2_submit_response(ng, s.id, nva.data(), nva.size(), data ? &provider : nullptr);
  }

  // --- nghttp2's callbacks

  static int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto& st = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    st.heading = frame->hd.stream_id;
    // Trailers belong to a record that exists already. After a flood no record is made, and the
    // later callbacks then find no user data and leave the stream alone.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || st.calm) return 0;
    auto s = std::make_unique<Stream>(frame->hd.stream_id);
    s->owner = &st.self.owner_;
    nghttp2_session_set_stream_user_data(ng, s->id, s.get());
    st.streams.push_back(std::move(s));
    return 0;
  }

  // Priority frames and those of extensions are counted as they begin:
  // streams are served in the order they come and no extension is spoken,
  // so nghttp2 drops them unseen.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    if (hd->type == NGHTTP2_PRIORITY || hd->type > NGHTTP2_CONTINUATION) of(user).idle_frame_seen();
    return 0;
  }
  // An extension's frame: its payload is let go, the frame dropped.
  static int on_extension_chunk(nghttp2_session*, const nghttp2_frame_hd*, const std::uint8_t*, std::size_t,
                                void*) {
    return 0;
  }
  static int unpack_extension(nghttp2_session*, void**, const nghttp2_frame_hd*, void*) {
    return NGHTTP2_ERR_CANCEL;
  }

  static int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                       std::size_t name_size, const std::uint8_t* value_bytes, std::size_t value_size,
                       std::uint8_t, void* user) {
    auto& st = of(user);
    // Trailer fields are dropped here.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
    // The rest of an oversized block is passed over with success, not an error: nghttp2 goes on
    // decoding it, which keeps the compression table shared by the connection's streams in step
    // with the client's.
    if (!s || s->too_large) return 0;
    s->head_bytes += name_size + value_size + 32;
    if (s->head_bytes > st.settings.header_list_limit) {
      s->too_large = true;
      return 0;
    }
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_size);
    const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_size);
    if (name.starts_with(':')) {
      if (name == ":method") {
        s->req.method.assign(value);
      } else if (name == ":path") {
        s->req.target.assign(value);
      } else if (name == ":authority") {
        s->authority.assign(value);
      }
    } else if (name == "cookie") {
      // A client may send each cookie in a field of its own: one field of
      // them all, as HTTP/1.1 has it.
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += value;
    } else {
      s->req.headers.add(name, value);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto& st = of(user);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        // nghttp2 reports a header block once, when its last CONTINUATION has come, so the
        // request's fields are complete from here on.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) st.heading = 0;
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
        if (!s || st.calm) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s->body_ended = ends;
          if (s->too_large) {
            st.refuse_head(*s, ends);
            return 0;
          }
          auto& req = s->req;
          req.version = 20;
          // An explicit host field wins over :authority; the application finds the name under
          // "host" either way.
          if (!s->authority.empty() && !req.headers.contains("host")) req.headers.add("host", s->authority);
          if (!s->cookie.empty()) req.headers.add("cookie", s->cookie);
          // The text is freed now because the record lives on until the stream closes, which may
          // be long after a slow answer began.
          std::string().swap(s->cookie);
          s->head_told = true;
          st.self.owner_.head(s->id, std::move(req), ends);
        } else if (ends) {
          st.body_end(*s);  // after trailers, which are not kept
        }
        return 0;
      }
      case NGHTTP2_DATA: {
        // An empty DATA frame that does not end the body costs the client almost nothing and
        // brings nothing, so it counts against the allowance. One that ends the body is free.
        if (frame->hd.length == 0 && !ends) st.idle_frame_seen();
        if (!ends) return 0;
        // The chunks of this frame went through on_data_chunk_recv before, so the owner has the
        // last bytes when it hears of the end.
        if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id))) {
          st.body_end(*s);
        }
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        st.reset_seen();
        return 0;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        // Acknowledgements answer frames of ours and are not counted.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) st.idle_frame_seen();
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        // One DATA frame sent pays for two updates; a third with no further DATA sent is counted
        // as idle.
        if (st.window_updates_due > 0) {
          --st.window_updates_due;
        } else {
          st.idle_frame_seen();
        }
        return 0;
      default:
        return 0;
    }
  }

  void body_end(Stream& s) {
    s.body_ended = true;
    // body_ended is recorded even when the owner is not told, as on_frame_send needs it to decide
    // whether the client must be stopped.
    if (s.head_told && !s.dropping) self.owner_.body_end(s.id);
  }

  static int on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t size, void* user) {
    auto& st = of(user);
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id));
    // These bytes will never reach the owner, so they are given back at once. Automatic window
    // updates are off, and without this the connection's window would shrink until uploads on its
    // other streams stalled.
    if (!s || !s->head_told || s->dropping || st.calm) {
      nghttp2_session_consume(ng, id, size);
      return 0;
    }
    // From here the owner owes a consume for these bytes, whether it uses them or not.
    st.self.owner_.body(id, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }

  // Called as a frame is taken for output, before its bytes are written to the client; the owner
  // tracks the write itself.
  static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto& st = of(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Resets we send count like those received, so a client that keeps provoking them runs out
      // as well. NO_ERROR is left out, as it follows a complete answer below.
      if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR) st.reset_seen();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) {
      st.window_updates_due = std::min(st.window_updates_due + 2, kMostWindowUpdatesDue);
    }
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
    if (!s) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      // The interim head from continue_head passes here too, so the owner may hear of a part sent
      // before its answer has begun.
      if (s->head_told && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.length > 0))
        st.self.owner_.sent(s->id, false);
      return 0;
    }
    s->answered = true;
    // The answer's memory goes now, though the stream may stay open while the client is still
    // sending its body.
    std::string().swap(s->body);
    s->shared.reset();
    // The client has its whole answer but is still sending a body nobody wants; the reset tells it
    // to stop without marking the request as failed.
    if (s->dropping && !s->body_ended) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    if (s->head_told) st.self.owner_.sent(s->id, true);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& st = of(user);
    // A stream may close in the middle of its header block, which would otherwise seem in progress
    // for good.
    if (st.heading == id) st.heading = 0;
    auto it = std::find_if(st.streams.begin(), st.streams.end(), [id](const auto& s) { return s->id == id; });
    if (it == st.streams.end()) return 0;
    // Read before the erase destroys the record. The owner is told last, so find and open_streams
    // no longer know the stream when it reacts.
    const bool told = (*it)->head_told;
    st.streams.erase(it);
    if (told) st.self.owner_.closed(id);
    return 0;
  }

  // Fills one DATA frame, with no more than nghttp2 has room for. A whole body of 20000 bytes read
  // at 16384 gives 16384, then 3616 with the end flag in the same call, so no empty frame follows.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    if (!s.piecewise) {
      const std::string_view text = s.shared ? s.shared.view() : std::string_view(s.body);
      const auto n = std::min(length, text.size() - s.at);
      if (n > 0) std::memcpy(buf, text.data() + s.at, n);
      s.at += n;
      if (s.at == text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    std::size_t n = 0;
    // Several pieces may share a frame. With "abc" and "defg" and room for 5, "abcde" goes out,
    // piece_at is 2 and waiting is 2; the next call gives "fg" and reports drained.
    while (n < length && !s.pieces.empty()) {
      const auto& front = s.pieces.front();
      const auto take = std::min(length - n, front.size() - s.piece_at);
      std::memcpy(buf + n, front.data() + s.piece_at, take);
      n += take;
      s.piece_at += take;
      if (s.piece_at == front.size()) {
        s.pieces.pop_front();
        s.piece_at = 0;
      }
    }
    s.waiting -= n;
    // This runs inside take_output, so the owner should only note it and add the next piece later.
    if (n > 0 && s.waiting == 0 && s.head_told) s.owner->drained(s.id);
    // The end may be noticed with no bytes left, giving an empty last frame. With nothing to send
    // and no end yet, the stream is deferred until add_piece resumes it.
    if (s.pieces.empty() && s.pieces_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

// The state keeps a reference to this session and nghttp2 keeps a pointer to the state, so neither
// may change its address while the connection lives.
Session::Session(Owner& owner, Settings settings)
    : owner_(owner), st_(std::make_unique<State>(*this, settings)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &State::on_begin_headers);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &State::on_begin_frame);
  nghttp2_session_callbacks_set_on_extension_chunk_recv_callback(callbacks, &State::on_extension_chunk);
  nghttp2_session_callbacks_set_unpack_extension_callback(callbacks, &State::unpack_extension);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &State::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &State::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &State::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &State::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &State::on_stream_close);
  // Body bytes are given back to the window as the owner takes them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Closed streams need not be remembered for a priority tree, as none is used.
  nghttp2_option_set_no_closed_streams(option, 1);
  // A header block split into more CONTINUATION frames than this makes receive fail.
  nghttp2_option_set_max_continuations(option, settings.max_continuations);
  // Every extension's frames reach on_begin_frame, where they are counted.
  for (unsigned type = NGHTTP2_CONTINUATION + 1; type <= 0xff; ++type)
    nghttp2_option_set_user_recv_extension_type(option, static_cast<std::uint8_t>(type));
  // Our header compression table stays at its usual size whatever the
  // client allows.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  const int made = nghttp2_session_server_new2(&st_->ng, callbacks, st_.get(), option);
  // nghttp2 has copied the options and callbacks, so both are freed whether or not the session was
  // made.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw std::bad_alloc();
  const std::array<nghttp2_settings_entry, 4> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.header_list_limit},
      // Streams are served in the order they come: no priority tree to
      // keep (or to be made to rebuild).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  // Queued before anything else, so the settings lead the first output.
  nghttp2_submit_settings(st_->ng, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  // Stream 0 stands for the connection: the initial window setting above covers single streams
  // only, and the shared window has to be raised separately.
  nghttp2_session_set_local_window_size(st_->ng, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(settings.connection_window));
}

Session::~Session() = default;

// The owner's head, body and body_end calls happen inside this one. False means no more input is
// wanted, whether for an error, a flood or an orderly end; output may still be due and should be
// taken.
bool Session::receive(std::string_view bytes, ports::MonoTime now) {
  // Set first, as the allowances are measured by it while the frames are handled.
  st_->now = now;
  const auto n =
      nghttp2_session_mem_recv(st_->ng, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) {
    // A reason recorded by enough is more telling than nghttp2's error and is kept.
    if (failure_.empty()) failure_ = nghttp2_strerror(static_cast<int>(n));
    return false;
  }
  return !st_->calm && nghttp2_session_want_read(st_->ng) != 0;
}

// Appends to what `out` holds and may pass `most` by part of one chunk, since chunks are not
// split: at 65000 of 65536, a frame of 16393 bytes makes 81393. True with `out` still empty means
// nothing is due.
bool Session::take_output(std::string& out, std::size_t most) {
  while (out.size() < most) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(st_->ng, &data);
    if (n < 0) {
      if (failure_.empty()) failure_ = nghttp2_strerror(static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
    // Copied at once, as nghttp2's pointer is good only until the next call to it.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Session::want_read() const {
  return !st_->calm && nghttp2_session_want_read(st_->ng) != 0;
}

std::size_t Session::open_streams() const {
  // Counts requests refused for their header size too, and answered streams that have not closed
  // yet.
  return st_->streams.size();
}

bool Session::head_in_progress() const {
  return st_->heading != 0;
}

void Session::consume(std::int32_t stream, std::size_t n) {
  // Credits both the stream's window and the connection's. For a stream already closed the
  // connection's share still counts, so the owner must return bytes it never used.
  if (n > 0) nghttp2_session_consume(st_->ng, stream, n);
}

void Session::drop_body(std::int32_t stream) {
  // Applies to bytes still to come, which are then returned as they arrive. Those the owner holds
  // already remain its own to consume.
  if (auto* s = st_->find(stream)) s->dropping = true;
}

void Session::answer(std::int32_t stream, http::Response&& res, bool head_only) {
  // If the stream closed in the meantime, the answer is dropped silently.
  if (auto* s = st_->find(stream)) st_->submit(*s, std::move(res), head_only);
}

void Session::continue_head(std::int32_t stream) {
  const std::array<nghttp2_nv, 1> nva{field(":status", "100")};
  // No END_STREAM flag is set, so the real answer can follow on the same stream.
  nghttp2_submit_headers(st_->ng, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(), nva.size(), nullptr);
}

void Session::add_piece(std::int32_t stream, std::optional<std::string> piece) {
  auto* s = st_->find(stream);
  // Pieces count only between a streamed answer's submission and its end; outside that they are
  // ignored.
  if (!s || !s->piecewise || s->pieces_ended) return;
  if (piece) {
    if (piece->empty()) return;
    s->waiting += piece->size();
    s->pieces.push_back(std::move(*piece));
  } else {
    s->pieces_ended = true;
  }
  // Wakes a body that read_body deferred. Without it an answer that once ran dry would stay
  // stopped, and its end would never go out.
  nghttp2_session_resume_data(st_->ng, stream);
}

std::size_t Session::pieces_waiting(std::int32_t stream) const {
  auto* s = st_->find(stream);
  // Zero also when the stream is gone, so a caller must check for that separately.
  return s ? s->waiting : 0;
}

void Session::reset(std::int32_t stream, Reset why) {
  const std::uint32_t code = why == Reset::Refused ? NGHTTP2_REFUSED_STREAM : NGHTTP2_CANCEL;
  // Only queued: the record stays, and the owner hears closed, once the reset is taken for output.
  // Refused tells the client that the request was not processed and may be tried again.
  nghttp2_submit_rst_stream(st_->ng, NGHTTP2_FLAG_NONE, stream, code);
}

}  // namespace corvane::web::tls::http2
