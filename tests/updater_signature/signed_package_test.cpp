// A package's entry in the signed checksum list, its digest, the version in
// its file name, and file digests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/digest.hpp"
#include "support/temp_dir.hpp"
#include "updater/signed_package.hpp"

namespace corvane::updater {
namespace {

using testing::TempDir;

// Looked up by entry_result and by both PackageChecksum tests, so a checksum list has an entry for
// them just when a line names exactly this string.
constexpr std::string_view kPackage = "corvane-1.4.2-x86_64-unknown-linux-gnu.tar.gz";
// Sixteen digits repeated four times make the 64 of a SHA-256 in hexadecimal. The upper-case row
// relies on this: substr(16) drops one whole repeat, and the sixteen upper-case digits put in
// front bring the length back to 64.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Well formed but different from kHash, so a line that carries it fails or is skipped for its name
// or its value and not for its shape.
const std::string kOther = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Folds success and failure into one string, so the table needs a single result column. The "hash
// " prefix keeps a returned digest apart from an error text.
std::string entry_result(const std::string& sums) {
  auto r = find_package_checksum(sums, kPackage);
  return r ? "hash " + std::string(*r) : r.error().to_string();
}

TEST(ChecksumEntry, FindsTheOneLineOfThePackage) {
  const std::string pkg(kPackage);
  // Given when no line's name field equals the package. The second text covers two situations:
  // more than one matching line, even if both are identical, and a single match whose hash is not
  // 64 hexadecimal digits.
  const std::string missing = "Update error: Signed checksums missing package entry";
  const std::string ambiguous = "Update error: Ambiguous or invalid signed package checksum";
  // A line is split at its first white space, and the two rows with a leading blank follow from
  // that. For " " + pkg the hash is empty and the name matches, so the entry is invalid. For " " +
  // kHash + "  " + pkg the hash is empty too, but the name field is the digest plus the package,
  // which matches nothing, so the entry is missing.
  struct Case {
    const char* what;
    std::string sums;
    std::string result;
  } cases[] = {
      {"two spaces", kHash + "  " + pkg + "\n", "hash " + kHash},
      {"space and binary marker", kHash + " *" + pkg + "\n", "hash " + kHash},
      {"several markers and blanks around the name", kHash + "\t **" + pkg + " \t\n", "hash " + kHash},
      {"CR LF line end", kOther + "  a.tgz\r\n" + kHash + "  " + pkg + "\r\n", "hash " + kHash},
      {"no final line end", kHash + "  " + pkg, "hash " + kHash},
      {"no-break space as separator", kHash + "\u00a0" + pkg + "\n", "hash " + kHash},
      {"ideographic space as separator", kHash + "\u3000" + pkg + "\n", "hash " + kHash},
      {"upper-case hash is returned as written", "0123456789ABCDEF" + kHash.substr(16) + "  " + pkg + "\n",
       "hash 0123456789ABCDEF" + kHash.substr(16)},
      {"other files and lines without white space are ignored",
       "junk\n" + kOther + "  corvane-1.4.2-aarch64-unknown-linux-gnu.tar.gz\n" + kHash + "  " + pkg + "\n",
       "hash " + kHash},
      {"only other files", kOther + "  other.tar.gz\nnospace\n\n", missing},
      {"empty list", "", missing},
      {"leading ./ does not match", kHash + "  ./" + pkg + "\n", missing},
      {"case differs", kHash + "  " + std::string("Corvane") + pkg.substr(7) + "\n", missing},
      {"a CR inside the line is white space, not part of the name", kHash + "  " + pkg + "\r\r\n",
       "hash " + kHash},
      {"two identical lines", kHash + "  " + pkg + "\n" + kHash + "  " + pkg + "\n", ambiguous},
      {"a second line with another hash", kHash + "  " + pkg + "\n" + kOther + " *" + pkg + "\n", ambiguous},
      {"63 digits", kHash.substr(1) + "  " + pkg + "\n", ambiguous},
      {"65 digits", kHash + "0  " + pkg + "\n", ambiguous},
      {"a non-hexadecimal digit", "g" + kHash.substr(1) + "  " + pkg + "\n", ambiguous},
      {"leading white space gives an empty hash", " " + pkg + "\n", ambiguous},
      {"leading white space before a hash: the name field is the rest", " " + kHash + "  " + pkg + "\n",
       missing},
      {"an invalid first line does not hide a second match", "xyz  " + pkg + "\n" + kHash + "  " + pkg + "\n",
       ambiguous},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_result(c.sums), c.result) << c.what;
}

TEST(PackageAssetName, VersionFromTheFileName) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
  } cases[] = {
      {"corvane-0.66.107-x86_64-unknown-linux-gnu.tar.gz", "0.66.107"},
      {"corvane-1.4.2-x86_64-unknown-linux-gnu.bin", "1.4.2"},
      {"corvane-1.4.2-aarch64-unknown-linux-gnu.tar.gz", "1.4.2"},
      {"corvane-1.4.2-armv7-unknown-linux-gnueabihf.tar.gz", "1.4.2"},
      {"corvane-01.004.2-arm-unknown-linux-gnueabihf.tar.gz", "01.004.2"},
      {"corvane-1.4.2-rc1-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-v1.4.2-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-1.4-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-1.4.2.0-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-1..2-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-1.4.2-x86_64-pc-windows-msvc.tar.gz", std::nullopt},
      {"corvane-1.4.2-x86_64-unknown-linux-gnu.tgz", std::nullopt},
      {"corvane-1.4.2-x86_64-unknown-linux-gnu.corvane-update", std::nullopt},
      {"corvane-1.4.2-x86_64-unknown-linux-gnu", std::nullopt},
      {"Corvane-1.4.2-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"venus-data-corvane-1.4.2-armv7.tgz", std::nullopt},
      {"corvane-x86_64-unknown-linux-gnu.tar.gz", std::nullopt},
      {"corvane-.tar.gz", std::nullopt},
      {"corvane-.bin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_package_asset_name(c.name), c.version) << c.name;
}

// Content that crosses the 8192- and 32768-byte block edges.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 7 term stops the bytes from repeating every 256, so neighbouring blocks differ: byte 0
  // is 0, while byte 8192 is (0 + 1170) & 0xff = 146. A block that is hashed twice or skipped
  // therefore changes the digest.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(FileDigest, Sha256OfFiles) {
  TempDir dir;
  // These two fixed digests anchor the algorithm itself. The loop below compares two functions of
  // the program with each other and would not notice an error they share.
  EXPECT_EQ(*sha256_file_hex(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_file_hex(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One byte below, at and above the 8192 edge, at and above the 32768 edge, and then 100000,
  // which is three blocks of 32768 plus a rest of 1696.
  for (std::size_t n : {8191u, 8192u, 8193u, 32768u, 32769u, 100000u}) {
    const auto content = pattern(n);
    EXPECT_EQ(*sha256_file_hex(dir.write("p", content)), sha256_hex(content)) << n;
  }
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // Just the error kind is checked here; the exact text for a directory is in the Failures table.
  auto directory = sha256_file_hex(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), AppError::Kind::Io);
}

TEST(PackageChecksum, VerifiedFileIsHandedOverAtItsStart) {
  TempDir dir;
  const auto content = pattern(70000);
  const auto path = dir.write(std::string(kPackage), content);
  std::string upper = sha256_hex(content);
  // The computed digest is lower case, so this makes the comparison succeed only if it ignores
  // case. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sums = kOther + "  a.tgz\r\n" + upper + " *" + std::string(kPackage) + "\r\n";

  auto verified = verify_package_checksum(path, kPackage, sums);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->package_name, kPackage);
  EXPECT_FALSE(verified->staging.has_value());
  // One byte more than the content, so a count of exactly 70000 shows both that the offset is back
  // at the start after hashing and that nothing follows. A descriptor left at the end would give
  // 0.
  std::string read_back(content.size() + 1, '\0');
  ASSERT_EQ(::read(verified->file.get(), read_back.data(), read_back.size()),
            static_cast<ssize_t>(content.size()));
  read_back.resize(content.size());
  EXPECT_EQ(read_back, content);
}

TEST(PackageChecksum, Failures) {
  TempDir dir;
  const auto content = pattern(40000);
  const auto path = dir.write(std::string(kPackage), content);
  const std::string pkg(kPackage);
  // The rows fix the order of the checks: with an empty list and a missing file the entry error
  // wins, and the I/O error shows up only once the list holds a valid entry.
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string sums;
    std::string error;
  } cases[] = {
      {"digest differs", path, kOther + "  " + pkg + "\n",
       "Update error: Package checksum verification failed"},
      {"digest of the file with one byte more", path, sha256_hex(content + "x") + "  " + pkg + "\n",
       "Update error: Package checksum verification failed"},
      {"no entry", path, kOther + "  other\n", "Update error: Signed checksums missing package entry"},
      {"entry checked before the file is opened", dir / "missing", "",
       "Update error: Signed checksums missing "
       "package entry"},
      {"file missing", dir / "missing", sha256_hex(content) + "  " + pkg + "\n",
       "I/O error: No such file or directory (os error 2)"},
      {"a directory", dir.path(), sha256_hex(content) + "  " + pkg + "\n",
       "I/O error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = verify_package_checksum(c.path, kPackage, c.sums);
    // Must stop the test, because error() may not be asked of a successful result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace corvane::updater
