/*
 * Hands out the build's version macro as views of string literals, which never expire.
 */
#include "core/version.hpp"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build"
#endif

namespace corvane {

std::string_view version() { return CORVANE_VERSION; }
std::string_view version_text() { return "corvane " CORVANE_VERSION; }

}  // namespace corvane
