// The multipart and JPEG cutter: frames between SOI and EOI or between
// multipart boundaries, whatever the block borders, and its limits.
#include "MJPGSnedra.h"
#include "cutter_feed.h"

#include <gtest/gtest.h>

#include <multipart.h>

namespace cvn::snedra {
namespace {

using namespace cvn::tarnel;
using namespace cvn::parsertest;

// Returns n + 5 bytes: jpeg(1, 'b') is FF D8 00 00 FF D9. With a letter as fill the body never
// forms a marker, so the first and last two bytes are the only SOI and EOI. The explicit lengths
// keep the NUL in the trailer.
std::string jpeg(int n, char fill) {
    // SOI, a body that holds NULs and lone FF bytes, EOI.
    std::string s("\xFF\xD8", 2);
    // The test for 7 comes first, so i = 0 and 77 give NUL while 11 gives FF. An FF is followed by
    // a fill byte or, as at 55 and 56, by a NUL, so a cutter that stopped at a bare FF would cut
    // too early.
    for (int i = 0; i < n; ++i) s += (i % 7 == 0) ? '\0' : (i % 11 == 0 ? '\xFF' : fill);
    s += std::string("\x00\xFF\xD9", 3);
    return s;
}

// The caller passes the boundary with its leading dashes. Content-Length counts the body alone,
// and eol changes the header lines only: the line end after the body stays CRLF.
std::string part(const std::string& boundary, const std::string& body, const char* eol = "\r\n") {
    return boundary + eol + "Content-Type: image/jpeg" + eol + "Content-Length: " + std::to_string(body.size()) +
           eol + eol + body + "\r\n";
}

struct Stream {
    FakeStreamer streamer{TSK_BITSTREAM, TC_JPEG, 0, 0};
    CVN_Snedra* parser = nullptr;
    std::unique_ptr<Sink> sink;
    // The frame rate has to be in the properties before CreateSnedra is handed the streamer, and
    // the sink needs the finished parser.
    explicit Stream(int framerate = 0) {
        streamer.props().framerate = framerate;
        parser = CreateSnedra(&streamer, 0);
        sink = std::make_unique<Sink>(parser);
    }
    // The destructor body runs before the members go, so the parser is stopped and deleted while
    // the sink and the streamer it works with still exist.
    ~Stream() {
        parser->Stop();
        DeleteSnedra(parser);
    }
    // Null if CreateSnedra chose another class; the tests dereference it directly and so rely on
    // getting a MJPGSnedra.
    MJPGSnedra* cutter() { return dynamic_cast<MJPGSnedra*>(parser); }
};

struct SplitCase {
    const char* name;
    std::vector<std::size_t> sizes;  // empty: random sizes
};

class CutterSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CutterSplits, JpegPicturesAreCutWholeWhateverTheBlockBorders) {
    const std::vector<std::string> pics = {jpeg(3000, 'a'), jpeg(1, 'b'), jpeg(20000, 'c'), jpeg(700, 'd')};
    std::string bytes = "garbage before";
    // The "xx" after each picture and the text in front of the first belong to no frame; the
    // comparison of whole frames below fails if one byte of them is kept.
    for (auto& p : pics) bytes += p + "xx";
    Stream s;
    feed_blocks(s.streamer, bytes, nullptr, GetParam().sizes, 7);
    ASSERT_TRUE(s.sink->wait(pics.size()));
    auto got = s.sink->frames();
    ASSERT_EQ(got.size(), pics.size());
    for (std::size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(got[i].data, pics[i]) << i;
        EXPECT_EQ(got[i].sampletype, 1);
    }
}

TEST_P(CutterSplits, MultipartPartsAreTheBytesAfterTheHeaderUpToTheNextBoundary) {
    const std::vector<std::string> pics = {jpeg(5000, 'a'), jpeg(9, 'b'), jpeg(12000, 'c')};
    std::string bytes = "preamble\r\n";
    for (auto& p : pics) bytes += part("--cvnb", p);
    // The fourth boundary is what ends the third picture. Nothing ends "tail" itself, so the count
    // below is checked as at least three.
    bytes += part("--cvnb", "tail") ;
    Stream s;
    feed_blocks(s.streamer, bytes, "multipart/x-mixed-replace; boundary=\"cvnb\"", GetParam().sizes, 3);
    ASSERT_TRUE(s.sink->wait(pics.size()));
    auto got = s.sink->frames();
    ASSERT_GE(got.size(), pics.size());
    // The pictures compare equal without the CRLF that part() puts between the body and the next
    // boundary.
    for (std::size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(got[i].data, pics[i]) << i;
    EXPECT_EQ(s.cutter()->boundary(), "--cvnb");
}

// One-byte blocks split every marker, boundary and header line. The 1 MiB size takes each stream
// in one block, as the JPEG one has 14 + 23721 + 8 = 23743 bytes.
INSTANTIATE_TEST_SUITE_P(Blocks, CutterSplits,
                         ::testing::Values(SplitCase{"one_byte", {1}}, SplitCase{"two_bytes", {2}},
                                           SplitCase{"odd", {3, 1021, 5, 7}}, SplitCase{"whole", {1u << 20}},
                                           SplitCase{"random", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected value is the delimiter as it stands in the stream: "--" is put in front unless the
// value already starts with it. An unquoted value ends at the semicolon, a quoted one keeps it,
// and a missing or empty parameter gives an empty string.
TEST(Cutter, BoundaryTextsAsCamerasWriteThem) {
    struct Case {
        const char* type;
        const char* boundary;
    } cases[] = {
        {"multipart/x-mixed-replace;boundary=myboundary", "--myboundary"},
        {"multipart/x-mixed-replace; boundary=\"quoted\"", "--quoted"},
        {"multipart/x-mixed-replace;boundary=--already", "--already"},
        {"multipart/x-mixed-replace;boundary=abc; charset=x", "--abc"},
        // The parameter is found by its name, wherever it stands (RFC 2045 5.1).
        {"multipart/x-mixed-replace; charset=binary; boundary=after", "--after"},
        {"multipart/x-mixed-replace;name=\"x=y; boundary=no\";boundary=real", "--real"},
        {"multipart/x-mixed-replace; xboundary=wrong; Boundary=right", "--right"},
        {"multipart/x-mixed-replace; BOUNDARY=\"with;semi\"", "--with;semi"},
        {"multipart/x-mixed-replace; boundary = spaced", "--spaced"},
        {"multipart/x-mixed-replace; boundary=\"esc\\\"aped\"", "--esc\"aped"},
        {"multipart/x-mixed-replace; charset=x", ""},
        {"multipart/x-mixed-replace; boundary=", ""},
        {"image/jpeg", ""},
        {"multipart/x-mixed-replace", ""},
    };
    for (auto& c : cases) EXPECT_EQ(cvn::multipart::boundary(c.type), c.boundary) << c.type;
}

// The picture has 2005 bytes, so 100 would cut it short and 5000 would run into the parts behind
// it. The largest value does not fit in 32 bits and is never reached by the bytes fed, so the
// cutter cannot simply wait for it.
TEST(Cutter, AWrongContentLengthStillEndsThePartAtTheBoundary) {
    const std::string pic = jpeg(2000, 'l');
    struct Case {
        const char* name;
        std::size_t announced;
    } cases[] = {{"short", 100}, {"long", 5000}, {"beyond_any_frame", 99999999999}, {"right", pic.size()}};
    for (auto& c : cases) {
        Stream s;
        std::string bytes;
        for (int i = 0; i < 3; ++i)
            bytes += "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(c.announced) +
                     "\r\n\r\n" + pic + "\r\n";
        // A length announced too long holds the part back until that many
        // bytes have come (the stream goes on): pad with more parts.
        for (int i = 0; i < 4; ++i) bytes += "--b\r\nContent-Type: image/jpeg\r\n\r\n" + pic + "\r\n";
        // Ends the last padding part. Each padding part takes 5 + 28 + 2005 + 2 = 2040 bytes, so
        // four of them are more than the 2993 bytes the third part still lacks when 5000 are
        // announced.
        bytes += "--b\r\n";
        feed_blocks(s.streamer, bytes, "multipart/x-mixed-replace;boundary=b", {}, 9, 700);
        ASSERT_TRUE(s.sink->wait(3)) << c.name;
        for (auto& f : s.sink->frames()) EXPECT_EQ(f.data, pic) << c.name;
    }
}

TEST(Cutter, ABoundaryNamedAfterAnotherParameterStillCutsThePictures) {
    Stream s;
    const std::string pic = jpeg(300, 'r');
    std::string bytes = part("--xyz", pic) + part("--xyz", pic) + part("--xyz", "tail");
    feed_blocks(s.streamer, bytes, "multipart/x-mixed-replace; charset=binary; boundary=xyz", {17});
    ASSERT_TRUE(s.sink->wait(2));
    // Checks every frame, so "tail", which no boundary follows, must not be among them.
    for (auto& f : s.sink->frames()) EXPECT_EQ(f.data, pic);
    EXPECT_EQ(s.cutter()->boundary(), "--xyz");
}

// A cutter whose marker search a derived class replaces: here one that
// counts its calls and finds the JPEG end marker only at its second
// occurrence, so two pictures are cut as one.
class SecondEndCutter : public MJPGSnedra {
public:
    // Forwards to the base search and interferes once, at the first end marker found: the search
    // is repeated from two bytes behind it. If the same block held no second marker, this would
    // return null with the flag already set, which is why the test passes all its bytes in one
    // call.
    const char* FindPattern(const char* haystack, int length, const char* pattern, int patternLength,
                            int from) override {
        ++calls;
        const char* at = MJPGSnedra::FindPattern(haystack, length, pattern, patternLength, from);
        // The cast is needed where char is signed: there a plain 0xD9 byte compares as -39 and
        // would never match.
        if (at && patternLength == 2 && static_cast<unsigned char>(pattern[1]) == 0xD9 && !skipped) {
            skipped = true;
            return MJPGSnedra::FindPattern(haystack, length, pattern, patternLength,
                                           static_cast<int>(at - haystack) + 2);
        }
        return at;
    }
    int calls = 0;
    bool skipped = false;
};

// The cutter is used without a streamer, so the test calls Initialize itself before it attaches
// the sink. The first frame must be a and b together, 105 + 205 = 310 bytes, which happens only if
// the cutter takes the end position from the override.
TEST(Cutter, EveryMarkerSearchGoesThroughTheOverridableFindPattern) {
    const std::string a = jpeg(100, 'a'), b = jpeg(200, 'b'), c = jpeg(50, 'c');
    std::string bytes = a + b + c + c;
    SecondEndCutter cutter;
    cutter.Initialize();
    Sink sink(&cutter);
    cutter.ReceiveSample(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(sink.wait(2));
    EXPECT_GE(cutter.calls, 3);
    EXPECT_EQ(sink.frames()[0].data, a + b);
    EXPECT_EQ(sink.frames()[1].data, c);
    cutter.Stop();
}

TEST(Cutter, PartHeadersEndingInBareLineFeedsAreSkipped) {
    Stream s;
    const std::string pic = jpeg(100, 'z');
    std::string bytes = part("--b", pic, "\n") + part("--b", pic, "\n");
    feed_blocks(s.streamer, bytes, "multipart/x-mixed-replace;boundary=b", {1});
    // Waits for the first picture only, since no boundary follows the second part.
    ASSERT_TRUE(s.sink->wait(1));
    EXPECT_EQ(s.sink->frames()[0].data, pic);
}

TEST(Cutter, AStartMarkerSplitAcrossTwoBlocksIsFound) {
    // FF | D8 at the block border while no frame is in progress.
    Stream s;
    const std::string pic = jpeg(50, 'q');
    // The first block is "xxxx" and FF, the second begins with D8. Had the cutter dropped the
    // whole first block as garbage, the start marker would be lost.
    std::string first = "xxxx" + pic.substr(0, 1);
    std::string second = pic.substr(1);
    s.streamer.raw(nullptr, first.data(), static_cast<int>(first.size()));
    s.streamer.raw(nullptr, second.data(), static_cast<int>(second.size()));
    ASSERT_TRUE(s.sink->wait(1));
    EXPECT_EQ(s.sink->frames()[0].data, pic);
}

TEST(Cutter, FrameRateTenStampsEveryHundredMilliseconds) {
    Stream s(10);
    // Frame-stepped cutters keep two frames in their buffer, which starts
    // delivering again only once two are held: the last frame fed may wait
    // for a next one, so a fifth follows the four whose stamps count.
    std::string bytes;
    for (int i = 0; i < 5; ++i) bytes += jpeg(10, 'a');
    feed_blocks(s.streamer, bytes, nullptr, {64});
    ASSERT_TRUE(s.sink->wait(4));
    auto got = s.sink->frames();
    // Ten frames a second are 1000 / 10 = 100 ms apart, so the stamps are 0, 100, 200 and 300.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].timestamp, 100 * i);
}

TEST(Cutter, FrameRateZeroStampsZero) {
    Stream s(0);
    std::string bytes = jpeg(10, 'a') + jpeg(10, 'b');
    feed_blocks(s.streamer, bytes, nullptr, {5});
    ASSERT_TRUE(s.sink->wait(2));
    for (auto& f : s.sink->frames()) EXPECT_EQ(f.timestamp, 0);
}

TEST(Cutter, AFrameWithoutEndIsDroppedAtTheLimitAndTheNextOneStillArrives) {
    // A camera (or a wrong host) that never sends FF D9 must not exhaust
    // memory.
    Stream s;
    std::string endless("\xFF\xD8", 2);
    std::string block(1 << 16, 'x');
    s.streamer.raw(nullptr, endless.data(), 2);
    // Goes 2 MiB, or 32 blocks, past the limit. The filler holds no FF, so neither an end nor a
    // new start marker appears until the good picture.
    for (std::size_t sent = 0; sent < kMaxFrameBytes + (2u << 20); sent += block.size())
        s.streamer.raw(nullptr, block.data(), static_cast<int>(block.size()));
    // Read without waiting, so the drop has to be counted by the time raw() returns.
    EXPECT_GE(s.cutter()->drops().oversized, 1u);
    const std::string pic = jpeg(100, 'k');
    s.streamer.raw(nullptr, const_cast<char*>(pic.data()), static_cast<int>(pic.size()));
    ASSERT_TRUE(s.sink->wait(1));
    EXPECT_EQ(s.sink->frames().back().data, pic);
}

TEST(Cutter, AnEndlessPartHeaderIsDroppedAndTheStreamRecovers) {
    Stream s;
    // No line end follows the 'h' run, so the next "--b" comes directly after it and has to be
    // found in the middle of a line.
    std::string bytes = "--b\r\nX-Long: " + std::string(MJPGSnedra::kMaxHeaderBytes * 2, 'h');
    const std::string pic = jpeg(40, 'p');
    bytes += part("--b", pic) + part("--b", pic);
    feed_blocks(s.streamer, bytes, "multipart/x-mixed-replace;boundary=b", {1000});
    ASSERT_TRUE(s.sink->wait(1));
    EXPECT_EQ(s.sink->frames()[0].data, pic);
    EXPECT_GE(s.cutter()->drops().headers, 1u);
}

TEST(Cutter, BytesWithoutAnyMarkerAreNotKept) {
    Stream s;
    std::string block(1 << 16, 'n');
    // 400 blocks of 64 KiB are 25 MiB without a marker; the picture behind them must come out with
    // none of that filler in front.
    for (int i = 0; i < 400; ++i) s.streamer.raw(nullptr, block.data(), static_cast<int>(block.size()));
    const std::string pic = jpeg(10, 'x');
    s.streamer.raw(nullptr, const_cast<char*>(pic.data()), static_cast<int>(pic.size()));
    ASSERT_TRUE(s.sink->wait(1));
    EXPECT_EQ(s.sink->frames()[0].data, pic);
}

// A zero return means nothing was taken. The second call has a positive length but no data, so the
// length alone must not decide.
TEST(Cutter, NegativeOrEmptyLengthsAreRefused) {
    Stream s;
    char b[4] = {};
    EXPECT_EQ(s.parser->ReceiveSample(nullptr, b, -5), 0);
    EXPECT_EQ(s.parser->ReceiveSample(nullptr, nullptr, 10), 0);
    EXPECT_EQ(s.sink->count(), 0u);
}

}  // namespace
}  // namespace cvn::snedra
