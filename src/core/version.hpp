#pragma once

#include <string_view>

namespace corvane {

// The program version, for example "0.66.107"; set by the build.
std::string_view version();
// "corvane 0.66.107": the text printed by --version.
std::string_view version_text();

}  // namespace corvane
