/*
 * Trims before it counts, so " 0A1B2C3D4E5F " passes as 0a1b2c3d4e5f, while a blank inside the ID
 * or a thirteenth digit is refused.
 */
#include "vrm/portal_id.hpp"

#include "core/ascii_text.hpp"

namespace corvane::vrm {

namespace {

constexpr std::size_t kPortalIdLength = 12;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string, VrmError> normalize_portal_id(std::string_view text) {
  text = trim_ascii_space(text);
  // Counts bytes, which equal digits once is_hex has passed each one.
  if (text.size() != kPortalIdLength) return Err(VrmError::InvalidPortalId);
  std::string out;
  out.reserve(kPortalIdLength);
  for (char c : text) {
    if (!is_hex(c)) return Err(VrmError::InvalidPortalId);
    out.push_back(ascii_lower(c));
  }
  return out;
}

}  // namespace corvane::vrm
