// The trailing "/" of paths and URLs, as every module takes them off.
#pragma once

#include <string_view>

namespace corvane {

// `s` without every "/" at its end: "http://host/x//" is "http://host/x",
// "///" is empty.
std::string_view trim_trailing_slashes(std::string_view s);
// A path without the "/" at its end, except that the root stays: "/a/" is
// "/a", "///" is "/".
std::string_view trim_path_trailing_slashes(std::string_view path);
// A path without trailing separators and trailing "." components, so that
// what is left ends with the component it names: "a/b.log/./" is
// "a/b.log", "//." is "/", "/." stays.
std::string_view trim_path_trailing_separators(std::string_view path);

}  // namespace corvane
