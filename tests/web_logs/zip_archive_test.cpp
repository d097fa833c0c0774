// The one-entry zip answer: the archive's fixed entry properties, the
// entry's date in a zone with its instant beside it, its data read back
// through zlib, and the answer's headers.
#include "web/logs/zip_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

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
    EXPECT_EQ(e.local_extra, "");
    EXPECT_EQ(e.central_extra, "");
  }
  EXPECT_LT(zip_single_entry("x", big)->size(), big.size() / 10);  // really compressed
}

// An entry written a piece at a time, in pieces of any size (none at all
// too), is the same entry, and the archive holds no room it does not use
// beyond an eighth.
TEST(ZipArchive, EntryWrittenInPieces) {
  std::string big;
  for (std::uint64_t i = 0; big.size() < 600'000; ++i)
    big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, big.size()}) {
    for (const std::string& data : {std::string(), std::string("hello"), big}) {
      if (piece == 1 && data.size() > 100000) continue;
      auto zip = ZipWriter::begin("corvane.log", ZipEntryTime{1'767'225'599, 3600});
      ASSERT_TRUE(zip);
      for (std::size_t at = 0; at < data.size(); at += piece) {
        ASSERT_TRUE(zip->write(std::string_view(data).substr(at, piece)));
        ASSERT_TRUE(zip->write(""));
      }
      auto archive = zip->finish();
      ASSERT_TRUE(archive) << archive.error();
      const auto e = testing::read_single_entry_zip(*archive);
      EXPECT_TRUE(e.data == data) << "pieces of " << piece << ", " << data.size() << " bytes";
      EXPECT_EQ(e.dos_date, ((2026 - 1980) << 9) | (1 << 5) | 1);
      EXPECT_LE(archive->capacity() - archive->size(), archive->size() / 8 + 16);
    }
  }
}

// DOS date and time fields of a local date: years from 1980, seconds in
// two-second steps.
constexpr std::uint16_t dos_date(int y, int m, int d) {
  return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
constexpr std::uint16_t dos_time(int h, int mi, int s) {
  return static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2));
}

TEST(ZipArchive, EntryCarriesTheFilesTimeInItsZone) {
  struct Case {
    std::int64_t unix_seconds;
    std::int32_t offset;
    std::uint16_t date, time;
    std::string_view what;
  };
  const Case cases[] = {
      {1'767'225'599, 0, dos_date(2025, 12, 31), dos_time(23, 59, 58), "UTC, odd second rounded down"},
      {1'767'225'599, 14 * 3600, dos_date(2026, 1, 1), dos_time(13, 59, 58), "+14:00 is the next day"},
      {1'767'225'600, -10 * 3600, dos_date(2025, 12, 31), dos_time(14, 0, 0), "-10:00 is the day before"},
      {1'709'164'800, 0, dos_date(2024, 2, 29), dos_time(0, 0, 0), "a leap day"},
      {0, 0, dos_date(1980, 1, 1), dos_time(0, 0, 0), "before 1980: its first day"},
      {5'000'000'000, 0, dos_date(2107, 12, 31), dos_time(23, 59, 58), "after 2107: its last second"},
  };
  for (const auto& c : cases) {
    auto zip = zip_single_entry("corvane.log", "x", ZipEntryTime{c.unix_seconds, c.offset});
    ASSERT_TRUE(zip) << zip.error();
    const auto e = testing::read_single_entry_zip(*zip);
    EXPECT_EQ(e.dos_date, c.date) << c.what;
    EXPECT_EQ(e.dos_time, c.time) << c.what;
    EXPECT_EQ(e.data, "x") << c.what;
    // The extended timestamp: tag "UT", 5 bytes, the modification time, in
    // both headers; the instant itself, whatever the zone.
    const std::uint32_t mtime =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(c.unix_seconds, 0, 0xFFFF'FFFFLL));
    std::string ut("\x55\x54\x05\x00\x01", 5);
    for (int i = 0; i < 4; ++i) ut.push_back(static_cast<char>((mtime >> (8 * i)) & 0xFF));
    EXPECT_EQ(e.local_extra, ut) << c.what;
    EXPECT_EQ(e.central_extra, ut) << c.what;
  }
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
