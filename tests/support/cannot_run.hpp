// A unit test that this machine cannot run (no IPv6 loopback, no nginx, no
// private network namespace, no time-zone database) is skipped when run by
// hand. Under `make test` (CORVANE_ALL_TESTS_REQUIRED set) it fails, saying
// why: ctest counts a skipped GoogleTest case as passed, and a green
// `make test` must have run them all.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Ends the current test (a void function: the test body or SetUp).
#define CORVANE_CANNOT_RUN_HERE(why)                                \
  do {                                                              \
    if (std::getenv("CORVANE_ALL_TESTS_REQUIRED") != nullptr) {     \
      GTEST_FAIL() << "this machine cannot run this test: " << why; \
    } else {                                                        \
      GTEST_SKIP() << why;                                          \
    }                                                               \
  } while (false)
