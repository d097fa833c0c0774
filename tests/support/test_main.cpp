// The main of every unit test. Under `make test` (CORVANE_ALL_TESTS_REQUIRED
// set) a test that skipped itself by any road fails the run, saying which and
// why: ctest counts a skipped GoogleTest case as passed, and a green
// `make test` must have run them all. Run by hand, a skip stays a skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

class SkipsRecorder : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string why;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped() && part.message() != nullptr) why += part.message();
    }
    skipped.push_back((why.empty() ? "it skipped itself" : why) + " (" + info.test_suite_name() + "." + info.name() + ")");
  }

  std::vector<std::string> skipped;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto* skips = new SkipsRecorder;  // owned by the listener list
  const bool required = std::getenv("CORVANE_ALL_TESTS_REQUIRED") != nullptr;
  if (required) testing::UnitTest::GetInstance()->listeners().Append(skips);
  const int rc = RUN_ALL_TESTS();
  if (!required) {
    delete skips;
    return rc;
  }
  for (const auto& line : skips->skipped) {
    std::cout << "this machine cannot run this test: " << line << "; make test runs every test\n";
  }
  return skips->skipped.empty() ? rc : 1;
}
