// The tar reader in its two modes over archives built by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tar_builder.hpp"
#include "updater/tar_reader.hpp"

namespace corvane::updater {
namespace {

using testing::TarBuilder;

// "type:path:data" per entry, or "error: ..." as the last item.
std::vector<std::string> entries(const std::string& tar, TarReader::Mode mode) {
  auto in = memory_stream(tar);
  TarReader reader(*in, mode);
  std::vector<std::string> out;
  while (true) {
    auto next = reader.next();
    if (!next) {
      out.push_back("error: " + next.error());
      return out;
    }
    // A successful result holding no entry is the end of the archive, which is kept apart from an
    // error.
    if (!*next) return out;
    std::string data;
    char buf[7];  // small reads cross the entry's blocks
    while (true) {
      auto n = reader.read_data(buf, sizeof buf);
      // On a failed read the data gathered so far is dropped, so a truncated entry shows up as the
      // error alone.
      if (!n) {
        out.push_back("error: " + n.error());
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    // A NUL type is the old mark for a regular file and is shown as '0'.
    out.push_back(std::string(1, (*next)->type ? (*next)->type : '0') + ":" + (*next)->path + ":" + data);
  }
}

TEST(TarReader, PackageModeAppliesExtensionsRawModeShowsEveryHeader) {
  // 155 characters, too long for the 100-byte name field, so the path can be complete only if the
  // long-name header is applied.
  const std::string long_name = std::string(150, 'a') + "/file";
  const std::string tar =
      TarBuilder().gnu_long_file(long_name, "long").pax_file("pax/name", "pax").file("plain", "p").tar();
  EXPECT_EQ(entries(tar, TarReader::Mode::Package),
            (std::vector<std::string>{"0:" + long_name + ":long", "0:pax/name:pax", "0:plain:p"}));
  const auto raw = entries(tar, TarReader::Mode::Raw);
  // Two headers for the GNU file, two for the PAX file and one for the plain file.
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0], "L:././@LongLink:" + long_name + std::string(1, '\0'));
  EXPECT_TRUE(raw[2].starts_with("x:PaxHeaders/x:")) << raw[2];
  EXPECT_EQ(raw[3], "0:placeholder:pax");
}

TEST(TarReader, EndsAndBrokenArchives) {
  const std::string one = TarBuilder().file("a", std::string(600, 'x')).tar();
  // What remains is 1536 bytes: the header, 600 bytes of data and 424 of padding.
  const std::string body = one.substr(0, one.size() - 1024);  // without the end blocks
  std::string prefixed = TarBuilder().file("name", "d").tar();
  // The replacement overwrites three NULs with three letters, so the later fields keep their
  // offsets.
  prefixed.replace(345, 3, "dir");  // a ustar prefix field
  {                                 // the checksum covers the prefix
    std::memset(prefixed.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(prefixed[i]);
    std::snprintf(prefixed.data() + 148, 8, "%06o", sum);
  }
  struct Case {
    const char* what;
    std::string tar;
    std::vector<std::string> result;
  } cases[] = {
      {"end blocks", one, {"0:a:" + std::string(600, 'x')}},
      {"end of data at a block boundary", body, {"0:a:" + std::string(600, 'x')}},
      {"anything after the end block is not read", one + "garbage", {"0:a:" + std::string(600, 'x')}},
      {"data ending inside the entry", body.substr(0, 512 + 100), {"error: unexpected end of archive data"}},
      {"padding missing before the next header",
       body.substr(0, body.size() - 10) + std::string(512, '\0'),
       {"0:a:" + std::string(600, 'x'), "error: unexpected end of archive header"}},
      {"a partial header", std::string(100, 'h'), {"error: unexpected end of archive header"}},
      {"ustar prefix", prefixed, {"0:dir/name:d"}},
      {"empty", "", {}},
  };
  // In the missing padding case, 1526 bytes and 512 zeros make 2038. The next header is due at
  // 1536 and finds 502 bytes, so the entry itself is still reported before the error.
  for (const auto& c : cases) EXPECT_EQ(entries(c.tar, TarReader::Mode::Raw), c.result) << c.what;

  // An empty view need not point anywhere (it was copied from all the same).
  auto in = memory_stream(std::string_view());
  TarReader reader(*in, TarReader::Mode::Raw);
  auto next = reader.next();
  // An empty input is a normal end, not an error: the result succeeds and holds no entry.
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace corvane::updater
