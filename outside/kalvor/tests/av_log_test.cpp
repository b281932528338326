// libavcodec's own messages: never on standard error, always through the
// log library, and no more than the rate limit allows however broken the
// stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brevik_capture.h>
#include <kalvor.h>

#include "av_log_route.h"
#include "clips.h"
#include "testsupport.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace cvn::kalvor;
using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;
using Clock = LineRateLimiter::Clock;

// Lets unique_ptr release a decoder through DeleteDecoder, also when a failed ASSERT leaves the
// test early.
struct DecoderDeleter {
    void operator()(CVN_Kalvor* d) const { DeleteDecoder(d); }
};
using Decoder = std::unique_ptr<CVN_Kalvor, DecoderDeleter>;

// Standard error of the process goes to a file for the lifetime of the
// object; the log library writes to a file of its own meanwhile, so that
// only what bypasses it can reach the captured standard error.
class StderrCapture {
public:
    explicit StderrCapture(const cvn::testing::TempDir& dir) : path_(dir.file("stderr.txt")) {
        // Text still buffered belongs to the real standard error, so it is flushed before
        // descriptor 2 changes hands.
        std::fflush(stderr);
        saved_ = ::dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), 2);
        // Closes only the descriptor fopen made; descriptor 2 is a duplicate and keeps the file
        // open.
        std::fclose(f);
        ::setenv("CVN_LOG_FILE", dir.file("log.txt").c_str(), 1);
        cvn::log::reload_settings();
    }
    ~StderrCapture() { restore(); }
    // Puts descriptor 2 back and returns what the file caught. Setting saved_ to -1 makes a second
    // call, such as the destructor's, skip the switch and merely read the file again. The TempDir
    // must outlive this object, so the tests declare it first.
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            ::unsetenv("CVN_LOG_FILE");
            cvn::log::reload_settings();
        }
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Collects the log library's lines through a capture sink that holds this object's address, so the
// destructor unhooks the sink before the vector goes. The mutex is needed because lines may arrive
// from several threads while a test counts.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    LogLines() {
        cvn::log::set_capture_sink([this](const std::string& l) {
            std::lock_guard lk(lock);
            lines.push_back(l);
        });
    }
    ~LogLines() { cvn::log::set_capture_sink(nullptr); }
    std::size_t count(const std::string& part) {
        std::lock_guard lk(lock);
        std::size_t n = 0;
        // Adds one for each line that contains the text, however often it occurs in that line.
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

const struct FloodRow {
    ClipCodec codec;
    int format;
    // The rows give the length explicitly because most prefixes begin with zero bytes, at which a
    // string built from the bare literal would end.
    std::string prefix;  // what makes a random payload look like a picture
} kFloodRows[] = {
    {ClipCodec::H264, KLR_FORMAT_H264, std::string("\0\0\0\1\x65", 5)},
    {ClipCodec::H264, KLR_FORMAT_H264, std::string("\0\0\0\1\x41", 5)},
    {ClipCodec::H265, KLR_FORMAT_H265, std::string("\0\0\0\1\x26\x01", 6)},
    {ClipCodec::MPEG4, KLR_FORMAT_MPEG4, std::string("\0\0\1\xb6", 4)},
    {ClipCodec::MPEG2, KLR_FORMAT_MPEG2, std::string("\0\0\1\0", 4)},
    {ClipCodec::MJPEG, KLR_FORMAT_JPEG, std::string("\xff\xd8\xff\xdb", 4)},
};

TEST(KalvorAvLog, RandomPayloadsReachTheLogRateLimitedAndNeverStandardError) {
    cvn::testing::ClipCache clips;
    std::vector<ClipRecipe> recipes;
    for (const auto& r : kFloodRows) {
        ClipRecipe recipe;
        recipe.codec = r.codec;
        recipe.width = 176;
        recipe.height = 144;
        recipe.frames = 4;
        recipes.push_back(recipe);
    }
    // Clips are made by an ffmpeg child first: its own output is not ours.
    clips.prepare(recipes);
    for (const auto& r : recipes) clips.get(r);

    cvn::testing::TempDir dir;
    LogLines log;
    StderrCapture err(dir);
    // A fixed seed gives the same payloads on every run, so a failure can be repeated.
    std::mt19937 random(20261216);
    const auto start = Clock::now();
    int decoded = 0;
    // The recipes were filled in row order, so index i pairs a row with the clip whose
    // configuration opens its decoder.
    for (std::size_t i = 0; i < std::size(kFloodRows); ++i) {
        const auto& row = kFloodRows[i];
        const auto& clip = clips.get(recipes[i]);
        Decoder d(CreateKalvor(row.format));
        ASSERT_TRUE(d) << row.format;
        ASSERT_EQ(d->Initialize(reinterpret_cast<const unsigned char*>(clip.config.data()),
                                static_cast<int>(clip.config.size()), KLR_COLOR_YV12, 0, 0),
                  KLR_SUCCESS)
            << row.format;
        // A tightly packed 176 x 144 YV12 picture takes 38,016 bytes; this holds 50,688.
        std::vector<unsigned char> picture(176 * 144 * 2);
        for (int n = 0; n < 300; ++n) {
            std::string payload = row.prefix;
            // Between 16 and 2015 random bytes follow the prefix.
            const std::size_t size = 16 + random() % 2000;
            for (std::size_t k = 0; k < size; ++k) payload.push_back(static_cast<char>(random()));
            d->SetOutputBuffer(picture.data(), static_cast<int>(picture.size()));
            d->SetPitch(0);
            // Whether a random payload decodes is not checked; the tally only goes into the
            // failure message below.
            decoded += d->Decode(reinterpret_cast<const unsigned char*>(payload.data()),
                                 static_cast<int>(payload.size())) == KLR_SUCCESS;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Standard error is restored before the expectations run, and the text is read while the
    // directory still exists.
    const std::string leaked = err.restore();

    EXPECT_TRUE(leaked.empty()) << "standard error got " << std::count(leaked.begin(), leaked.end(), '\n')
                                << " lines, the first: " << leaked.substr(0, leaked.find('\n'));
    // The limiter's own "suppressed" reports also contain "libavcodec:", so they are taken off;
    // only forwarded messages count against the limit.
    const std::size_t av_lines = log.count("libavcodec:") - log.count("libavcodec: suppressed");
    EXPECT_GT(av_lines, 0u) << "libavcodec's complaints about random pictures reach the log";
    // A run can begin and end inside a one-second window: 2.4 s can touch four windows, which is
    // the truncated 2 plus 2.
    const std::size_t windows = static_cast<std::size_t>(seconds) + 2;
    EXPECT_LE(av_lines, windows * kAvLogLinesPerSecond) << seconds << " s, " << decoded << " pictures";
}

TEST(KalvorAvLog, LimiterPassesNLinesASecondThenReportsTheDroppedOnes) {
    // The limiter takes the time as an argument, so the steps cover five seconds without sleeping.
    // They share its state and must stay in order.
    LineRateLimiter limiter(3);
    const Clock::time_point t0 = Clock::now();
    using std::chrono::milliseconds;
    // With three lines a second, 0, 10 and 20 ms pass while 30 and 990 ms are dropped. The line at
    // 1000 ms opens a new window and reports those 2; the next reports 0, since a count is handed
    // over once. The drop at 1003 ms is reported only at 5000 ms, when a line passes again.
    const struct {
        int at_ms;
        bool pass;
        std::uint64_t suppressed;
    } steps[] = {
        {0, true, 0},    {10, true, 0},  {20, true, 0},  {30, false, 0}, {990, false, 0},
        {1000, true, 2}, {1001, true, 0}, {1002, true, 0}, {1003, false, 0},
        {5000, true, 1}, {5001, true, 0},
    };
    for (const auto& s : steps) {
        const auto v = limiter.admit(t0 + milliseconds(s.at_ms));
        EXPECT_EQ(v.pass, s.pass) << "at " << s.at_ms << " ms";
        EXPECT_EQ(v.suppressed, s.suppressed) << "at " << s.at_ms << " ms";
    }
}

TEST(KalvorAvLog, RouteIsInstalledOnceWhenDecodersAreMadeOnManyThreads) {
    // A window of the limiter of its own: earlier floods may have used up
    // the current one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    cvn::testing::TempDir dir;
    LogLines log;
    StderrCapture err(dir);
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&made] {
            for (int i = 0; i < 20; ++i) {
                // A decoder is made before the thread's first message because libavutil's default
                // callback prints to standard error, which has to stay empty here.
                Decoder d(CreateKalvor(KLR_FORMAT_H264));
                made += d != nullptr;
                // Without a newline this is only half a line, and other threads can log before the
                // second call completes it.
                av_log(nullptr, AV_LOG_ERROR, "a line from thread ");
                av_log(nullptr, AV_LOG_ERROR, "in two pieces\n");
                av_log(nullptr, AV_LOG_DEBUG, "debug output stays out\n");
            }
        });
    for (auto& t : threads) t.join();
    // Eight threads make 20 decoders each.
    EXPECT_EQ(made.load(), 160);
    const std::string leaked = err.restore();
    EXPECT_TRUE(leaked.empty()) << leaked.substr(0, 200);
    // Each thread gathers its own pieces: only whole lines reach the log.
    EXPECT_EQ(log.count("libavcodec: a line from thread in two pieces"),
              log.count("libavcodec:") - log.count("libavcodec: suppressed"));
    // The equality above would also hold with no lines at all, so this asks for at least one. The
    // exact number is left open because the rate limit may drop many of the 160.
    EXPECT_GE(log.count("a line from thread in two pieces"), 1u);
    EXPECT_EQ(log.count("debug output"), 0u);
}

TEST(KalvorAvLog, StreamBytesInAMessageReachTheLogAsPrintableText) {
    // Waits out the one-second window, since the single line expected below would be missing if
    // earlier tests had used up the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    cvn::testing::TempDir dir;
    LogLines log;
    StderrCapture err(dir);
    Decoder d(CreateKalvor(KLR_FORMAT_H264));
    av_log(nullptr, AV_LOG_WARNING, "tag '%s' unknown\n", "a\x1b[2Jb\x7f");
    EXPECT_EQ(err.restore(), "");
    // The escape byte 1b and the delete byte 7f each become a question mark, while the printable
    // "[2J" between them stays.
    EXPECT_EQ(log.count("libavcodec: tag 'a?[2Jb?' unknown"), 1u);
}

}  // namespace
