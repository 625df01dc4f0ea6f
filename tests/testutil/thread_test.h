#ifndef CORVANE_TESTS_TESTUTIL_THREAD_TEST_H
#define CORVANE_TESTS_TESTUTIL_THREAD_TEST_H

// A test that starts threads is declared with one of these in place of TEST, TEST_F or
// INSTANTIATE_TEST_SUITE_P (which marks every test of that instantiation). The build reads them
// from the test's source and gives the test the CTest label `threads`, which the test command
// runs once more under ThreadSanitizer. The build reads lines: the macro opens its line, and its
// first two arguments are on that line.

#include <gtest/gtest.h>

#define THREAD_TEST(suite, name) TEST(suite, name)
#define THREAD_TEST_F(fixture, name) TEST_F(fixture, name)
#define THREAD_INSTANTIATE_TEST_SUITE_P(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

#endif
