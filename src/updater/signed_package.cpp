/*
 * Matches a package file against its entry in a checksum list and reads versions out of package
 * file names. verify_package_checksum looks up the expected hash first, then opens the file once,
 * hashes it through that descriptor and hands the same descriptor on, so replacing the path
 * afterwards does not change which file is read. No signature is examined in these functions: the
 * caller must have checked the list before passing it in.
 */
#include "updater/signed_package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::updater {

namespace {

constexpr std::size_t kPackageHashBlock = 32768;
constexpr std::size_t kFileHashBlock = 8192;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The SHA-256 of everything `fd` reads from its position on, in blocks of
// `block` bytes. A failed read, an interrupted one included, is an error.
AppResult<std::string> hash_fd(int fd, std::size_t block) {
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Err(AppError::io("SHA-256 is unavailable"));
  }
  std::vector<unsigned char> buf(block);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return Err(last_os_error());
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7". SHA-256 yields 32 bytes,
    // hence 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

AppResult<UniqueFd> open_read_only(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(last_os_error());
  return fd;
}

}  // namespace

// Reads on to the end of the list even after a match, because a second entry for the same name
// must be refused. The result is a view into `sums` and is valid only as long as that text is.
AppResult<std::string_view> find_package_checksum(std::string_view sums, std::string_view package_name) {
  std::optional<std::string_view> found;
  while (true) {
    const auto lf = sums.find('\n');
    std::string_view line = sums.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Decodes whole characters, since white space may take several bytes. In "ab12  *pkg.bin" the
    // first space is at 4: the hash is "ab12", and the rest trims to "*pkg.bin" and then
    // "pkg.bin". A line without white space names no package and is passed over.
    for (std::size_t i = 0; i < line.size();) {
      const Utf8Char c = utf8_decode_at(line, i);
      if (!core::is_unicode_space(c.code_point)) {
        i += c.length;
        continue;
      }
      const std::string_view hash = line.substr(0, i);
      std::string_view name = core::trim_unicode_space(line.substr(i + c.length));
      while (!name.empty() && name.front() == '*') name.remove_prefix(1);
      if (name == package_name) {
        if (found) return Err(AppError::update("Ambiguous or invalid signed package checksum"));
        found = hash;
      }
      break;
    }
    if (lf == std::string_view::npos) break;
    sums.remove_prefix(lf + 1);
  }
  if (!found)
    return Err(AppError::update("Signed checksums missing package entry").with_failure("incomplete_release"));
  // Checked only for the matching entry, so malformed lines for other packages do no harm. A line
  // that starts with a space has an empty hash and fails here.
  if (found->size() != 64 || !std::all_of(found->begin(), found->end(), is_hex_digit)) {
    return Err(AppError::update("Ambiguous or invalid signed package checksum"));
  }
  return *found;
}

AppResult<VerifiedPackage> verify_package_checksum(const std::filesystem::path& package_path,
                                                   std::string_view package_name, std::string_view sums) {
  auto expected = find_package_checksum(sums, package_name);
  if (!expected) return Err(std::move(expected).error());
  auto fd = open_read_only(package_path);
  if (!fd) return Err(std::move(fd).error());
  auto actual = hash_fd(fd->get(), kPackageHashBlock);
  if (!actual) return Err(std::move(actual).error());
  // hash_fd writes lower-case digits, so a list with upper-case ones must be lowered before the
  // comparison.
  const std::string wanted = ascii_lower(*expected);
  if (*actual != wanted)
    return Err(AppError::update("Package checksum verification failed").with_failure("damaged"));
  // Hashing left the offset at the end of the file; without the rewind the next reader would find
  // no data.
  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return Err(last_os_error());
  return VerifiedPackage{std::string(package_name), std::move(fd).value(), std::nullopt};
}

// For "corvane-1.4.2-aarch64-unknown-linux-gnu.tar.gz" the middle is
// "1.4.2-aarch64-unknown-linux-gnu"; the target marker is found at 13, the last dash before it at
// 5, and the text before that is "1.4.2".
std::optional<std::string> parse_package_asset_name(std::string_view name) {
  constexpr std::string_view kPrefix = "corvane-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size());
  if (middle.ends_with(".tar.gz")) {
    middle.remove_suffix(7);
  } else if (middle.ends_with(".bin")) {
    middle.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  const auto target = middle.find("-unknown-linux-");
  if (target == std::string_view::npos) return std::nullopt;
  // Searching from the right splits off just the architecture. "1.4.2-rc1-x86_64" therefore leaves
  // "1.4.2-rc1", which the digit check below refuses.
  const auto dash = middle.substr(0, target).rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view version = middle.substr(0, dash);
  std::size_t pieces = 0;
  std::string_view rest = version;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    // Empty pieces are refused, so "1.4." fails here, while "1.4" passes the loop and fails the
    // count of three.
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    ++pieces;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces != 3) return std::nullopt;
  return std::string(version);
}

AppResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return Err(std::move(fd).error());
  return hash_fd(fd->get(), kFileHashBlock);
}

}  // namespace corvane::updater
