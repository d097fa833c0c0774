/*
 * Checks the helpers that build the web answers: field errors, the result of a config save, the
 * boot id and the writers of single JSON fields. Bodies are compared as whole text, so key order
 * and number format count as much as the values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/io/revisions.hpp"
#include "core/uuid.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"
#include "web/response/json_fields.hpp"
#include "web/response/setup_answers.hpp"

namespace corvane::web {
namespace {

TEST(ResponseHelpers, FieldErrorResponse) {
  const auto r = field_error_response({"victron_gx.port", "GX Modbus TCP port must be greater than 0"});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"error":"GX Modbus TCP port must be greater than 0","field":"victron_gx.port","ok":false})");
}

TEST(ResponseHelpers, ConfigSaveResponse) {
  config::Config cfg;
  const auto none = ConfigSaveResponse::saved_config({}, cfg);
  const auto one = ConfigSaveResponse::saved_config({"web.port"}, cfg);
  // The keys keep a fixed order here and are not sorted. Boot id and schedule revision are
  // computed, so the expected text takes them from the same sources.
  EXPECT_EQ(none.response().body, R"({"ok":true,"saved":true,"restart_required":false,)"
                                  R"("restart_required_fields":[],"restart_pending":false,"boot_id":")" +
                                      boot_id() + R"(","schedule_revision":")" +
                                      config::schedule_revision(cfg.schedule.items) + R"("})");
  EXPECT_TRUE(one.restart_required);
  EXPECT_EQ(one.boot_id, none.boot_id);
  EXPECT_EQ(one.response().status, 200u);
}

TEST(ResponseHelpers, BootIdIsOneVersion4Uuid) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that no longer grows, so no lock is needed.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = boot_id(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  const auto& id = seen[0];
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  // With all bits set, only the fixed ones show: the version digit turns f into 4, the variant
  // digit f into b.
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(ResponseHelpers, FieldWriters) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "a", 6.1f);
  put(o, "b", 230.0);
  put(o, "c", std::nullopt);
  // JSON has no infinity, so it is written as null, like an empty optional.
  put(o, "d", std::numeric_limits<double>::infinity());
  put(o, "e", -5);
  put(o, "f", std::nullopt);
  put(o, "g", config::PhaseMode::SingleOrThreePhase);
  put(o, "valid_time_s", 30);
  put(o, "kind", "phases");
  put(o, "e", 7);  // replaces
  EXPECT_EQ(
      http::compact_json(o),
      R"({"a":6.099999904632568,"b":230.0,"c":null,"d":null,"e":7,"f":null,"g":"single_or_three_phase",)"
      R"("kind":"phases","valid_time_s":30})");
}

}  // namespace
}  // namespace corvane::web
