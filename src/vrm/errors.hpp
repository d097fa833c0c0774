// The error kinds of the VRM pricing feature (client, pricing service, GX
// portal-id discovery). Their texts are what the operator reads, in web
// answers and in the start-up log; they never carry the access token.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::vrm {

enum class VrmError {
  InvalidToken,
  Rejected,
  Unavailable,
  UnsupportedResponse,
  DiscoveryFailed,
  InvalidPortalId,
  StorageFailed,
  Busy,
};

constexpr std::string_view vrm_error_text(VrmError e) {
  switch (e) {
    case VrmError::InvalidToken:
      return "Enter a valid VRM access token.";
    case VrmError::Rejected:
      return "VRM rejected this token or denied access. Check the token and installation permissions.";
    case VrmError::Unavailable:
      return "VRM is unavailable. Try again later.";
    case VrmError::UnsupportedResponse:
      return "VRM returned an unsupported response.";
    case VrmError::DiscoveryFailed:
      return "Cannot discover the GX identity. Enter its VRM Portal ID from GX settings.";
    case VrmError::InvalidPortalId:
      return "Enter the 12-character VRM Portal ID shown in GX settings.";
    case VrmError::StorageFailed:
      return "The VRM connection could not be saved. Check Corvane's data directory.";
    case VrmError::Busy:
      return "A VRM operation is already running. Try again shortly.";
  }
  return "VRM returned an unsupported response.";
}

inline std::string to_string(VrmError e) {
  return std::string(vrm_error_text(e));
}

template <class T>
using VrmResult = Result<T, VrmError>;

}  // namespace corvane::vrm
