// 500 connect/disconnect cycles against the test camera leave no socket,
// thread or memory behind.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <testsupport.h>

#include "peers.h"

using namespace cvn::tarnel;
using namespace cvn::tarnel::testpeers;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by these macros, Clang through __has_feature. That query sits in a
// nested #if because a preprocessor without it could not parse the expression.
#define CVN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CVN_SANITIZED 1
#endif
#endif

namespace {

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir itself holds.
// These extras are the same in each reading, so only differences between two calls mean anything.
// A directory that can't be opened counts as 0.
int entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops at the unit.
// Without such a line the result is 0.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST(RtspCycles, FiveHundredConnectDisconnectCyclesLeakNothing) {
    RtspServer server({"--mounts", "h264"});
    const std::pair<int, int> pairs[] = {{TB_AXIS, TT_UDP_UNICAST}, {TB_AXIS, TT_RTSP_TCP}, {TB_AXIS, TT_HTTP}, {TB_3S, TT_HTTP}};
    // A failed ASSERT leaves only this lambda, so the long loop has to ask HasFatalFailure itself.
    // Each Session ends with the scope, which closes the cycle.
    auto cycle = [&](int i) {
        Session s(pairs[i % 4].first, pairs[i % 4].second);
        ASSERT_EQ(s->Connect(server.url("h264").c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 5000), 1) << i;
        s->Start();
        // Because 25 leaves remainder 1 when divided by 4, the cycles 0, 25, 50 and 75 reach all
        // four pairs in turn, so real video is awaited on each transport.
        if (i % 25 == 0) {
            ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() > 0; })) << i;
        }
    };
    // These 20 cycles count at the server too: 20 + 500 gives the 520 TEARDOWN requests expected
    // at the end.
    for (int i = 0; i < 20; ++i) cycle(i);  // warm-up: allocator pools, lazily loaded pieces
    int fds = entries("/proc/self/fd");
    const std::set<int> threads = cvn::testing::thread_ids();
    long rss = rss_kib();
    for (int i = 0; i < 500; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(cvn::testing::threads_since(threads).size(), 0u) << "threads left running";
    long grown = rss_kib() - rss;
    std::printf("500 cycles: RSS grew by %ld KiB\n", grown);
#ifndef CVN_SANITIZED
    // Sanitizers hold freed memory back; there the leak checker speaks instead.
    EXPECT_LT(grown, 8 * 1024);
#endif
    // The server saw every session end.
    EXPECT_TRUE(eventually([&] { return count(server.log(), "REQ TEARDOWN") >= 520; }, 10s))
        << count(server.log(), "REQ TEARDOWN");
}
