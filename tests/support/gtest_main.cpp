// The main() of every test binary: gtest's own, but a run in which no test
// failed, none passed and at least one was skipped (no network namespace, no
// display, no ffmpeg here) ends with kSkippedExit, which cvn_ctest declares
// as the binary's SKIP_RETURN_CODE so ctest reports it as not run rather
// than passed. A binary with any test that really ran still passes.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExit = 77;  // the value cmake/Cvn.cmake sets
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
    if (rc == 0 && u.failed_test_count() == 0 && u.successful_test_count() == 0 && u.skipped_test_count() > 0)
        return kSkippedExit;
    return rc;
}
