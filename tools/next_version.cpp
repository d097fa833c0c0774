// The version of corvane_service_harness_next: a later version than the
// build's own, the one the Updates view's browser test installs.
#include "core/version.hpp"

namespace corvane {

std::string_view version() { return "0.67.0"; }
std::string_view version_text() { return "corvane 0.67.0"; }

}  // namespace corvane
