/*
 * The log tests route output to /dev/null and judge the library by the strings its capture sink
 * receives. The fixture resets the environment and reloads the settings before each test, because
 * the library caches them for the whole process. The RateLimit tests need no fixture: they pass
 * explicit time points to note, so periods elapse without sleeping.
 */
#include <brevik.h>
#include <brevik_capture.h>
#include <brevik_ratelimit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cvn::log;

namespace {

struct Captured {
    std::mutex lock;
    std::vector<std::string> lines;
    std::string all() {
        std::lock_guard lk(lock);
        std::string s;
        for (auto& l : lines) s += l + "\n";
        return s;
    }
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CVN_LOG_FILE", "/dev/null", 1);
        ::unsetenv("CVN_LOG_MEM");
        ::unsetenv("CVN_LOG_LEVEL");
        // Must follow the environment changes, which have no effect on settings already loaded. It
        // also discards what an earlier test had set.
        reload_settings();
        // Runs on the logging thread under the library's lock and then takes cap.lock. A test that
        // logged while holding cap.lock would take the two in the opposite order and could
        // deadlock.
        set_capture_sink([this](const std::string& l) {
            std::lock_guard lk(cap.lock);
            cap.lines.push_back(l);
        });
    }
    // The sink captures this, so it has to be removed before the fixture is destroyed.
    void TearDown() override { set_capture_sink(nullptr); }
    Captured cap;
};

TEST_F(LogTest, FormatsLikePrintf) {
    ilog_info("socket %i opened on %s, flags %08X", 7, "10.0.0.1", 0xBEEFu);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "socket 7 opened on 10.0.0.1, flags 0000BEEF");
    // Long lines are not cut.
    std::string big(5000, 'x');
    // 5000 characters exceed the formatter's 512-byte stack buffer, which forces its second,
    // heap-allocated pass.
    ilog_error("%s", big.c_str());
    EXPECT_EQ(cap.lines.back(), big);
}

TEST_F(LogTest, Win32ErrorReturnsZeroOnlyForZero) {
    EXPECT_EQ(ilog_win32apierror(0, 1), 0u);
    EXPECT_NE(ilog_win32apierror(10060, 1), 0u);
}

// Beside the Windows code, what the system calls the error.
TEST_F(LogTest, Win32ErrorLinesCarryTheSystemsText) {
    ilog_win32apierror(10061, 1);
    // Code 0 must add no line, so the count below stays at one.
    ilog_win32apierror(0, 1);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "system error 10061 (Connection refused)");
}

TEST_F(LogTest, MemoryDumpsAreOffByDefault) {
    const char block[] = "RTSP/1.0 200 OK\r\n";
    // The length leaves out the literal's terminating zero byte.
    ilog_infomem(block, sizeof block - 1, 10);
    EXPECT_TRUE(cap.lines.empty());
}

TEST_F(LogTest, MemoryDumpMasksAuthorizationAndIgnoresBadLengths) {
    ::setenv("CVN_LOG_MEM", "1", 1);
    reload_settings();
    const std::string req =
        "DESCRIBE rtsp://cam/x RTSP/1.0\r\nCSeq: 2\r\n"
        "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
        "  proxy-authorization: Digest username=\"u\", response=\"abc\"\r\n\r\n";
    // The only one of the four calls that may log. Its request spans several text lines but
    // arrives at the sink as one entry.
    ilog_infomem(req.data(), static_cast<int>(req.size()), 10);
    ilog_infomem(nullptr, 10, 10);
    ilog_infomem(req.data(), 0, 10);
    ilog_infomem(req.data(), -5, 10);
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string& dump = cap.lines[0];
    EXPECT_NE(dump.find("CSeq: 2"), std::string::npos);
    EXPECT_EQ(dump.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    // This header is indented and in lower case, so masking has to skip leading blanks and ignore
    // case.
    EXPECT_EQ(dump.find("response=\"abc\""), std::string::npos);
    EXPECT_NE(dump.find("Authorization: ********"), std::string::npos);
}

TEST_F(LogTest, LevelOffSilencesEverything) {
    ::setenv("CVN_LOG_LEVEL", "off", 1);
    reload_settings();
    ilog_info("x");
    // Even errors are dropped: off is 0, below the level 1 that ilog_error requires.
    ilog_error("y");
    EXPECT_TRUE(cap.lines.empty());
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) ilog_info("thread %d line %d end", t, i);
        });
    // All writers must finish first, because the checks below read cap.lines without its lock.
    for (auto& th : threads) th.join();
    ASSERT_EQ(cap.lines.size(), 1600u);
    for (const auto& l : cap.lines) {
        int t = -1, i = -1;
        char end[8] = {};
        // A result of 3 needs both numbers and the closing word, so a torn or mixed line fails.
        // %3s stores at most four bytes in end, terminator included.
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << l;
        EXPECT_STREQ(end, "end");
    }
}

TEST(RateLimit, OneLineASecondPerReasonCountingTheOccurrencesLeftOut) {
    using namespace std::chrono_literals;
    // The epoch equals a fresh limiter's m_start, so the first write at 0 ms depends on no period
    // being open yet, not on elapsed time.
    const RateLimit::Clock::time_point t0{};
    const struct {
        std::chrono::milliseconds at;
        bool write;
        unsigned count;
    } steps[] = {
        {0ms, true, 1},       // the first is written at once
        {10ms, false, 0},     // within the second: counted only
        {500ms, false, 0},
        {999ms, false, 0},
        {1000ms, true, 4},    // a second after the last line: it and the three left out
        {1500ms, false, 0},
        {5000ms, true, 2},    // a long pause: the next is written at once
        {5001ms, false, 0},
    };
    RateLimit limit;
    RateLimit other;  // another reason keeps its own second
    for (const auto& step : steps) {
        const RateLimit::Due due = limit.note(t0 + step.at);
        EXPECT_EQ(due.write, step.write) << step.at.count();
        EXPECT_EQ(due.count, step.count) << step.at.count();
    }
    // Only the 5001 ms occurrence is left, as the line at 5000 ms cleared the earlier count.
    EXPECT_EQ(limit.pending(), 1u);
    EXPECT_TRUE(other.note(t0 + 5001ms)) << "a reason of its own is not held by another's line";
    limit.reset();
    // 5002 ms lies within the period opened at 5000 ms, so without the reset this would return a
    // count of 0 and no line.
    EXPECT_EQ(limit.note(t0 + 5002ms).count, 1u) << "reset forgets the pending ones";
}

TEST(RateLimit, SeveralLinesAPeriodReportWhatWasLeftOutBeforeTheNext) {
    using namespace std::chrono_literals;
    const RateLimit::Clock::time_point t0{};
    RateLimit limit(3);
    int written = 0;
    // The calls at 0, 1 and 2 ms use up the three lines; the seven from 3 to 9 ms are only
    // counted.
    for (int i = 0; i < 10; ++i) written += limit.note(t0 + std::chrono::milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(written, 3);
    // Exactly one second after the period opened, a new one begins. The count is 8, the seven held
    // back plus this one, so suppressed() gives 7.
    const RateLimit::Due next = limit.note(t0 + 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.suppressed(), 7u);
}

}  // namespace
