// The HTTP/2 framing of a server connection in memory, against nghttp2's
// client session (and raw frames for the floods).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "h2_client.hpp"
#include "web/tls/http2_session.hpp"

namespace corvane::web::tls::http2 {
namespace {

using testing::H2Client;
namespace f = testing::h2_frames;

// Records what the session tells its owner; consumes body bytes as they
// come unless told to hold them.
struct Recorder final : Session::Owner {
  struct Seen {
    http::Request head;
    bool ends = false;
    std::string body;
    bool body_ended = false;
    bool answered = false;
    int drained = 0;
    bool closed = false;
  };
  Session* session = nullptr;
  bool hold_body = false;
  std::map<std::int32_t, Seen> streams;
  std::size_t held = 0;

  void head(std::int32_t id, http::Request&& req, bool ends) override {
    streams[id].head = std::move(req);
    streams[id].ends = ends;
  }
  void body(std::int32_t id, std::string_view bytes) override {
    streams[id].body += bytes;
    if (hold_body) {
      held += bytes.size();
    } else {
      session->consume(id, bytes.size());
    }
  }
  void body_end(std::int32_t id) override { streams[id].body_ended = true; }
  void sent(std::int32_t id, bool whole) override {
    if (whole) streams[id].answered = true;
  }
  void drained(std::int32_t id) override { ++streams[id].drained; }
  void closed(std::int32_t id) override { streams[id].closed = true; }
};

class Http2SessionTest : public ::testing::Test {
 protected:
  explicit Http2SessionTest(Settings settings = {}) : session(owner, settings) { owner.session = &session; }

  // Passes bytes both ways until neither side has more to say (at most
  // `most` bytes per take of the server's output); false once the server
  // ended the connection.
  bool pump(H2Client& client, std::size_t most = 16384) {
    bool open = true;
    for (int round = 0; round < 10000; ++round) {
      auto to_server = client.output();
      if (!to_server.empty() && open) open = session.receive(to_server, now);
      std::string to_client;
      if (!session.take_output(to_client, most)) return false;
      if (!to_client.empty()) client.input(to_client);
      if (to_server.empty() && to_client.empty()) break;
    }
    return open && session.want_read();
  }
  // Sends raw bytes; gives what the server answered.
  std::string raw(std::string_view bytes, bool* open = nullptr) {
    const bool still = session.receive(bytes, now);
    if (open) *open = still;
    std::string out;
    session.take_output(out, 1 << 20);
    return out;
  }

  static http::Response text(unsigned status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers.add("Content-Type", "text/plain");
    r.headers.add("Connection", "keep-alive");  // the connection's business: not sent
    r.body = std::move(body);
    return r;
  }

  Recorder owner;
  Session session;
  ports::MonoTime now{};
};

// Requests become plain requests (Host from :authority, every cookie in one
// field), answers go out with lowercase fields and their length: whole,
// for HEAD with the length alone, bodiless for 204, and request bodies come
// as they are sent.
TEST_F(Http2SessionTest, RequestsAndAnswers) {
  H2Client client;
  std::vector<std::pair<std::string, std::string>> get_fields{
      {"cookie", "a=1"}, {"cookie", "b=2"}, {"accept", "*/*"}};
  const auto get = client.request("GET", "/api/status?x=1", std::move(get_fields));
  const auto head = client.request("HEAD", "/index.html");
  const auto empty = client.request("DELETE", "/thing");
  std::vector<std::pair<std::string, std::string>> post_fields{{"content-type", "application/json"}};
  std::string post_body(100000, 'p');
  const auto post = client.request("POST", "/api/login", std::move(post_fields), std::move(post_body));
  ASSERT_TRUE(pump(client));
  ASSERT_EQ(owner.streams.size(), 4u);
  const auto& g = owner.streams[get].head;
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.target, "/api/status?x=1");
  EXPECT_EQ(g.version, 20u);
  EXPECT_EQ(g.headers.get("host"), std::optional<std::string_view>("h2.test"));
  EXPECT_EQ(g.headers.get_all("cookie"), std::vector<std::string_view>{"a=1; b=2"});
  EXPECT_EQ(g.headers.get("accept"), std::optional<std::string_view>("*/*"));
  EXPECT_TRUE(owner.streams[get].ends);
  EXPECT_FALSE(owner.streams[post].ends);
  EXPECT_TRUE(owner.streams[post].body_ended) << "a body beyond the first window comes as it is consumed";
  EXPECT_EQ(owner.streams[post].body, std::string(100000, 'p'));

  session.answer(get, text(200, "hello"), false);
  session.answer(head, text(200, "a page of 24 bytes......"), true);
  http::Response none;
  none.status = 204;
  session.answer(empty, std::move(none), false);
  session.answer(post, text(200, "signed in"), false);
  ASSERT_TRUE(pump(client));

  const auto& a = client.answer(get);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(a.field("content-type"), std::optional<std::string>("text/plain"));
  EXPECT_EQ(a.field("content-length"), std::optional<std::string>("5"));
  EXPECT_FALSE(a.field("connection"));
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(client.answer(head).field("content-length"), std::optional<std::string>("24"));
  EXPECT_EQ(client.answer(head).body, "");
  EXPECT_TRUE(client.answer(head).ended);
  EXPECT_EQ(client.answer(empty).status, 204);
  EXPECT_FALSE(client.answer(empty).field("content-length"));
  EXPECT_EQ(client.answer(post).body, "signed in");
  for (const auto id : {get, head, empty, post}) {
    EXPECT_TRUE(owner.streams[id].answered) << id;
    EXPECT_TRUE(owner.streams[id].closed) << id;
  }
  EXPECT_EQ(session.open_streams(), 0u);
}

// A streamed answer whose pieces the owner adds (the session never pulls
// them itself).
class Unused final : public http::BodyStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
};

// An answer larger than the client's window goes out as the client makes
// room, never more at a time than its window; a streamed answer goes out
// piece by piece as the pieces come.
TEST_F(Http2SessionTest, AnswersGoAsTheClientReads) {
  H2Client client(/*window=*/16384, /*auto_window=*/false);
  const auto big = client.request("GET", "/big");
  const auto events = client.request("GET", "/api/events");
  ASSERT_TRUE(pump(client));
  session.answer(big, text(200, std::string(1 << 20, 'b')), false);
  http::Response stream;
  stream.headers.add("content-type", "text/event-stream");
  stream.stream = std::make_shared<Unused>();
  session.answer(events, std::move(stream), false);
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(client.answer(big).body.size(), 16384u) << "the client's window";
  EXPECT_EQ(client.answer(events).status, 200);
  EXPECT_FALSE(client.answer(events).field("content-length"));

  session.add_piece(events, "event: status\ndata: {}\n\n");
  EXPECT_EQ(session.pieces_waiting(events), 24u);
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(client.answer(events).body, "event: status\ndata: {}\n\n");
  EXPECT_EQ(session.pieces_waiting(events), 0u);
  EXPECT_FALSE(client.answer(events).ended);

  std::size_t consumed = 0;
  for (int round = 0; round < 1000 && client.answer(big).body.size() < (1u << 20); ++round) {
    const auto got = client.answer(big).body.size();
    client.consume(big, got - consumed);
    consumed = got;
    ASSERT_TRUE(pump(client));
  }
  EXPECT_EQ(client.answer(big).body, std::string(1 << 20, 'b'));
  EXPECT_TRUE(client.answer(big).ended);

  session.add_piece(events, ":\n\n");
  session.add_piece(events, std::nullopt);
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(client.answer(events).body, "event: status\ndata: {}\n\n:\n\n");
  EXPECT_TRUE(client.answer(events).ended);
  EXPECT_TRUE(owner.streams[events].closed);
}

// A request body comes no faster than the owner takes it: a window at a
// time; a body the owner drops is let in and thrown away, and the stream is
// ended once the answer is out.
TEST_F(Http2SessionTest, RequestBodiesComeAsTheyAreTaken) {
  owner.hold_body = true;
  H2Client client;
  std::vector<std::pair<std::string, std::string>> no_fields;
  std::string upload_body(300000, 'u');
  const auto upload =
      client.request("POST", "/api/update/upload", std::move(no_fields), std::move(upload_body));
  ASSERT_TRUE(pump(client));
  const auto window = Settings{}.stream_window;
  EXPECT_EQ(owner.streams[upload].body.size(), window) << "the stream's window";
  session.consume(upload, owner.held);
  owner.held = 0;
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(owner.streams[upload].body.size(), 2 * window) << "one more window";

  session.drop_body(upload);
  session.answer(upload, text(413, "too large"), false);
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(client.answer(upload).status, 413);
  EXPECT_EQ(client.answer(upload).reset, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(owner.streams[upload].closed);
  EXPECT_FALSE(owner.streams[upload].body_ended);

  // The connection's window was not lost with the stream.
  owner.hold_body = false;
  std::vector<std::pair<std::string, std::string>> next_fields;
  std::string next_body(200000, 'm');
  const auto next = client.request("POST", "/api/mode", std::move(next_fields), std::move(next_body));
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(owner.streams[next].body.size(), 200000u);
}

// A header list beyond the head limit is answered 431 by the session
// itself; the owner never sees that request.
TEST_F(Http2SessionTest, AHeaderListBeyondTheLimitIsAnswered431) {
  H2Client client;
  std::vector<std::pair<std::string, std::string>> big_fields{{"x-big", std::string(kHeaderListLimit, 'x')}};
  std::vector<std::pair<std::string, std::string>> small_fields{{"x-small", std::string(1000, 'x')}};
  const auto big = client.request("GET", "/", std::move(big_fields));
  const auto small = client.request("GET", "/", std::move(small_fields));
  ASSERT_TRUE(pump(client));
  EXPECT_EQ(client.answer(big).status, 431);
  EXPECT_TRUE(client.answer(big).ended);
  EXPECT_FALSE(owner.streams.contains(big));
  EXPECT_TRUE(owner.streams.contains(small));
}

// Floods end the connection with GOAWAY(ENHANCE_YOUR_CALM), after a burst
// that a client with a reason for it stays within.
TEST_F(Http2SessionTest, RapidResetsEndTheConnection) {
  H2Client client;
  bool open = true;
  int sent = 0;
  for (; sent < 200 && open; ++sent) {
    const auto id = client.request("GET", "/api/health");
    auto bytes = client.output();
    client.reset(id);
    bytes += client.output();
    open = session.receive(bytes, now);
    std::string back;
    session.take_output(back, 1 << 20);
    client.input(back);
  }
  EXPECT_FALSE(open);
  EXPECT_GE(sent, 64);
  EXPECT_LE(sent, 70);
  EXPECT_EQ(client.goaway(), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(session.failure(), "too many streams reset");
}

// Frames that carry no request (a window update when nothing was sent
// that it would make room for, priorities, extensions that are not
// spoken) are answered within a burst, and end the connection beyond their
// rate.
TEST_F(Http2SessionTest, FramesWithoutARequestBeyondTheirRateEndTheConnection) {
  const std::string window_update("\0\0\0\x01", 4);
  const std::string priority("\0\0\0\0\x10", 5);
  const struct {
    const char* name;
    std::string frame;
  } kinds[] = {
      {"PING", f::frame(f::kPing, 0, 0, std::string(8, '\0'))},
      {"SETTINGS", f::frame(f::kSettings, 0, 0, "")},
      {"PRIORITY", f::frame(f::kPriority, 0, 3, priority)},
      {"PRIORITY_UPDATE", f::frame(f::kPriorityUpdate, 0, 0, std::string("\0\0\0\x03u=1", 7))},
      {"an extension's", f::frame(0xfa, 0, 0, "unknown")},
      {"WINDOW_UPDATE", f::frame(f::kWindowUpdate, 0, 0, window_update)},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Recorder recorder;
    Session s(recorder, Settings{});
    recorder.session = &s;
    ports::MonoTime at{};
    std::string within = f::opening();
    for (int i = 0; i < 60; ++i) within += kind.frame;
    EXPECT_TRUE(s.receive(within, at)) << "a burst is answered";
    std::string back;
    s.take_output(back, 1 << 20);
    at += std::chrono::seconds(10);  // the allowance fills again
    std::string flood;
    for (int i = 0; i < 100; ++i) flood += kind.frame;
    EXPECT_FALSE(s.receive(flood, at));
    EXPECT_EQ(s.failure(), "too many frames without a request");
    s.take_output(back, 1 << 20);
    EXPECT_EQ(f::goaway_code(back), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }
}

TEST_F(Http2SessionTest, ContinuationsBeyondARequestsNeedEndTheConnection) {
  std::string bytes = f::opening() + f::frame(f::kHeaders, f::kEndStream, 1, f::get_block());
  for (int i = 0; i < 20; ++i) bytes += f::frame(f::kContinuation, 0, 1, f::literal("x-a", "b"));
  bool open = true;
  raw(bytes, &open);
  EXPECT_FALSE(open);
  EXPECT_FALSE(owner.streams.contains(1));
}

TEST_F(Http2SessionTest, StreamsBeyondTheLimitAreRefused) {
  // A client that does not wait for our SETTINGS: raw HEADERS beyond it.
  std::string bytes = f::opening();
  for (std::uint32_t id = 1; id <= 19; id += 2)
    bytes += f::frame(f::kHeaders, f::kEndHeaders, id, f::get_block());
  bool open = false;
  const auto back = raw(bytes, &open);
  EXPECT_TRUE(open);
  EXPECT_EQ(session.open_streams(), 8u);
  EXPECT_EQ(owner.streams.size(), 8u);
  EXPECT_NE(back.find(f::frame(f::kRst, 0, 17, std::string("\0\0\0\x07", 4))), std::string::npos)
      << "REFUSED_STREAM for the ninth";
}

}  // namespace
}  // namespace corvane::web::tls::http2
