// Header fields kept in one text buffer, checked against a plain list of
// string pairs doing the same edits; and request heads as the listener's
// parser reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "web/http/message.hpp"
#include "web/tls/listener.hpp"

namespace corvane::web {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The same edits on a list of owned strings: what Headers must match.
struct Model {
  Pairs fields;

  // Names match without regard to case, so "a" and "A" are one field here, and so are
  // "content-type" and "Content-Type".
  static bool same(std::string_view a, std::string_view b) { return http::iequals(a, b); }
  void add(std::string n, std::string v) { fields.emplace_back(std::move(n), std::move(v)); }
  // The first match keeps its position but takes the new spelling and value, later matches go, and
  // a name not found is appended: assigning "A" = "9" to a=1, b=2, A=3 leaves A=9, b=2.
  void assign(const std::string& n, const std::string& v) {
    auto first = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return same(f.first, n); });
    if (first == fields.end()) return add(n, v);
    first->first = n;
    first->second = v;
    // Starts after the first match, since that field carries the name too and would otherwise be
    // removed with the rest.
    fields.erase(
        std::remove_if(std::next(first), fields.end(), [&](const auto& f) { return same(f.first, n); }),
        fields.end());
  }
  std::size_t erase(const std::string& n) {
    const auto before = fields.size();
    fields.erase(
        std::remove_if(fields.begin(), fields.end(), [&](const auto& f) { return same(f.first, n); }),
        fields.end());
    return before - fields.size();
  }
};

// Copies the fields into owned strings, so the result stays valid when the headers are edited or
// moved from.
Pairs pairs_of(const http::Headers& h) {
  return {h.fields().begin(), h.fields().end()};
}

TEST(HttpHeaders, EditsMatchAListOfStringPairs) {
  const std::vector<std::string> names = {"a", "A", "content-type", "Content-Type",
                                          "x-a-rather-long-field-name"};
  // A fixed seed, so a failing step number can be reached again by running the same build.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // One letter repeated 0 to 47 times, so empty values come up as well.
  auto value = [&] { return std::string(pick(48), static_cast<char>('a' + pick(26))); };
  http::Headers h;
  Model m;
  for (int step = 0; step < 4000; ++step) {
    const auto& name = names[pick(names.size())];
    std::string v = value();
    // Now and then the new value is a view of a field's own text, which an
    // edit may move.
    std::string_view view = v;
    if (!h.empty() && pick(4) == 0) {
      const auto f = h.fields()[pick(h.size())];
      view = f.second;
      // Copied before the edit: the model reads v after h has changed, when view may no longer
      // show the old text.
      v = std::string(view);
    }
    switch (pick(6)) {
      case 0:
        h.add(name, view);
        m.add(name, v);
        break;
      case 1:
        h.set(name, view);
        m.assign(name, v);
        break;
      case 2:
        h.assign(name, view);
        m.assign(name, v);
        break;
      case 3: {
        std::string other = names[pick(names.size())];
        // The two names of one call must differ beyond case, because the model assigns them in
        // turn and the second would overwrite the first. "x-other" matches none of the names in
        // the list.
        if (http::iequals(other, name)) other = "x-other";
        const std::string second = value();
        const std::pair<std::string_view, std::string_view> wanted[] = {{name, v}, {other, second}};
        h.assign_each(wanted);
        m.assign(name, v);
        m.assign(other, second);
        break;
      }
      case 4:
        ASSERT_EQ(h.erase(name), m.erase(name));
        break;
      default:
        // Clears in about one step of 1200, some three times in the whole run, so the lists have
        // time to grow; otherwise this step edits nothing.
        if (pick(200) == 0) {
          h.clear();
          m.fields.clear();
        }
    }
    // Compares order and exact spelling too, which the lookups below ignore.
    ASSERT_EQ(pairs_of(h), m.fields) << "step " << step;
    ASSERT_EQ(h.size(), m.fields.size());
    const auto got = h.get(name);
    const auto want = std::find_if(m.fields.begin(), m.fields.end(),
                                   [&](const auto& f) { return Model::same(f.first, name); });
    ASSERT_EQ(got.has_value(), want != m.fields.end());
    if (got) {
      ASSERT_EQ(*got, want->second);
    }
    ASSERT_EQ(h.get_all(name).size(),
              static_cast<std::size_t>(std::count_if(m.fields.begin(), m.fields.end(), [&](const auto& f) {
                return Model::same(f.first, name);
              })));
  }
}

TEST(HttpHeaders, ACopyAndAMoveKeepTheFields) {
  http::Headers h;
  h.add("Host", "panel.example:8443");
  h.add("Cookie", "session=0123456789abcdef0123456789abcdef");
  h.add("cookie", "b=2");
  // Taken while h still holds its fields; the copy is then compared only after h has been moved
  // from.
  const Pairs want = pairs_of(h);
  http::Headers copy = h;
  http::Headers moved = std::move(h);
  EXPECT_EQ(pairs_of(copy), want);
  EXPECT_EQ(pairs_of(moved), want);
  EXPECT_EQ(moved.get_all("COOKIE"),
            (std::vector<std::string_view>{"session=0123456789abcdef0123456789abcdef", "b=2"}));
}

TEST(RequestHead, ParsedIntoTheRequest) {
  const auto req = tls::parse_request_head(
      "POST /api/x?q=1 HTTP/1.0\r\nHost: a\r\nX-Long-Name-Of-A-Field: a value longer than fifteen\r\n"
      "host: b\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/api/x?q=1");
  EXPECT_EQ(req->version, 10u);
  EXPECT_EQ(pairs_of(req->headers), (Pairs{{"Host", "a"},
                                           {"X-Long-Name-Of-A-Field", "a value longer than fifteen"},
                                           {"host", "b"},
                                           {"Content-Length", "4"}}));
  // The four bytes after the blank line are not taken into the request, even though Content-Length
  // announces them.
  EXPECT_EQ(req->body, "");

  const std::string long_field = "X: " + std::string(9000, 'a') + "\r\n";
  // In turn: no blank line at the end, a space in a field name, a "(" in the method, and a
  // well-formed head whose one field takes 9005 bytes.
  for (const std::string& bad :
       std::vector<std::string>{"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\nBad Name: a\r\n\r\n",
                                "G(T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n" + long_field + "\r\n"}) {
    EXPECT_FALSE(tls::parse_request_head(bad)) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace corvane::web
