// Where a message head ends: one scan for the HTTP and RTSP replies and the
// multipart part headers.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <headerend.h>

namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(HeaderEnd, AHeadEndsAtItsFirstEmptyLineWhateverItsLineEnds) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nbody", 28},
        {"HTTP/1.0 200 OK\nA: b\n\nbody", 22},
        // A CR LF line, then an empty line ended by a bare LF... and the reverse.
        {"RTSP/1.0 200 OK\r\nCSeq: 2\n\r\nbody", 27},
        {"RTSP/1.0 200 OK\nCSeq: 2\r\n\nbody", 26},
        {"\n\n", 2},
        {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r", npos},
        {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n", npos},
        {"no line end", npos},
        {"", npos},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cvn::find_header_end(text), want) << text;
}

TEST(HeaderEnd, AScanResumesWhereTheUndecidedBytesBegin) {
    const std::string full = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    std::size_t resume = 0;
    // Cut inside the empty line: the last LF is not decided yet.
    EXPECT_EQ(cvn::find_header_end(std::string_view(full).substr(0, full.size() - 1), 0, &resume), npos);
    EXPECT_EQ(resume, full.size() - 3);
    EXPECT_EQ(cvn::find_header_end(full, resume), full.size());
    EXPECT_EQ(cvn::find_header_end(std::string_view("abc"), 0, &resume), npos);
    EXPECT_EQ(resume, 3u);
}

}  // namespace
