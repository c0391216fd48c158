#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

// CTest reads a skip from exit status 77 alone: a suite whose set-up failed prints skip lines for
// its cases, and must still fail.
TEST(TestMain, OnlyACaseThatSkippedAndFailedNothingReportsASkip) {
  struct Row {
    const char* filter;
    int status;
  };
  for (const Row& row : {Row{"SetUpFails.Case", 1}, Row{"SetUpThrows.Case", 1},
                         Row{"SkipThenTearDownFails.Case", 1}, Row{"Skips.Case", 77},
                         Row{"Passes.Case", 0}, Row{"Fails.Case", 1}, Row{"NoSuch.Case", 0}}) {
    const CommandResult ran =
        run_command({ORVANE_TEST_MAIN_CASES, std::string("--gtest_filter=") + row.filter});
    EXPECT_EQ(ran.status, row.status) << row.filter << "\n" << ran.output;
  }
}

}  // namespace
}  // namespace support
