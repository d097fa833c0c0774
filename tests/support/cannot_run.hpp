// A unit test that this machine cannot run (no IPv6 loopback, no nginx, no
// private network namespace, no time-zone database) skips itself, saying
// why. Run by hand it is skipped; under `make test` (CORVANE_ALL_TESTS_REQUIRED
// set) the unit tests' main (test_main.cpp) fails the run for it, as for any
// other skip: ctest counts a skipped GoogleTest case as passed, and a green
// `make test` must have run them all.
#pragma once

#include <gtest/gtest.h>

// Ends the current test (a void function: the test body or SetUp).
#define CORVANE_CANNOT_RUN_HERE(why) GTEST_SKIP() << why
