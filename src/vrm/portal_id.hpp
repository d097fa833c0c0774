// The VRM Portal ID in its one normal form, for typed IDs and IDs read from
// the GX alike.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "vrm/errors.hpp"

namespace corvane::vrm {

// Blanks around removed, exactly 12 hexadecimal digits, returned in lower
// case; anything else is InvalidPortalId.
Result<std::string, VrmError> normalize_portal_id(std::string_view text);

}  // namespace corvane::vrm
