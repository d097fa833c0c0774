// The HTTP/2 framing of a server connection: what a client sends after the
// connection preface, taken in pieces, with the session's owner answering
// each request as the connection does (a body answered whole, or in
// pieces), taking body bytes as they come, and the session's output drained
// between the pieces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/tls/http2_session.hpp"

using namespace corvane;
using web::tls::http2::Session;

namespace {

class NoPieces final : public web::http::BodyStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
};

struct Owner final : Session::Owner {
  Session* session = nullptr;
  std::vector<std::int32_t> to_answer;
  std::vector<std::int32_t> streamed;

  void head(std::int32_t id, web::http::Request&& req, bool) override {
    (void)req.path();
    to_answer.push_back(id);
  }
  void body(std::int32_t id, std::string_view bytes) override { session->consume(id, bytes.size()); }
  void body_end(std::int32_t) override {}
  void sent(std::int32_t, bool) override {}
  void drained(std::int32_t) override {}
  void closed(std::int32_t) override {}
  void stamp(web::http::Response&) override {}

  void answer_all() {
    for (const auto id : to_answer) {
      web::http::Response res;
      res.headers.add("Content-Type", "text/plain");
      if (id % 4 == 1) {
        res.stream = std::make_shared<NoPieces>();
        streamed.push_back(id);
      } else {
        res.body = std::string(static_cast<std::size_t>(id % 7) * 1000, 'a');
      }
      session->answer(id, std::move(res), id % 3 == 0);
    }
    to_answer.clear();
    for (const auto id : streamed) {
      session->add_piece(id, std::string("data: x\n\n"));
      if (id % 8 == 1) session->add_piece(id, std::nullopt);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Owner owner;
  Session session(owner, {});
  owner.session = &session;
  ports::MonoTime now{};
  std::string out;
  std::string_view in = fuzz::as_text(data, size);
  bool open = session.receive(web::tls::http2::kPreface, now);
  // Pieces of at most 1000 bytes, as reads would bring them.
  while (open && !in.empty()) {
    const auto piece = in.substr(0, 1000);
    in.remove_prefix(piece.size());
    open = session.receive(piece, now);
    now += std::chrono::milliseconds(50);
    owner.answer_all();
    out.clear();
    if (!session.take_output(out, 1 << 20)) break;
  }
  out.clear();
  session.take_output(out, 1 << 20);
  return 0;
}
