// Signed update bundles: the structure rules over archives built by hand,
// and the staging of a bundle's package against openssl signatures.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>

#include "core/byte_source.hpp"
#include "core/digest.hpp"
#include "support/openssl_signer.hpp"
#include "support/temp_dir.hpp"
#include "tar_builder.hpp"
#include "updater/bundle.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OpensslKey;
using corvane::testing::OpensslSigner;
using corvane::testing::TempDir;
using testing::TarBuilder;

const std::string kPackage = "corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz";
// Passed explicitly to the functions, so the tables give the same result on a build for another
// architecture. Only the first check of PackageNameRule depends on the build.
constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
// One text serves all structure faults: a table row proves that its bundle is refused, but not by
// which rule. The label of the row is the only hint at the rule meant.
const std::string kInvalid = "Update error: Invalid signed .corvane-update bundle";

std::string result_text(const AppResult<UpdateBundle>& r) {
  return r ? "ok " + r->package_name : r.error().to_string();
}

TEST(BundlePlatform, PackageNameRule) {
  EXPECT_TRUE(package_matches_platform("corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz"));  // this build's
  // A name must begin with "corvane-" and end with a hyphen, the target and .tar.gz. What lies
  // between is not checked, so "nightly" or nothing at all passes, while 0.67.0x86_64 lacks the
  // hyphen. Letter case counts here, unlike in score_package_asset.
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz", true},
      {"corvane-nightly-x86_64-unknown-linux-gnu.tar.gz", true},
      {"corvane-x86_64-unknown-linux-gnu.tar.gz", true},  // the prefix's hyphen serves both tests
      {"corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", false},
      {"corvane-0.67.0x86_64-unknown-linux-gnu.tar.gz", false},
      {"Corvane-0.67.0-x86_64-unknown-linux-gnu.tar.gz", false},
      {"corvane-0.67.0-x86_64-unknown-linux-gnu.tgz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(package_matches_target(c.name, kTarget), c.matches) << c.name;
}

TEST(BundleStructure, ReadsThreeEntriesFromMemoryOrASpoolFile) {
  const std::string sig(1024, 's');
  // In 512-byte tar blocks the list takes a header and one data block, and the signature a header
  // and two. The package's header therefore starts at 1024 + 1536 = 2560 and its data at 3072, the
  // offset that the substr check needs, with a size of 7.
  const std::string bundle =
      TarBuilder().file("SHA256SUMS", "sums\n").file("SHA256SUMS.sig", sig).file(kPackage, "package").tar();
  TempDir tmp;
  auto spool = SpoolFile::create(tmp.path());
  ASSERT_TRUE(spool) << spool.error().to_string();
  ASSERT_TRUE(spool->append(bundle));
  const MemoryBytes memory(bundle);
  // The casts give both elements one type; a range-for over a braced list of two different pointer
  // types would not compile.
  for (const ByteSource* source :
       {static_cast<const ByteSource*>(&memory), static_cast<const ByteSource*>(&*spool)}) {
    auto r = read_update_bundle(*source, kTarget);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->sums, "sums\n");
    EXPECT_EQ(r->signature, sig);
    EXPECT_EQ(r->package_name, kPackage);
    // The package is only located, where the bundle holds it.
    EXPECT_EQ(bundle.substr(r->package_offset, r->package_size), "package");
  }
  // The spool file has no name in its directory.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(BundleStructure, RefusesEveryOtherShape) {
  // Returns a new builder on each call with the list and the signature already in it, so a row
  // adds only the part that it tests.
  const auto base = [] { return TarBuilder().file("SHA256SUMS", "sums\n").file("SHA256SUMS.sig", "sig"); };
  const std::string good = base().file(kPackage, "package").tar();
  std::string broken_checksum = good;
  // The header checksum covers the name, so the changed letter no longer fits the stored sum.
  broken_checksum[0] = 'X';
  std::string trailing = good;
  trailing.back() = '\x01';
  // A tar archive closes with two zero blocks, 2 * 512 = 1024 bytes. Without them the data still
  // ends at a block boundary, which the reader accepts; cutting ten bytes more ends inside a block
  // and is refused.
  const std::string no_end_blocks = good.substr(0, good.size() - 1024);
  std::string not_utf8 =
      TarBuilder().file("SHA256SUMS", "\xff\xfe").file("SHA256SUMS.sig", "sig").file(kPackage, "p").tar();

  // A bundle needs exactly three regular files with plain names, in any order. The size limits are
  // tried at their edges: a signature of 1,024 bytes passes and one of 1,025 does not, and the
  // refused list is one byte over 64 KiB. The cut at 5 * 512 + 100 falls 100 bytes into the
  // package's 600, because five blocks hold the first two entries and the package's header.
  struct Case {
    const char* what;
    std::string bundle;
    // The platform refusal has its own text, and its rows have a valid structure. ".tar.gz" shows
    // that the structure rule asks only for the ending.
    std::string result;
  } cases[] = {
      {"entries in any order",
       TarBuilder().file(kPackage, "p").file("SHA256SUMS.sig", "s").file("SHA256SUMS", "x").tar(),
       "ok " + kPackage},
      {"end of data at a block boundary", no_end_blocks, "ok " + kPackage},
      {"signature of 1,024 bytes",
       TarBuilder()
           .file("SHA256SUMS", "s")
           .file("SHA256SUMS.sig", std::string(1024, 's'))
           .file(kPackage, "p")
           .tar(),
       "ok " + kPackage},
      {"fourth entry", base().file(kPackage, "p").file("README", "r").tar(), kInvalid},
      {"two packages", base().file(kPackage, "p").file("corvane-1.0.0-x.tar.gz", "p").tar(), kInvalid},
      {"directory entry", base().dir("webui").file(kPackage, "p").tar(), kInvalid},
      {"symbolic link", base().symlink(kPackage, "elsewhere").tar(), kInvalid},
      {"hard link", base().entry(kPackage, '1', "", "SHA256SUMS").tar(), kInvalid},
      {"leading dot-slash",
       TarBuilder().file("./SHA256SUMS", "s").file("SHA256SUMS.sig", "s").file(kPackage, "p").tar(),
       kInvalid},
      {"name in a directory", base().file("dir/" + kPackage, "p").tar(), kInvalid},
      {"backslash in a name", base().file("dir\\" + kPackage, "p").tar(), kInvalid},
      {"dot-dot", base().file("..", "p").tar(), kInvalid},
      {"SHA256SUMS twice", base().file("SHA256SUMS", "again").file(kPackage, "p").tar(), kInvalid},
      {"signature of 1,025 bytes",
       TarBuilder()
           .file("SHA256SUMS", "s")
           .file("SHA256SUMS.sig", std::string(1025, 's'))
           .file(kPackage, "p")
           .tar(),
       kInvalid},
      {"checksum list of 65,537 bytes",
       TarBuilder()
           .file("SHA256SUMS", std::string(65537, 's'))
           .file("SHA256SUMS.sig", "s")
           .file(kPackage, "p")
           .tar(),
       kInvalid},
      {".zip package", base().file("corvane-0.67.0-x86_64-unknown-linux-gnu.zip", "p").tar(), kInvalid},
      {"package name of 7 characters passes the name rule only", base().file(".tar.gz", "p").tar(),
       "Update error: Update package does not match this platform"},
      {"missing signature",
       TarBuilder().file("SHA256SUMS", "s").file(kPackage, "p").file("x.tar.gz", "p").tar(), kInvalid},
      {"two entries", TarBuilder().file("SHA256SUMS", "s").file(kPackage, "p").tar(), kInvalid},
      {"non-zero byte after the end", trailing, kInvalid},
      {"header checksum mismatch", broken_checksum, kInvalid},
      {"data ending inside a block", no_end_blocks.substr(0, no_end_blocks.size() - 10), kInvalid},
      {"data ending inside an entry",
       base().file(kPackage, std::string(600, 'p')).tar().substr(0, 5 * 512 + 100), kInvalid},
      {"gzip-compressed bundle", base().file(kPackage, "p").gz(), kInvalid},
      {"PAX extended header",
       TarBuilder().pax_file("SHA256SUMS", "s").file("SHA256SUMS.sig", "s").file(kPackage, "p").tar(),
       kInvalid},
      {"GNU long-name header",
       TarBuilder().gnu_long_file("SHA256SUMS", "s").file("SHA256SUMS.sig", "s").file(kPackage, "p").tar(),
       kInvalid},
      {"another platform", base().file("corvane-0.67.0-aarch64-unknown-linux-gnu.tar.gz", "p").tar(),
       "Update error: Update package does not match this platform"},
      {"checksum list not UTF-8", not_utf8, kInvalid},
      {"empty", "", kInvalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(read_update_bundle(c.bundle, kTarget)), c.result) << c.what;
}

TEST(BundleStructure, TooLargeBeforeAnyByteIsRead) {
  // Untouched anonymous pages: no memory is used.
  const std::size_t size = kBundleLimit + 1;
  // Only the length matters, so one byte over the limit is reserved and not filled. If the
  // contents were judged first, the zero pages would hold no entries and give the other error
  // text.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(result_text(read_update_bundle(std::string_view(static_cast<const char*>(p), size), kTarget)),
            "Update error: Update bundle too large");
  ::munmap(p, size);
}

class BundleStaging : public ::testing::Test {
 protected:
  // Entries in the temporary directory.
  std::size_t staged_dirs() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("corvane-verified-update-");
    return n;
  }

  OpensslSigner& signer_ = corvane::testing::release_signer().signer;
  const OpensslKey& key_ = corvane::testing::release_signer().key;
  TempDir tmp_;
};

TEST_F(BundleStaging, StagesAVerifiedPackageAndRemovesItWithTheRecord) {
  const std::string package = TarBuilder().file("corvane", "new").gz();
  // The first line names another file, so the digest has to be looked up by name and not taken
  // from the top. The second gives the package 64 zeros, which do not fit its bytes.
  const std::string sums = "0000000000000000000000000000000000000000000000000000000000000000  other\n" +
                           std::string(64, '0') + "  " + kPackage + "\n";
  // The signature is genuine for this list; what is wrong is the digest that the list holds. The
  // signature check therefore passes and the failure comes from the package checksum.
  const std::string wrong_sig = signer_.sign(key_, sums);

  // The package sits after other bytes in the source it is copied from.
  const std::string upload = "head" + package + "tail";
  const MemoryBytes source(upload);
  // The 4 is the length of "head", where the package starts in upload.
  UpdateBundle bundle{sums, wrong_sig, kPackage, 4, package.size()};
  // The checksum line is wrong: verified and staged, then refused; nothing stays.
  auto mismatch = stage_verified_bundle(bundle, source, key_.public_pem, tmp_.path());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Update error: Package checksum verification failed");
  EXPECT_EQ(staged_dirs(), 0u);

  // A signature over other bytes: refused before anything is written.
  const std::string good_sums = sha256_hex(package) + "  " + kPackage + "\n";
  // The record still has the signature of the earlier list, so now the digest is right and the
  // signature is not.
  bundle.sums = good_sums;
  auto unsigned_sums = stage_verified_bundle(bundle, source, key_.public_pem, tmp_.path());
  ASSERT_FALSE(unsigned_sums);
  EXPECT_EQ(unsigned_sums.error().to_string(),
            "Update error: Release checksum signature verification failed");
  EXPECT_EQ(staged_dirs(), 0u);

  const std::string good_sig = signer_.sign(key_, good_sums);
  bundle.signature = good_sig;
  // List, signature and digest all fit now, so the absent directory is the only cause left. The
  // error keeps its Io kind instead of becoming an update error.
  auto missing_dir = stage_verified_bundle(bundle, source, key_.public_pem, tmp_ / "absent");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), AppError::Kind::Io);

  {
    // The inner block bounds the life of the record: its destruction at the closing brace must
    // remove the directory, which the count after the block checks.
    auto staged = stage_verified_bundle(bundle, source, key_.public_pem, tmp_.path());
    ASSERT_TRUE(staged) << staged.error().to_string();
    ASSERT_TRUE(staged->staging);
    const fs::path dir = staged->staging->path();
    EXPECT_EQ(dir.parent_path(), tmp_.path());
    EXPECT_EQ(dir.filename().string().size(), std::string("corvane-verified-update-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the check asks for
    // owner access alone with none of those bits set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Equality shows that just the given range was copied, without "head" and "tail".
    EXPECT_EQ(TempDir::read(dir / kPackage), package);
    EXPECT_EQ(staged->package_name, kPackage);
    EXPECT_EQ(staged_dirs(), 1u);
  }
  EXPECT_EQ(staged_dirs(), 0u);
}

}  // namespace
}  // namespace corvane::updater
