// The Process helper's promise to the suites: a stand-in never outlives the
// test that started it, however the test ends, and takes none of the test's
// sockets with it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport.h"

using namespace std::chrono_literals;
namespace tst = cvn::testing;

namespace {

constexpr const char* kReportVar = "CVN_PROCESS_TEST_REPORT";

std::string self_exe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = tst::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool udp_port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> fds_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace

// Stands for a test process: holds UDP port on a socket that does not close
// on exec, starts a stand-in that forks a child of its own, reports
// "<udp port> <stand-in pid>" and waits to be killed. Run only by the test
// below (through --gtest_also_run_disabled_tests).
TEST(ProcessHelper, DISABLED_HoldsAPortAndAStandIn) {
    const char* report = std::getenv(kReportVar);
    ASSERT_NE(report, nullptr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The stand-in's own child: left behind by a kill of the stand-in alone.
    tst::Process standIn({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0.child\"; wait", report});
    ASSERT_TRUE(within(20s, [&] { return !tst::read_file(std::string(report) + ".child").empty(); }));
    const std::string tmp = std::string(report) + ".tmp";
    tst::write_file(tmp, std::to_string(ntohs(a.sin_port)) + " " + std::to_string(standIn.pid()) + "\n");
    ASSERT_EQ(std::rename(tmp.c_str(), report), 0);
    std::this_thread::sleep_for(600s);
}

TEST(Process, TheStandInAndItsChildrenDieWithAKilledTestProcess) {
    tst::TempDir dir;
    const std::string report = dir.file("report");
    // SIGKILL on the test process alone, as a time-out or an aborted run
    // leaves it: no destructor of the test process runs.
    tst::Process test({self_exe(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=ProcessHelper.DISABLED_HoldsAPortAndAStandIn"},
                      {std::string(kReportVar) + "=" + report}, dir.file("out"), dir.file("err"));
    ASSERT_TRUE(within(60s, [&] { return !tst::read_file(report).empty() || !test.running(); }))
        << tst::read_file(dir.file("out"));
    ASSERT_TRUE(test.running()) << tst::read_file(dir.file("out"));
    int port = 0, standIn = 0;
    ASSERT_EQ(std::sscanf(tst::read_file(report).c_str(), "%d %d", &port, &standIn), 2);
    const int child = std::atoi(tst::read_file(report + ".child").c_str());
    ASSERT_GT(child, 0);
    EXPECT_FALSE(gone(standIn));
    EXPECT_FALSE(udp_port_free(port)) << "the test process holds it";

    ::kill(test.pid(), SIGKILL);
    EXPECT_EQ(test.wait(10s), -1);
    EXPECT_FALSE(test.running());
    EXPECT_TRUE(within(20s, [&] { return gone(standIn); })) << "stand-in " << standIn << " outlived its test";
    EXPECT_TRUE(within(20s, [&] { return gone(child); })) << "its child " << child << " outlived the test";
    EXPECT_TRUE(within(20s, [&] { return udp_port_free(port); })) << "UDP port " << port << " still held";
}

TEST(Process, TheChildGetsNoneOfTheTestsSockets) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // no close-on-exec
    ASSERT_GE(fd, 3);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string mine = "socket:[" + std::to_string(st.st_ino) + "]";
    // posix_spawn returns once the child has run exec, so the child's table
    // is already the one it keeps (its loader may open files of its own).
    tst::Process p({"sleep", "600"});
    const std::string dir = "/proc/" + std::to_string(p.pid()) + "/fd/";
    for (const auto& f : fds_of(p.pid())) {
        char target[512] = {};
        (void)!::readlink((dir + f).c_str(), target, sizeof target - 1);
        EXPECT_NE(target, mine) << "descriptor " << f << " went to the child";
    }
    ::close(fd);
}

TEST(Process, AKilledProcessLeavesNoChildOfItsGroupBehind) {
    tst::TempDir dir;
    const std::string file = dir.file("child");
    pid_t child = 0;
    {
        tst::Process p({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", file});
        ASSERT_TRUE(within(20s, [&] { return !tst::read_file(file).empty(); }));
        child = std::atoi(tst::read_file(file).c_str());
        ASSERT_GT(child, 0);
    }
    EXPECT_TRUE(within(20s, [&] { return gone(child); }));
}
