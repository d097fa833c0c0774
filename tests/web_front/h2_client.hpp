// An HTTP/2 client for the tests: nghttp2's client session, fed and drained
// by the test (in memory, or over a TLS stream), with what came back per
// stream; and raw frames for what a well-behaved client never sends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool ended = false;                  // END_STREAM seen
    std::optional<std::uint32_t> reset;  // RST_STREAM code
    bool closed = false;

    std::optional<std::string> field(std::string_view name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return v;
      }
      return std::nullopt;
    }
  };

  // `window`: the client's initial stream window (its SETTINGS).
  explicit H2Client(std::uint32_t window = 65535, bool auto_window = true) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (!auto_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 2);
  }
  ~H2Client() { nghttp2_session_del(ng_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request; its body, if any, goes with it.
  std::int32_t request(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> fields = {},
                       std::optional<std::string> body = std::nullopt) {
    return submit(std::move(method), std::move(path), std::move(fields), std::move(body), true);
  }
  // Submits a request whose body comes later, piece by piece (feed()).
  std::int32_t open(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> fields = {}) {
    return submit(std::move(method), std::move(path), std::move(fields), std::string(), false);
  }
  // The next piece of an open request's body; `end` ends it.
  void feed(std::int32_t id, std::string_view bytes, bool end) {
    auto& b = *fed_.at(id);
    b.text += bytes;
    b.ended = end;
    nghttp2_session_resume_data(ng_, id);
  }

 private:
  std::int32_t submit(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> fields,
                      std::optional<std::string> body, bool ended) {
    std::vector<std::pair<std::string, std::string>> all = {{":method", std::move(method)},
                                                            {":scheme", "https"},
                                                            {":authority", "h2.test"},
                                                            {":path", std::move(path)}};
    for (auto& f : fields) all.push_back(std::move(f));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto* b = body ? &bodies_.emplace_back(Body{std::move(*body), 0, ended}) : nullptr;
    nghttp2_data_provider provider{};
    provider.source.ptr = b;
    provider.read_callback = &H2Client::read_body;
    const auto id =
        nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), b ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
    answers_[id];
    if (b && !ended) fed_[id] = b;
    return id;
  }

 public:
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, code);
  }
  void ping() { nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr); }
  // PINGs the server has answered: it has read every frame sent before them.
  int pongs() const { return pongs_; }
  // Sets the initial window of every stream (SETTINGS), open ones included.
  void window(std::uint32_t size) {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  // Gives the server room for `n` more bytes of the stream (with the
  // automatic window updates off).
  void consume(std::int32_t id, std::size_t n) { nghttp2_session_consume(ng_, id, n); }

  // What the client has to send.
  std::string output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(ng_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }
  // The server's bytes; false when the client session gave up on them.
  bool input(std::string_view bytes) {
    return nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) >=
           0;
  }

  const Answer& answer(std::int32_t id) { return answers_[id]; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  std::size_t received_bytes() const { return received_; }

 private:
  struct Body {
    std::string text;
    std::size_t at;
    bool ended;
  };

  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t nlen, const std::uint8_t* value, std::size_t vlen, std::uint8_t,
                       void* user) {
    auto& a = of(user).answers_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), nlen);
    const std::string v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      const int status = std::stoi(v);
      if (status >= 200) a.status = status;
      return 0;
    }
    if (a.status >= 200) a.fields.emplace_back(n, v);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    of(user).answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    of(user).received_ += len;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++c.pongs_;
    if (frame->hd.type == NGHTTP2_RST_STREAM)
      c.answers_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.answers_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    of(user).answers_[id].closed = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& b = *static_cast<Body*>(source->ptr);
    const auto n = std::min(length, b.text.size() - b.at);
    if (n == 0 && !b.ended) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, b.text.data() + b.at, n);
    b.at += n;
    if (b.at == b.text.size() && b.ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
  std::deque<Body> bodies_;  // each read from where it lies
  std::map<std::int32_t, Body*> fed_;
  std::optional<std::uint32_t> goaway_;
  std::size_t received_ = 0;
  int pongs_ = 0;
};

// Raw frames (RFC 9113 §4.1), for the floods a client library never sends.
namespace h2_frames {

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  f += payload;
  return f;
}

// The preface and an empty SETTINGS frame.
inline std::string opening() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "");
}

// A header block of GET / (static table entries) and `extra` literal
// fields of name "x-a" (new names, not indexed: 0x00, lengths below 127).
inline std::string literal(std::string_view name, std::string_view value) {
  std::string out;
  out += '\0';
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}
inline std::string get_block() {
  return std::string("\x82\x84\x87", 3) + "\x01\x07h2.test";  // GET, /, https, :authority
}

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRst = 0x3, kSettings = 0x4, kPing = 0x6,
                       kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9, kPriorityUpdate = 0x10;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// The error code of the first GOAWAY among the frames in `bytes`.
inline std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (at + 9 + length > bytes.size()) break;
    if (byte(at + 3) == kGoaway && length >= 8)
      return (byte(at + 13) << 24) | (byte(at + 14) << 16) | (byte(at + 15) << 8) | byte(at + 16);
    at += 9 + length;
  }
  return std::nullopt;
}

}  // namespace h2_frames

}  // namespace corvane::testing
