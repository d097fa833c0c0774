#include "vrm/portal_id.hpp"

namespace corvane::vrm {

namespace {

constexpr std::size_t kPortalIdLength = 12;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string, VrmError> normalize_portal_id(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != kPortalIdLength) return Err(VrmError::InvalidPortalId);
  std::string out;
  out.reserve(kPortalIdLength);
  for (char c : text) {
    if (!is_hex(c)) return Err(VrmError::InvalidPortalId);
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace corvane::vrm
