// The one-entry zip answer: the archive's fixed entry properties, its data
// read back through zlib, and the answer's headers.
#include "web/logs/zip_archive.hpp"

#include <gtest/gtest.h>

#include "web_logs/zip_support.hpp"

namespace corvane::web::logs {
namespace {

TEST(ZipArchive, OneEntryWithFixedProperties) {
  std::string big;
  for (int i = 0; i < 100000; ++i)
    big += "2026-03-14T10:00:00Z  INFO corvane::driver: Poll cycle completed\n";
  for (const std::string& data : {std::string(), std::string("hello"), big}) {
    auto zip = zip_single_entry("corvane.log", data);
    ASSERT_TRUE(zip) << zip.error();
    const auto e = testing::read_single_entry_zip(*zip);
    EXPECT_EQ(e.entries, 1);
    EXPECT_EQ(e.name, "corvane.log");
    EXPECT_EQ(e.data, data);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.dos_time, 0);
    EXPECT_EQ(e.dos_date, (1 << 5) | 1);  // 1980-01-01
    EXPECT_EQ(e.made_by >> 8, 3);         // Unix
    EXPECT_EQ(e.external_attributes >> 16, 0100644u);
  }
  EXPECT_LT(zip_single_entry("x", big)->size(), big.size() / 10);  // really compressed
}

TEST(ZipArchive, AnswerCarriesTheCallersDisposition) {
  auto r = build_zip_archive("corvane.log", "abc", "attachment; filename=\"corvane-logs.zip\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->headers.get("content-type"), "application/zip");
  EXPECT_EQ(r->headers.get("content-disposition"), "attachment; filename=\"corvane-logs.zip\"");
  EXPECT_EQ(testing::read_single_entry_zip(r->body).data, "abc");
}

}  // namespace
}  // namespace corvane::web::logs
