// DNS messages: a record set round trip, compressed names from another
// implementation's encoder, escaping, and malformed input.
#include <gtest/gtest.h>

#include "mdns/dns.hpp"

namespace corvane::mdns {
namespace {

TEST(Dns, RoundTrip) {
  Message m;
  m.flags = 0x8400;
  m.questions.push_back({"_victron-car-charger._tcp.local.", kTypePtr, kClassIn, true});
  Record ptr;
  ptr.name = "_victron-car-charger._tcp.local.";
  ptr.type = kTypePtr;
  ptr.ttl = 4500;
  ptr.target = "My\\.Station._victron-car-charger._tcp.local.";
  Record srv;
  srv.name = ptr.target;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 1502;
  srv.target = "gx.local.";
  Record txt;
  txt.name = ptr.target;
  txt.type = kTypeTxt;
  txt.ttl = 4500;
  txt.txt = {"fw-version=corvane", "productid=0xC027"};
  Record a;
  a.name = "gx.local.";
  a.type = kTypeA;
  a.ttl = 120;
  a.a = {192, 168, 1, 5};
  m.answers = {ptr, srv, txt};
  m.additionals = {a};

  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->flags, 0x8400);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_EQ(back->answers[0].target, ptr.target);
  EXPECT_EQ(back->answers[1].port, 1502);
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[1].target, "gx.local.");
  EXPECT_EQ(back->answers[2].txt, txt.txt);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].a, a.a);
  // The escaped dot stays inside its label.
  auto labels = split_name(ptr.target);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)[0], "My.Station");
}

TEST(Dns, CompressedNames) {
  // A response whose PTR target points back into the question's name.
  const std::vector<std::uint8_t> bytes = {
      0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0,
      // question: _x._tcp.local. PTR IN
      2, '_', 'x', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,
      // answer: name -> offset 12; PTR IN ttl 10; rdata "A" + pointer to 12
      0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'A', 0xC0, 12};
  auto m = decode(bytes);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "_x._tcp.local.");
  EXPECT_EQ(m->answers[0].target, "A._x._tcp.local.");
  EXPECT_TRUE(same_name("A._X._TCP.local.", m->answers[0].target));
}

TEST(Dns, MalformedInput) {
  const std::vector<std::vector<std::uint8_t>> rows = {
      {0, 0, 0x84},                                             // short header
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'},             // truncated label
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},  // pointer loop
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2},  // data past the end
  };
  for (const auto& b : rows) EXPECT_FALSE(decode(b)) << b.size();
  EXPECT_FALSE(split_name(std::string(64, 'a') + ".local."));
  EXPECT_FALSE(split_name("a..local."));
}

}  // namespace
}  // namespace corvane::mdns
