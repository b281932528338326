// Two processes with eight threads each write and read the same store at
// once: no value is lost, none is torn, and each sees the other's writes.
#include "registry_stress.h"

#include <cvnkit/platform/registry.h>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cvn::platform::stress {
namespace {

void two_processes(int threads, int values) {
    cvn::testing::TempDir dir;
    const std::string store = dir.file("registry");
    setenv("CVN_REGISTRY", store.c_str(), 1);
    cvn::testing::Process child({cvn::testing::binary_dir() + "/bin/registry_stress_worker", "1",
                                 std::to_string(threads), std::to_string(values)},
                                {"CVN_REGISTRY=" + store}, dir.file("child.out"), dir.file("child.err"));
    ASSERT_TRUE(wait_for_peer_and_go(1, 20000)) << "the second process never started";
    Result mine = run(0, threads, values);
    const int status = child.wait(std::chrono::minutes(5));
    EXPECT_EQ(status, 0) << cvn::testing::read_file(dir.file("child.out"))
                         << cvn::testing::read_file(dir.file("child.err"));
    EXPECT_EQ(mine.failures, 0) << mine.first_failure;
    EXPECT_GT(mine.other_seen, 0) << "never saw a value of the other process while both ran";
    for (int proc : {0, 1}) {
        Result r = verify(proc, threads, values);
        EXPECT_EQ(r.failures, 0) << r.first_failure;
    }
    unsetenv("CVN_REGISTRY");
}

TEST(RegistryStress, TwoProcessesEightThreadsEach) { two_processes(8, 4); }

// The long run (label slow).
TEST(RegistryStress, TwoProcessesEightThreadsEachLong) { two_processes(8, 60); }

}  // namespace
}  // namespace cvn::platform::stress
