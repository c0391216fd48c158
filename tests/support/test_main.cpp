// The main of every test program. CTest runs one case per process and reads a skip from the exit
// status: 77 when every case it selected skipped and nothing failed. A suite whose set-up failed
// also marks its cases skipped, but its run has failed, so it is reported as the failure it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (failed == 0 && run.test_to_run_count() > 0 &&
      run.skipped_test_count() == run.test_to_run_count()) {
    return 77;
  }
  return failed;
}
