/*
 * Runs three ways of trimming trailing slashes over the same inputs to show where they differ:
 * whether a path of slashes keeps its root, and whether a trailing "." component goes too.
 */
#include "core/path_text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(TrailingSlashTest, EachTrimKeepsWhatItsCallersNeed) {
  // For "a/b.log/./" the first two trims drop the last slash alone, while the third goes on
  // through "/." and reaches "a/b.log". A ".." is kept by all three.
  struct Row {
    std::string_view in;
    std::string_view all;         // trim_trailing_slashes
    std::string_view keep_root;   // trim_path_trailing_slashes
    std::string_view separators;  // trim_path_trailing_separators
  };
  const Row rows[] = {
      {"", "", "", ""},
      {"/", "", "/", "/"},
      {"///", "", "/", "/"},
      {"http://host/x//", "http://host/x", "http://host/x", "http://host/x"},
      {"a/b.log", "a/b.log", "a/b.log", "a/b.log"},
      {"a/b.log/./", "a/b.log/.", "a/b.log/.", "a/b.log"},
      {"a/././/.", "a/././/.", "a/././/.", "a"},
      {"/.", "/.", "/.", "/."},
      {"//.", "//.", "//.", "/"},
      {"a/..", "a/..", "a/..", "a/.."},
      {"./", ".", ".", "."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_trailing_slashes(row.in), row.all) << row.in;
    EXPECT_EQ(trim_path_trailing_slashes(row.in), row.keep_root) << row.in;
    EXPECT_EQ(trim_path_trailing_separators(row.in), row.separators) << row.in;
  }
}

}  // namespace
}  // namespace corvane
