// The four version rules of the updater. They differ on purpose in what they
// trim, where they cut a suffix and how wide a number is; none stands in for
// another. Tags are never changed: folding and trimming work on copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::updater {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The version of the running program, the installed side of every comparison.
std::string_view current_version();

// True when `candidate` is strictly newer than `installed`: one leading "v"
// dropped (no trimming), the pieces between dots that read as unsigned 32-bit
// numbers kept in order, the first three compared (missing ones count 0).
bool is_newer_version(std::string_view candidate, std::string_view installed);

// True for "nightly", "pr-…", "mr-…" or a tag holding "-rc", "-alpha" or
// "-beta" (after trimming, one leading lower-case "v" removed, ASCII folded).
bool is_prerelease_tag(std::string_view tag);

// True when the trimmed tag, one leading "v" removed and cut at its first
// "-", has at least three dot pieces whose first three are unsigned 32-bit
// numbers.
bool is_version_tag(std::string_view tag);

// The version a tag or a record names, as two of them are compared for
// being the same release: trimmed, every leading lower-case "v" dropped.
std::string_view bare_version(std::string_view text);

// The strict reading: one leading "v" removed, cut at the first "-" or "+",
// exactly three pieces of ASCII digits that fit 64 bits.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace corvane::updater
