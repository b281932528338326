// Depacketiser cases the captures do not show: the RTP header and block
// contract with the streamers, sequence and time-stamp handling, key-unit
// waits, caps, and each payload format's header checks.
#include "RTPMJPEGSnedra.h"
#include "capture_run.h"

#include <brevik_capture.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace cvn::parsertest {
namespace {

using namespace cvn::tarnel;
using namespace std::chrono_literals;

// Takes ints so that values above 127, such as 0xFF, can stand in a braced list without a cast;
// each is narrowed to one char, so only the low eight bits count.
Bytes bytes(std::initializer_list<int> b) {
    Bytes out;
    for (int v : b) out.push_back(char(v));
    return out;
}

// The defaults give the plain 12-byte header. An extension of zero words is a case of its own: the
// extension bit is set and the four-byte extension header is there, with nothing behind it.
struct RtpOptions {
    int csrc = 0;
    int extensionWords = -1;  // -1: no extension
    int padding = 0;
};

// Builds the packet in wire order: fixed header, CSRC list, extension, payload, padding. Nothing
// is masked or checked, so csrc must stay within 0 to 15 and pt within 0 to 127, or they spill
// into the neighbouring header bits.
Bytes rtp(int pt, std::uint16_t seq, std::uint32_t ts, bool marker, const Bytes& payload, RtpOptions o = {}) {
    Bytes p(12, '\0');
    // 0x80 is RTP version 2, 0x10 the extension bit, 0x20 the padding bit, and the low four bits
    // count the CSRCs. The options {3, 1, 4} give 0xB3.
    p[0] = char(0x80 | (o.extensionWords >= 0 ? 0x10 : 0) | (o.padding ? 0x20 : 0) | o.csrc);
    p[1] = char((marker ? 0x80 : 0) | pt);
    set_rtp_seq(p, seq);
    set_rtp_ts(p, ts);
    // One fixed SSRC, so all packets of a test look like they come from the same source, whatever
    // their payload type.
    p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
    for (int i = 0; i < o.csrc; ++i) p += bytes({0xCC, 0xCC, 0xCC, i});
    if (o.extensionWords >= 0) {
        p += bytes({0xBE, 0xDE, 0, o.extensionWords});
        // The length field counts 32-bit words without the extension's own four bytes: three words
        // make 16 bytes in all to skip.
        p += Bytes(4 * std::size_t(o.extensionWords), char(0xEE));
    }
    p += payload;
    // The last byte holds the padding length and counts itself, so a padding of 5 is four zeros
    // and then a 5.
    if (o.padding) p += Bytes(std::size_t(o.padding - 1), '\0') + char(o.padding);
    return p;
}

// One parser made by the factory for a fake streamer, fed from the test.
class ParserRun {
public:
    // The defaults are a dynamic payload type and the 90 kHz video clock, so 3000 ticks are about
    // 33 ms and 3600 are exactly 40 ms. Tests with a static payload type or another clock pass
    // their own.
    explicit ParserRun(int codec, int pt = 96, int clock = 90000, int buffering = 0)
        : streamer(TSK_RTP, codec, pt, clock) {
        parser = cvn::snedra::CreateSnedra(&streamer, buffering);
        // Set before the callback is registered: the callback asks this pointer for the sample
        // type, so it must not run while the pointer is still null.
        collector.parser = parser;
        parser->SetOnNewSampleCallBack(&Collector::callback, &collector);
    }
    // Stopping and deleting happen in the destructor's body, while the streamer and the collector
    // still exist. Members are destroyed only afterwards, so a callback that is still running
    // finds a live collector.
    ~ParserRun() {
        parser->Stop();
        cvn::snedra::DeleteSnedra(parser);
    }
    // The packet goes through the streamer, as in real use. A null block means there is no session
    // description block to hand over.
    void feed(const Bytes& packet, const Bytes* block = nullptr, Form form = Form::kRtsp) {
        streamer.feed(form, packet, block);
    }
    // The first n frames, waiting for them.
    std::vector<Delivered> frames(std::size_t n) {
        // Callbacks append to the vector from another thread, so the wait and the copy that is
        // returned both happen under the lock.
        std::unique_lock lock(collector.mutex);
        // A time-out is no error here: the caller gets whatever has arrived, which may be fewer
        // than n frames or more. That is why the tests check the size before they index.
        collector.cv.wait_for(lock, 5s, [&] { return collector.frames.size() >= n; });
        return collector.frames;
    }

    // Public so that a test can hand over raw bytes and lengths that feed() could not express.
    FakeStreamer streamer;
    cvn::snedra::CVN_Snedra* parser = nullptr;
    Collector collector;
};

// The four-byte start code that is expected in front of every NAL unit in a delivered H.264 or
// H.265 frame.
const Bytes kStart = bytes({0, 0, 0, 1});
// Slices without known parameter sets: first_mb_in_slice 0 starts a picture.
const Bytes kIdr = bytes({0x65, 0x88, 0x84, 0x21, 0xA0});
// Differs from kIdr in the last byte only, so a test can tell which of two key pictures was
// delivered.
const Bytes kIdr2 = bytes({0x65, 0x88, 0x84, 0x21, 0xA1});
// 0x41 is a reference slice of type 1. The top bit of the next byte is set, which codes
// first_mb_in_slice 0, so each kP opens a picture of its own.
const Bytes kP = bytes({0x41, 0x9A, 0x02, 0x04});
const Bytes kSps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xD9});
const Bytes kPps = bytes({0x68, 0xCE, 0x3C, 0x80});
// Differs from kPps in the last byte, to show that a second picture parameter set is not taken for
// a repeat of the first.
const Bytes kPps2 = bytes({0x68, 0xCE, 0x3C, 0x81});

// Sends the same IDR slice behind six different headers, in both hand-over forms. All frames must
// be equal, so a header part left in or a payload byte cut off shows up at that variant's index.
TEST(RtpHeader, CsrcExtensionAndPaddingAreStripped) {
    // The values are CSRC count, extension words and padding. The last variant is the extension
    // with zero words, where four bytes must still be skipped.
    const RtpOptions variants[] = {{}, {2, -1, 0}, {0, 3, 0}, {0, -1, 5}, {3, 1, 4}, {0, 0, 0}};
    for (Form form : {Form::kRtsp, Form::kBoschH264}) {
        ParserRun run(TC_H264);
        std::uint16_t seq = 100;
        for (const auto& o : variants) {
            // The time stamp grows with the sequence number, 100000 and then 101000, so each slice
            // is a picture of its own and the six do not merge into one frame.
            run.feed(rtp(96, seq, 1000u * seq, true, kIdr, o), nullptr, form);
            ++seq;
        }
        run.feed(rtp(96, seq, 1000u * seq, true, kP), nullptr, form);
        const auto frames = run.frames(std::size(variants));
        ASSERT_GE(frames.size(), std::size(variants));
        for (std::size_t i = 0; i < std::size(variants); ++i) EXPECT_EQ(frames[i].data, kStart + kIdr) << i;
    }
}

// Each broken packet carries kIdr or a piece of it, while the good stream starts with kIdr2. A
// broken packet that got through would therefore appear as the first frame with the wrong last
// byte.
TEST(RtpHeader, MalformedPacketsAreDropped) {
    ParserRun run(TC_H264);
    Bytes tiny = rtp(96, 1, 0, false, kIdr).substr(0, 8);
    // Under 12 bytes: the RTSP streamer passes it as all payload.
    run.streamer.raw(tiny.data(), tiny.data(), 8);
    // No aux pointer and a negative length: converted to an unsigned size, -3 would become a huge
    // count, so it has to be refused before anything is read.
    run.streamer.raw(nullptr, tiny.data(), -3);
    Bytes badPad = rtp(96, 2, 0, false, kIdr);
    badPad[0] = char(badPad[0] | 0x20);
    // The last payload byte now claims 200 bytes of padding, where only five bytes follow the
    // header.
    badPad.back() = char(200);  // more padding than payload
    run.feed(badPad);
    Bytes zeroPad = rtp(96, 3, 0, false, kIdr);
    zeroPad[0] = char(zeroPad[0] | 0x20);
    // A padding length of 0 cannot be right, because the count includes its own byte.
    zeroPad += '\0';
    run.feed(zeroPad);
    // Bosch form: the header claims 15 CSRCs, the packet has none.
    Bytes claims = rtp(96, 4, 0, false, kIdr);
    // Version 2 with a CSRC count of 15 needs a header of 12 + 60 = 72 bytes, and the packet has
    // 17.
    claims[0] = char(0x8F);
    run.feed(claims, nullptr, Form::kBoschH264);
    Bytes version1 = rtp(96, 5, 0, false, kIdr);
    // The top two bits are the version: 0x40 says 1, where RTP has 2.
    version1[0] = 0x40;
    run.feed(version1);
    // Then a good stream: it is the first thing delivered.
    run.feed(rtp(96, 6, 9000, false, kIdr2));
    // No marker bit is set, so a picture ends only when the next one starts. This slice completes
    // the key picture and stays open itself, which is why exactly one frame is expected.
    run.feed(rtp(96, 7, 18000, false, kP));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, kStart + kIdr2);
}

// The foreign packet is a key picture as well, so it would be delivered first if its payload type
// were ignored.
TEST(RtpHeader, PayloadTypesOtherThanTheStreamsAreDropped) {
    ParserRun run(TC_H264, 97);
    run.feed(rtp(96, 1, 0, false, kIdr));
    run.feed(rtp(97, 2, 3000, false, kIdr2));
    run.feed(rtp(97, 3, 6000, false, kP));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, kStart + kIdr2);
}

// Provokes four kinds of drop, two of them fifty times over, and expects one log line for each
// kind. This relies on both loops finishing within the one-second interval, since a later repeat
// may be logged again.
TEST(RtpHeader, DropsAreLoggedWithTheStreamSequenceAndReasonOnceASecond) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink is global and may be called from another thread, hence the lock. The filter keeps
    // log lines of other components out of the count.
    cvn::log::set_capture_sink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.find("Snedra") != std::string::npos) lines.push_back(line);
    });
    {
        // The parser lives in an inner scope, so it is stopped and deleted before the lines are
        // read.
        ParserRun run(TC_H264);
        run.feed(rtp(96, 7, 0, false, kIdr));
        for (int i = 0; i < 50; ++i) run.feed(rtp(96, 7, 0, false, kIdr));  // duplicates
        // Sequence numbers 100 to 149. The line must name packet 100, the first one dropped for
        // this reason.
        for (int i = 0; i < 50; ++i) run.feed(rtp(97, std::uint16_t(100 + i), 0, false, kP));
        // 0x7C is a fragmentation unit (type 28), and 0x05 has neither the start nor the end bit.
        // Number 8 follows 7 directly, so the reason logged is the missing start and not a loss.
        run.feed(rtp(96, 8, 0, false, bytes({0x7C, 0x05, 1, 2})));  // a fragment whose start never came
        Bytes padded = rtp(96, 9, 0, false, kP);
        padded[0] = char(std::uint8_t(padded[0]) | 0x20);
        padded.back() = char(100);  // padding longer than the packet
        run.feed(padded);
    }
    // Removed before the first assertion: the sink refers to the local mutex and vector, and a
    // failed ASSERT returns from the test at once.
    cvn::log::set_capture_sink(nullptr);
    struct Want {
        const char* reason;
        // The space at the end keeps "packet 7 " from matching packet 70 or 700.
        const char* sequence;
    } wants[] = {{"duplicate", "packet 7 "}, {"wrong payload type", "packet 100 "},
                 {"fragment without its start", "packet 8 "}, {"malformed header or bad padding", "packet 9 "}};
    ASSERT_EQ(lines.size(), std::size(wants)) << "one line per reason";
    for (const auto& w : wants) {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(w.reason) != std::string::npos; });
        ASSERT_NE(it, lines.end()) << w.reason;
        EXPECT_NE(it->find(w.sequence), std::string::npos) << *it;
        // The stream's own type is expected in every line, also in the one about packets that came
        // with type 97.
        EXPECT_NE(it->find("payload type 96"), std::string::npos) << *it;
    }
}

// The block is used only if its length word agrees with its size. If it does not, the stream must
// still start, just without the parameter sets in front.
TEST(H264, ParameterSetBlockOnlyWhenItIsOne) {
    const Bytes sets = kStart + kSps + kStart + kPps;
    // For H.264 the length word counts itself. The sets are 4 + 5 + 4 + 4 = 17 bytes, so the right
    // word is 21; with a start code at the end there are 21 bytes and the word is 25. Neither 600
    // nor 4 fits the 17 bytes.
    struct Case {
        const char* what;
        Bytes block;
        bool used;
    } cases[] = {
        {"block", with_length_word(sets, std::uint32_t(sets.size() + 4)), true},
        {"block ending in a start code", with_length_word(sets + kStart, std::uint32_t(sets.size() + 8)), true},
        {"word too large", with_length_word(sets, 600), false},
        {"word too small", with_length_word(sets, 4), false},
    };
    for (const auto& c : cases) {
        ParserRun run(TC_H264);
        run.feed(rtp(96, 1, 0, false, kIdr), &c.block);
        run.feed(rtp(96, 2, 3000, false, kP), &c.block);
        run.feed(rtp(96, 3, 6000, false, kP), &c.block);
        const auto frames = run.frames(2);
        ASSERT_EQ(frames.size(), 2u) << c.what;
        // The same bytes are expected for both usable blocks: a start code that already ends the
        // block must not be followed by a second one in front of the slice.
        EXPECT_EQ(frames[0].data, (c.used ? sets : Bytes()) + kStart + kIdr) << c.what;
        // Sample type 0 is a key frame with its parameter sets, 1 a key frame without them, and 2
        // a frame that cannot be a start.
        EXPECT_EQ(frames[0].sampletype, c.used ? 0 : 1) << c.what;
        // Only the first frame gets the block.
        EXPECT_EQ(frames[1].data, kStart + kP) << c.what;
        EXPECT_EQ(frames[1].sampletype, 2);
    }
    // Without a block aux is the payload pointer: its first bytes are no length.
    ParserRun run(TC_H264);
    run.feed(rtp(96, 1, 0, false, kIdr));
    run.feed(rtp(96, 2, 3000, false, kP));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, kStart + kIdr);
}

// Aggregation packet of type 24: each unit follows its own 16-bit big-endian size, so kSps is sent
// as 00 05 and then its five bytes. The units carry no start codes.
Bytes stap(std::initializer_list<Bytes> units) {
    Bytes p = bytes({0x78});
    for (const auto& u : units) p += bytes({int(u.size() >> 8), int(u.size() & 0xFF)}) + u;
    return p;
}

// Splits a NAL unit into FU-A payloads of at most piece bytes, which must not be 0. The unit's own
// header byte is not sent: its upper three bits go into the indicator and its type into the
// fragment header, from which the parser has to rebuild it.
std::vector<Bytes> fu_a(const Bytes& nal, std::size_t piece) {
    std::vector<Bytes> out;
    const char indicator = char((nal[0] & 0xE0) | 28);
    // Starts at 1 to leave out the header byte. For 3005 bytes and a piece of 1000 the fragments
    // begin at 1, 1001, 2001 and 3001, and the last one holds four bytes.
    for (std::size_t at = 1; at < nal.size(); at += piece) {
        const bool first = at == 1, last = at + piece >= nal.size();
        // For an IDR slice the fragment headers are 0x85 for the first, 0x05 for those in the
        // middle and 0x45 for the last, each behind the indicator 0x7C.
        const char header = char((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F));
        out.push_back(Bytes{indicator, header} + nal.substr(at, piece));
    }
    return out;
}

TEST(H264, StapAWithParameterSetsAndIdrIsOneFrameOfSampleTypeZero) {
    ParserRun run(TC_H264);
    run.feed(rtp(96, 1, 0, false, stap({kSps, kPps, kPps2, kIdr})));
    run.feed(rtp(96, 2, 3000, false, kP));
    run.feed(rtp(96, 3, 6000, false, kP));
    const auto frames = run.frames(1);
    ASSERT_GE(frames.size(), 1u);
    // A second PPS is kept.
    EXPECT_EQ(frames[0].data, kStart + kSps + kStart + kPps + kStart + kPps2 + kStart + kIdr);
    EXPECT_EQ(frames[0].sampletype, 0);
    // An aggregated unit longer than the packet ends the packet.
    ParserRun bad(TC_H264);
    Bytes truncated = stap({kSps, kIdr});
    // The slice still claims five bytes but only three are left. The SPS in front of it was
    // complete and is kept.
    truncated.resize(truncated.size() - 2);
    bad.feed(rtp(96, 1, 0, false, truncated));
    bad.feed(rtp(96, 2, 3000, false, kP));
    const auto f = bad.frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data, kStart + kSps);
    // A PPS in front of an IDR slice, its SPS lost: a key frame still.
    ParserRun nosps(TC_H264);
    // The PPS and the slice share time stamp 0, so they form one frame.
    nosps.feed(rtp(96, 1, 0, false, kPps));
    nosps.feed(rtp(96, 2, 0, false, kIdr));
    nosps.feed(rtp(96, 3, 3000, false, kP));
    const auto g = nosps.frames(1);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].data, kStart + kPps + kStart + kIdr);
    EXPECT_EQ(g[0].sampletype, 0);
}

TEST(H264, ParameterSetsBetweenSlicesOfOnePictureStayInIt) {
    // GStreamer's payloader repeats SPS and PPS in front of every IDR slice.
    const Bytes slice2 = bytes({0x65, 0x03, 0x28, 0x88});  // first_mb_in_slice 63
    ParserRun run(TC_H264);
    std::uint16_t seq = 1;
    // All six units carry time stamp 0. The second SPS and PPS would normally announce a new
    // picture, but the slice behind them does not start at macroblock 0, so the picture goes on.
    for (const auto& nal : {kSps, kPps, kIdr, kSps, kPps, slice2}) run.feed(rtp(96, seq++, 0, false, nal));
    run.feed(rtp(96, seq++, 3000, false, kP));
    run.feed(rtp(96, seq++, 6000, false, kSps));  // then opens the next picture
    run.feed(rtp(96, seq++, 6000, false, kPps));
    run.feed(rtp(96, seq++, 6000, false, kIdr2));
    run.feed(rtp(96, seq++, 9000, false, kP));
    const auto frames = run.frames(3);
    ASSERT_EQ(frames.size(), 3u);
    // The repeated sets stay where they were, between the two slices, and are not removed as
    // duplicates.
    EXPECT_EQ(frames[0].data, kStart + kSps + kStart + kPps + kStart + kIdr + kStart + kSps + kStart + kPps + kStart + slice2);
    EXPECT_EQ(frames[1].data, kStart + kP);
    EXPECT_EQ(frames[2].data, kStart + kSps + kStart + kPps + kStart + kIdr2);
    EXPECT_EQ(frames[2].sampletype, 0);
}

TEST(H264, NonReferenceSlicesAreKept) {
    ParserRun run(TC_H264);
    const Bytes b = bytes({0x01, 0x9E, 0x02, 0x04});  // nal_ref_idc 0: a B picture
    run.feed(rtp(96, 1, 0, false, kIdr));
    run.feed(rtp(96, 2, 6000, false, kP));
    // Packets come in decoding order, so this picture's stamp of 3000 lies behind the 6000 before
    // it. A stamp that steps back must neither drop the picture nor change its place.
    run.feed(rtp(96, 3, 3000, false, b));
    run.feed(rtp(96, 4, 9000, false, kP));
    const auto frames = run.frames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].data, kStart + b);
}

TEST(H264, DuplicatedPacketsAreAppendedOnce) {
    // 3005 bytes, which fu_a cuts into four fragments, so a start, two middle fragments and an end
    // are each sent twice.
    const Bytes big = kIdr + Bytes(3000, char(0x5A));
    const auto pieces = fu_a(big, 1000);
    ParserRun run(TC_H264);
    std::uint16_t seq = 10;
    for (const auto& piece : pieces) {
        run.feed(rtp(96, seq, 0, false, piece));
        // Same sequence number and same bytes. If it were appended again, the slice would hold
        // that fragment twice.
        run.feed(rtp(96, seq, 0, false, piece));
        ++seq;
    }
    run.feed(rtp(96, seq, 3000, false, kP));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, kStart + big);
}

// After the gap the damaged picture is given up, and so is what depends on it, until a key picture
// arrives. Delivery then goes on with the P picture behind that one.
TEST(H264, LostMiddleFragmentDropsEverythingUpToTheNextKeyUnit) {
    ParserRun run(TC_H264);
    const Bytes bigP = kP + Bytes(3000, char(0x33));
    const auto pieces = fu_a(bigP, 1000);
    std::uint16_t seq = 1;
    run.feed(rtp(96, seq++, 0, false, kIdr));
    run.feed(rtp(96, seq++, 3000, false, pieces[0]));
    seq++;  // pieces[1] lost
    run.feed(rtp(96, seq++, 3000, false, pieces[2]));
    // Arrives intact, but it refers to the damaged picture, so it must not be delivered.
    run.feed(rtp(96, seq++, 6000, false, kP));
    run.feed(rtp(96, seq++, 9000, false, kIdr2));
    run.feed(rtp(96, seq++, 12000, false, kP));
    run.feed(rtp(96, seq++, 15000, false, kIdr));
    const auto frames = run.frames(3);
    // The last IDR only closes the P picture before it and stays open, hence three frames.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, kStart + kIdr);
    EXPECT_EQ(frames[1].data, kStart + kIdr2);
    EXPECT_EQ(frames[2].data, kStart + kP);
}

// The sender writes the two sequence bytes in the wrong order: 0x1234 and 0x1235 arrive as 0x3412
// and 0x3512, a step of 256. Read as they stand, nearly all packets would look like losses.
TEST(H264, ByteSwappedSequenceNumbersAreFollowed) {
    ParserRun run(TC_H264);
    auto swapped = [](std::uint16_t v) { return std::uint16_t(v << 8 | v >> 8); };
    std::uint16_t seq = 0x1234;
    run.feed(rtp(96, swapped(seq++), 0, false, kIdr));
    // 300 steps also take the real counter across a carry, from 0x12FF to 0x1300, which arrives as
    // 0xFF12 and then 0x0013.
    for (int i = 1; i <= 300; ++i) run.feed(rtp(96, swapped(seq++), 3000u * i, false, kP));
    const auto frames = run.frames(300);
    // 301 pictures were sent and the last is still open. One false loss would drop all that follow
    // it, since only the first is a key picture.
    ASSERT_EQ(frames.size(), 300u) << "no packet counted as lost";
    EXPECT_EQ(frames[0].data, kStart + kIdr);
    EXPECT_EQ(frames[299].data, kStart + kP);
}

TEST(H264, TimeStampWrapKeepsDeliveredStampsIncreasing) {
    ParserRun run(TC_H264);
    // Three steps of 3600 reach 0xFFFFFFFF exactly and the fourth wraps to 3599, so the wrap falls
    // in the middle of the run.
    std::uint32_t ts = 0xFFFFFFFFu - 3 * 3600;
    std::uint16_t seq = 1;
    run.feed(rtp(96, seq++, ts, false, kIdr));
    for (int i = 0; i < 8; ++i) run.feed(rtp(96, seq++, ts += 3600, false, kP));
    const auto frames = run.frames(8);
    ASSERT_EQ(frames.size(), 8u);
    // 3600 ticks at 90 kHz are 40 ms. Stamps count from the first frame, so the eight frames run
    // from 0 to 280 with no jump at the wrap.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].ms, int(40 * i)) << i;
}

TEST(H264, FramesOverTheCapAreDroppedAndTheStreamRecovers) {
    ParserRun run(TC_H264);
    std::uint16_t seq = 1;
    run.feed(rtp(96, seq++, 0, false, kIdr));
    // One slice of more than 8 MiB in fragments.
    const Bytes piece(1400, char(0x44));
    run.feed(rtp(96, seq++, 3000, false, bytes({0x7C, 0x85}) + piece));
    // With the first and last fragment there are 6102 pieces of 1400 bytes, 8,542,800 in all
    // against 8,388,608 for 8 MiB. The limit is passed before the end fragment, so the rest of the
    // slice arrives after the frame was given up and must not begin another.
    for (int i = 0; i < 6100; ++i) run.feed(rtp(96, seq++, 3000, false, bytes({0x7C, 0x05}) + piece));
    run.feed(rtp(96, seq++, 3000, false, bytes({0x7C, 0x45}) + piece));
    run.feed(rtp(96, seq++, 6000, false, kP));  // waits for a key unit: dropped
    run.feed(rtp(96, seq++, 9000, false, kIdr2));
    run.feed(rtp(96, seq++, 12000, false, kP));
    const auto frames = run.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, kStart + kIdr);
    EXPECT_EQ(frames[1].data, kStart + kIdr2);
}

// H.265 NAL headers: type << 1, layer 0, temporal id 1.
Bytes hevc(int type, std::initializer_list<int> body) { return bytes({type << 1, 1}) + bytes(body); }

// Runs four parsers for each of three random-access picture types: sets in band, sets in the
// session's block, no sets at first, and sets without a VPS. In each case the first frame must
// begin with the sets that were available.
TEST(H265, AggregatedParameterSetsAndEveryIrapEndTheWait) {
    const Bytes vps = hevc(32, {0x0C, 0x01}), sps = hevc(33, {0x01, 0x01}), pps = hevc(34, {0xC1, 0x72});
    for (int irap : {19, 20, 21}) {
        ParserRun run(TC_H265);
        // Aggregation packet of type 48 with the usual two-byte H.265 header; each unit follows
        // its 16-bit size, here 00 04.
        Bytes ap = bytes({48 << 1, 1});
        for (const auto& u : {vps, sps, pps}) ap += bytes({0, int(u.size())}) + u;
        run.feed(rtp(96, 1, 0, false, hevc(1, {0x80, 0x11})));  // waiting: dropped
        run.feed(rtp(96, 2, 3000, false, ap));
        // Same time stamp as the aggregation packet, so the sets and this slice make up one frame.
        run.feed(rtp(96, 3, 3000, false, hevc(irap, {0x80, 0x22})));
        run.feed(rtp(96, 4, 6000, false, hevc(1, {0x80, 0x33})));
        run.feed(rtp(96, 5, 9000, false, hevc(1, {0x80, 0x44})));
        const auto frames = run.frames(2);
        ASSERT_EQ(frames.size(), 2u) << irap;
        EXPECT_EQ(frames[0].data, kStart + vps + kStart + sps + kStart + pps + kStart + hevc(irap, {0x80, 0x22}));
        EXPECT_EQ(frames[0].sampletype, 0);
        EXPECT_EQ(frames[1].sampletype, 2);

        // With the parameter sets in the session's block, an IRAP picture
        // alone restarts too; with none seen at all it does not (it could
        // not be decoded), and the parser waits for the sets.
        const Bytes sets = kStart + vps + kStart + sps + kStart + pps;
        // Three units of four bytes, each with a start code, make 24 bytes; the length word counts
        // itself and is 28.
        const Bytes block = with_length_word(sets, std::uint32_t(sets.size() + 4));
        ParserRun bare(TC_H265);
        bare.feed(rtp(96, 1, 0, false, hevc(irap, {0x80, 0x22})), &block);
        bare.feed(rtp(96, 2, 3000, false, hevc(1, {0x80, 0x33})), &block);
        const auto f = bare.frames(1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].data, sets + kStart + hevc(irap, {0x80, 0x22}));
        EXPECT_EQ(f[0].sampletype, 0) << irap;
        ParserRun none(TC_H265);
        none.feed(rtp(96, 1, 0, false, hevc(irap, {0x80, 0x22})));
        none.feed(rtp(96, 2, 3000, false, hevc(1, {0x80, 0x33})));
        none.feed(rtp(96, 3, 6000, false, ap));
        // This is the second random-access picture. The first came before any sets and is lost for
        // good: it is not held back and delivered once they arrive.
        none.feed(rtp(96, 4, 6000, false, hevc(irap, {0x80, 0x55})));
        none.feed(rtp(96, 5, 9000, false, hevc(1, {0x80, 0x66})));
        const auto h = none.frames(1);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].data, sets + kStart + hevc(irap, {0x80, 0x55})) << "nothing before the sets";

        // A camera that sends no VPS: its SPS ends the wait, and the frame it
        // opens is a key frame, not a P frame.
        ParserRun novps(TC_H265);
        Bytes ap2 = bytes({48 << 1, 1});
        for (const auto& u : {sps, pps}) ap2 += bytes({0, int(u.size())}) + u;
        novps.feed(rtp(96, 1, 0, false, ap2));
        novps.feed(rtp(96, 2, 0, false, hevc(irap, {0x80, 0x22})));
        novps.feed(rtp(96, 3, 3000, false, hevc(1, {0x80, 0x33})));
        const auto g = novps.frames(1);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].data, kStart + sps + kStart + pps + kStart + hevc(irap, {0x80, 0x22}));
        EXPECT_EQ(g[0].sampletype, 0) << irap;
    }
}

TEST(H265, SlicesOfOnePictureStayTogether) {
    const Bytes sets = kStart + hevc(32, {0x0C, 0x01}) + kStart + hevc(33, {0x01, 0x01}) + kStart + hevc(34, {0xC1, 0x72});
    const Bytes block = with_length_word(sets, std::uint32_t(sets.size() + 4));
    ParserRun run(TC_H265);
    run.feed(rtp(96, 1, 0, false, hevc(19, {0x80, 0x01})), &block);
    run.feed(rtp(96, 2, 0, false, hevc(19, {0x40, 0x02})), &block);  // not the first slice segment
    run.feed(rtp(96, 3, 3000, false, hevc(1, {0x80, 0x03})), &block);
    run.feed(rtp(96, 4, 6000, false, hevc(1, {0x80, 0x04})), &block);
    const auto frames = run.frames(2);
    // Three pictures were opened and the last is not yet closed. Were the second slice taken for a
    // new picture, a third frame would be complete.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, sets + kStart + hevc(19, {0x80, 0x01}) + kStart + hevc(19, {0x40, 0x02}));
}

// RFC 2435 JPEG payload header (+ optional restart and table headers).
Bytes jpeg_header(std::uint32_t offset, int type, int q, int w8, int h8) {
    // Eight bytes: a type-specific zero, the 24-bit big-endian offset of the fragment in the scan
    // data, type, Q, and width and height in units of eight pixels, so 80 and 60 mean 640 by 480.
    return bytes({0, int(offset >> 16 & 0xFF), int(offset >> 8 & 0xFF), int(offset & 0xFF), type, q, w8, h8});
}

std::size_t find(const Bytes& hay, const Bytes& needle) { return hay.find(needle); }

TEST(Jpeg, QualityFiftyRebuildsTheBaseTables) {
    ParserRun run(TC_JPEG, 26);
    run.feed(rtp(26, 1, 0, true, jpeg_header(0, 1, 50, 80, 60) + Bytes(100, char(0x11))));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& j = frames[0].data;
    std::uint8_t tables[128];
    // At Q 50 the scale is 200 - 2 * 50 = 100 percent, so the result is the unscaled base tables,
    // luminance in the first 64 bytes and chrominance in the rest.
    cvn::snedra::RTPMJPEGSnedra::make_tables(50, tables);
    // A quantisation table segment: marker, length 0x43 = 67 (two length bytes, one for precision
    // and table number, 64 values), then table number 0.
    const Bytes luma = bytes({0xFF, 0xDB, 0x00, 0x43, 0x00}) + Bytes(reinterpret_cast<char*>(tables), 64);
    ASSERT_NE(find(j, luma), Bytes::npos);
    // RFC 2435 appendix A lists the base luminance table in zig-zag order.
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(tables), 8), bytes({16, 11, 12, 14, 12, 10, 16, 14}));
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(tables + 64), 8), bytes({17, 18, 18, 24, 21, 24, 47, 26}));
    const auto sof = find(j, bytes({0xFF, 0xC0, 0x00, 0x11, 0x08}));
    ASSERT_NE(sof, Bytes::npos);
    EXPECT_EQ(j.substr(sof + 5, 4), bytes({0x01, 0xE0, 0x02, 0x80}));  // 480, 640
    // Counted from the marker: ten bytes bring marker, length, precision, size and component
    // count, then come the first component's id and its sampling factors. 0x22 is 4:2:0, which
    // type 1 stands for.
    EXPECT_EQ(std::uint8_t(j[sof + 11]), 0x22);
    EXPECT_EQ(j.substr(0, 2), bytes({0xFF, 0xD8}));
    // The scan data was sent without an end marker, so the parser has to add it.
    EXPECT_EQ(j.substr(j.size() - 2), bytes({0xFF, 0xD9}));
    EXPECT_EQ(frames[0].sampletype, 0);
}

TEST(Jpeg, InBandTablesAreKeptForLaterPicturesAndRestartTypesGetDri) {
    ParserRun run(TC_JPEG, 26);
    Bytes table(128, '\0');
    // The values 1 to 128 are all different, so swapped or shifted tables cannot pass the
    // comparison.
    for (int i = 0; i < 128; ++i) table[i] = char(i + 1);
    const Bytes qheader = bytes({0, 0, 0, 128});
    run.feed(rtp(26, 1, 0, true, jpeg_header(0, 1, 255, 2, 2) + qheader + table + Bytes(10, char(0x22))));
    // A table length of 0 sends no tables; the picture has to use those kept from the first one.
    run.feed(rtp(26, 2, 3000, true, jpeg_header(0, 1, 255, 2, 2) + bytes({0, 0, 0, 0}) + Bytes(10, char(0x23))));
    // Type 64: 4:2:2 with restart markers every 4 MCUs.
    run.feed(rtp(26, 3, 6000, true, jpeg_header(0, 64, 255, 2, 2) + bytes({0, 4, 0xFF, 0xFF}) +
                                       bytes({0, 0, 0, 0}) + Bytes(10, char(0x24))));
    const auto frames = run.frames(3);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        EXPECT_NE(find(f.data, bytes({0xFF, 0xDB, 0x00, 0x43, 0x00}) + table.substr(0, 64)), Bytes::npos);
        EXPECT_NE(find(f.data, bytes({0xFF, 0xDB, 0x00, 0x43, 0x01}) + table.substr(64)), Bytes::npos);
    }
    // Restart interval segment: length 4, then the interval 4 taken from the packet's restart
    // header.
    EXPECT_NE(find(frames[2].data, bytes({0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04})), Bytes::npos);
    const auto sof = find(frames[2].data, bytes({0xFF, 0xC0}));
    // Type 64 is type 0 with restart markers, so the first component has the 4:2:2 factors 0x21.
    EXPECT_EQ(std::uint8_t(frames[2].data[sof + 11]), 0x21);
}

// The bad pictures all come before the good one, so the single frame also shows that none of them
// leaves scan data behind that would end up in it.
TEST(Jpeg, HeadersAreCheckedAgainstThePacket) {
    ParserRun run(TC_JPEG, 96);
    std::uint16_t seq = 1;
    const Bytes scan(10, char(0x55));
    // Table length beyond the packet, too long, missing with Q 255.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 1, 255, 2, 2) + bytes({0, 0, 0x01, 0x00}) + Bytes(20, 'x')));
    // 2048 bytes of tables are announced and the packet does hold them, so the length itself must
    // be refused, not only a length that runs past the end.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 1, 255, 2, 2) + bytes({0, 0, 0x08, 0x00}) + Bytes(2100, 'x')));
    // No tables are sent and none are kept yet. This also needs the two bad table headers before
    // it to have stored nothing.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 1, 255, 2, 2) + bytes({0, 0, 0, 0}) + scan));
    // Truncated main and restart headers; an undefined type.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 1, 50, 2, 2).substr(0, 6)));
    // The restart header has four bytes, of which only two are there.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 65, 50, 2, 2) + bytes({0, 4})));
    run.feed(rtp(96, seq++, 0, true, jpeg_header(0, 7, 50, 2, 2) + scan));
    // A fragment whose offset leaves a hole.
    run.feed(rtp(96, seq++, 0, false, jpeg_header(0, 1, 50, 2, 2) + scan));
    // The first fragment brought ten bytes, 0 to 9, so offset 11 means that byte 10 is missing and
    // the picture cannot be completed.
    run.feed(rtp(96, seq++, 0, true, jpeg_header(11, 1, 50, 2, 2) + scan));
    // A good picture on the session's dynamic payload type.
    run.feed(rtp(96, seq++, 3000, false, jpeg_header(0, 1, 50, 2, 2) + scan));
    // Offset 10 continues exactly where the first fragment ended.
    run.feed(rtp(96, seq++, 3000, true, jpeg_header(10, 1, 50, 2, 2) + scan));
    const auto frames = run.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    // Two scans of ten bytes and the two-byte end marker make 22.
    EXPECT_EQ(frames[0].data.substr(frames[0].data.size() - 22), scan + scan + bytes({0xFF, 0xD9}));
}

TEST(Mpeg4, JoiningMidGroupPutsTheConfigurationFirst) {
    const Bytes config = bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09});
    // Unlike the H.264 and H.265 blocks, the length word here counts the configuration alone: 10
    // bytes, word 10.
    const Bytes block = with_length_word(config, std::uint32_t(config.size()));
    // The top two bits behind the start code B6 are the coding type: 0x10 gives 0, an I-VOP, and
    // 0x50 gives 1, a P-VOP.
    const Bytes iVop = bytes({0, 0, 1, 0xB6, 0x10, 0x11}), pVop = bytes({0, 0, 1, 0xB6, 0x50, 0x11});
    ParserRun run(TC_MPEG4);
    run.feed(rtp(96, 1, 0, true, bytes({0x12, 0x34})), &block);  // no start code: dropped
    run.feed(rtp(96, 2, 3000, true, iVop, {0, 2, 0}), &block);  // header extension honoured
    // With the marker bit set the second byte is 0x80 + 72 = 200, the RTCP sender report type. It
    // has to go without touching the sequence, or the P-VOP behind it would count as following a
    // loss.
    run.feed(rtp(72, 1, 3000, true, pVop), &block);              // RTCP on the port
    run.feed(rtp(96, 3, 6000, true, pVop), &block);
    const auto frames = run.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    // The configuration is put in front without its length word, and the frame then counts as type
    // 0.
    EXPECT_EQ(frames[0].data, config + iVop);
    EXPECT_EQ(frames[0].sampletype, 0);
    EXPECT_EQ(frames[1].data, pVop);
    EXPECT_EQ(frames[1].sampletype, 2);
    // Without a configuration block nothing starts before in-band headers.
    ParserRun bare(TC_MPEG4);
    // An I-VOP alone is not enough here, because the decoder would have no configuration for it.
    bare.feed(rtp(96, 1, 0, true, iVop));
    bare.feed(rtp(96, 2, 3000, true, config + iVop));
    const auto f = bare.frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data, config + iVop);
}

TEST(Mpeg4, JoinedMidGroupNothingIsDeliveredBeforeTheFirstIVop) {
    // Joined behind the group's I-VOP: the P-VOPs that come first would
    // decode against a picture the decoder never had.
    const Bytes config = bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09});
    const Bytes block = with_length_word(config, std::uint32_t(config.size()));
    const Bytes iVop = bytes({0, 0, 1, 0xB6, 0x10, 0x11}), pVop = bytes({0, 0, 1, 0xB6, 0x50, 0x22}),
                bVop = bytes({0, 0, 1, 0xB6, 0x90, 0x33});
    // Two passes, with the configuration in the block and then with it in band. Having the
    // configuration from the start must not make the parser begin at a P-VOP.
    for (const Bytes* block_ : {&block, static_cast<const Bytes*>(nullptr)}) {
        ParserRun run(TC_MPEG4);
        std::uint16_t seq = 1;
        std::uint32_t ts = 0;
        for (const Bytes* vop : {&pVop, &pVop, &bVop}) run.feed(rtp(96, seq++, ts += 3000, true, *vop), block_);
        // A P-VOP split over two packets.
        run.feed(rtp(96, seq++, ts += 3000, false, pVop), block_);
        // The second half has no start code of its own. It belongs to a picture that was dropped
        // and must be dropped too, not taken for the start of a frame.
        run.feed(rtp(96, seq++, ts, true, bytes({0x44, 0x55})), block_);
        // Chosen so that both passes expect the same first frame: either the parser adds the
        // configuration or the packet brings it.
        const Bytes key = block_ ? iVop : config + iVop;
        run.feed(rtp(96, seq++, ts += 3000, true, key), block_);
        run.feed(rtp(96, seq++, ts += 3000, true, pVop), block_);
        const auto frames = run.frames(2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].data, config + iVop) << (block_ ? "block" : "in band");
        EXPECT_EQ(frames[0].sampletype, 0);
        EXPECT_EQ(frames[1].data, pVop);
    }
}

TEST(Mpeg4, AfterALossConfigurationBeforeAPVopIsNoRestart) {
    const Bytes config = bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09});
    const Bytes iVop = bytes({0, 0, 1, 0xB6, 0x10, 0x11}), pVop = bytes({0, 0, 1, 0xB6, 0x50, 0x11});
    ParserRun run(TC_MPEG4);
    run.feed(rtp(96, 1, 0, true, config + iVop));
    // In-band headers usually stand before an I-VOP, so they look like a restart. The VOP behind
    // them decides: this one is a P-VOP, and the wait goes on.
    run.feed(rtp(96, 3, 3000, true, config + pVop));  // 2 lost
    run.feed(rtp(96, 4, 6000, true, pVop));
    run.feed(rtp(96, 5, 9000, true, config));         // headers on their own
    run.feed(rtp(96, 6, 12000, true, iVop));
    const auto frames = run.frames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, config + iVop);
    // Headers in a packet of their own do end the wait and are delivered as a frame, because no
    // P-VOP follows them there.
    EXPECT_EQ(frames[1].data, config);
    EXPECT_EQ(frames[1].sampletype, 0);
    EXPECT_EQ(frames[2].data, iVop);
    // Type 1 and not 0, since the configuration went out in the frame before.
    EXPECT_EQ(frames[2].sampletype, 1);
}

TEST(Mpeg4, FramesAreStampedWhenTheyStartAlsoBehindTheConfiguration) {
    const Bytes config = bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09});
    const Bytes block = with_length_word(config, std::uint32_t(config.size()));
    const Bytes iVop = bytes({0, 0, 1, 0xB6, 0x10, 0x11}), pVop = bytes({0, 0, 1, 0xB6, 0x50, 0x11});
    ParserRun run(TC_MPEG4);
    // Far from zero, to show that delivered stamps count from the first frame and not from the raw
    // RTP value.
    const std::uint32_t base = 900000;
    run.feed(rtp(96, 1, base, false, iVop), &block);
    // Completes the first frame, so that frame holds the block, the I-VOP and this second packet,
    // yet must carry the stamp of its start.
    run.feed(rtp(96, 2, base, true, bytes({0x22, 0x33})), &block);
    for (std::uint16_t i = 1; i < 4; ++i) run.feed(rtp(96, std::uint16_t(2 + i), base + 3600u * i, true, pVop), &block);
    const auto frames = run.frames(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, config + iVop + bytes({0x22, 0x33}));
    EXPECT_EQ(frames[0].sampletype, 0) << "configuration and an I-VOP";
    // Steps of 3600 ticks are 40 ms each: 0, 40, 80, 120. A stamp taken one frame late would show
    // from the first index on.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].ms, int(40 * i)) << i;
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].sampletype, 2) << i;
}

TEST(BareParser, TakesThePayloadTypeOfItsFirstPacket) {
    // CreateSnedra(kind, codec) knows no stream: a dynamic payload type
    // must not be dropped as foreign.
    auto* parser = cvn::snedra::CreateSnedra(TSK_RTP, TC_H264);
    ASSERT_NE(parser, nullptr);
    Collector collector;
    collector.parser = parser;
    parser->SetOnNewSampleCallBack(&Collector::callback, &collector);
    // There is no streamer to drive this parser, so the test initialises it and calls the video
    // callback itself.
    parser->Initialize();
    auto feed = [&](const Bytes& p) { deliver(&cvn::snedra::CVN_Snedra::_videocallback, parser, Form::kRtsp, p); };
    const Bytes other = bytes({0x41, 0x9A, 0x07, 0x07});
    feed(rtp(97, 1, 0, true, kIdr));
    feed(rtp(97, 2, 3000, true, kP));
    // Besides its type, its number 50 must be ignored. If it entered the sequence, the next
    // packet, number 3, would look like a jump and its picture would be lost.
    feed(rtp(96, 50, 6000, true, other));  // another stream's payload type: dropped
    feed(rtp(97, 3, 9000, true, kP));
    {
        // Held in a block of its own, so that the mutex is free again before Stop() and a callback
        // still on its way can finish.
        std::unique_lock lock(collector.mutex);
        collector.cv.wait_for(lock, 5s, [&] { return collector.frames.size() >= 3; });
    }
    // After this the frames are read without the lock, so delivery has to have ended first.
    parser->Stop();
    ASSERT_EQ(collector.frames.size(), 3u);
    EXPECT_EQ(collector.frames[0].data, kStart + kIdr);
    for (const auto& f : collector.frames) EXPECT_EQ(f.data.find(other), Bytes::npos);
    cvn::snedra::DeleteSnedra(parser);
}

// The four-byte MPEG video header: bit 0x04 of the first byte announces the four-byte MPEG-2
// extension, and the third byte holds the flags and, in its low three bits, the picture type.
Bytes mpv(int flags, int ptype, const Bytes& body, bool t = false) {
    return bytes({t ? 4 : 0, 0, flags | ptype, 0}) + (t ? bytes({0, 0, 0, 0}) : Bytes()) + body;
}
// kS says that a sequence header is in the packet, kB that a slice begins in it.
constexpr int kS = 0x20, kB = 0x10;

// Covers the three ways the end of a picture is or is not seen: a slice flag that ends nothing,
// the marker bit, and a new time stamp after a lost marker.
TEST(Mpeg2, PicturesStayWholeAndTinyPayloadsAreDropped) {
    ParserRun run(TC_MPEG2, 32);
    const Bytes seqhdr = bytes({0, 0, 1, 0xB3, 1, 2}), pic = bytes({0, 0, 1, 0, 0, 0x08}),
                slice1 = bytes({0, 0, 1, 1, 9}), slice2 = bytes({0, 0, 1, 2, 9});
    std::uint16_t seq = 1;
    run.feed(rtp(32, seq++, 0, false, bytes({0, 0, 0x30})));      // 3 bytes
    // Exactly the header and no data. Both tiny packets use up a sequence number, so the stream
    // behind them shows no gap.
    run.feed(rtp(32, seq++, 0, false, bytes({0, 0, 0x30, 0})));   // header only
    run.feed(rtp(32, seq++, 0, false, mpv(kS | kB, 1, seqhdr + pic + slice1)));
    run.feed(rtp(32, seq++, 0, false, mpv(kB, 1, slice2)));        // B on every slice
    run.feed(rtp(32, seq++, 0, true, mpv(kB, 1, slice2, true)));   // with the MPEG-2 extension
    run.feed(rtp(32, seq++, 3000, false, mpv(kB, 2, pic + slice1)));
    run.feed(rtp(32, seq++, 6000, false, mpv(kB, 2, pic + slice1)));  // marker lost: new stamp
    run.feed(rtp(32, seq++, 9000, true, mpv(kB, 2, pic + slice1)));
    const auto frames = run.frames(4);
    // The first and last pictures end at their markers, those at 3000 and 6000 when the stamp
    // changes, which makes four with nothing left open.
    ASSERT_EQ(frames.size(), 4u);
    // slice2 stands twice because it was sent twice; the second copy came behind the extension,
    // whose four bytes must be gone.
    EXPECT_EQ(frames[0].data, seqhdr + pic + slice1 + slice2 + slice2);
    EXPECT_EQ(frames[0].sampletype, 1);
    EXPECT_EQ(frames[1].data, pic + slice1);
    // The picture header in the data says type 1, the packet header says 2. The type in the packet
    // header counts when it is not zero.
    EXPECT_EQ(frames[1].sampletype, 2);
}

TEST(Mpeg2, ZeroHeaderFlagsAreReadFromTheStartCodes) {
    // GStreamer's payloader: S, B and P zero.
    ParserRun run(TC_MPEG2, 32);
    const Bytes iPic = bytes({0, 0, 1, 0xB3, 1, 2, 0, 0, 1, 0, 0, 0x08, 0, 0, 1, 1, 9});
    // Behind the picture start code come ten bits of temporal reference and three of coding type:
    // 00 10 gives 2, a P picture, and the 00 08 in iPic gives 1.
    const Bytes pPic = bytes({0, 0, 1, 0, 0, 0x10, 0, 0, 1, 1, 9});
    // With all flags zero only the picture header in the data shows that this is no key picture.
    run.feed(rtp(32, 1, 0, true, mpv(0, 0, pPic)));  // waits for a key picture
    run.feed(rtp(32, 2, 3000, true, mpv(0, 0, iPic)));
    run.feed(rtp(32, 3, 6000, true, mpv(0, 0, pPic)));
    const auto frames = run.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, iPic);
    EXPECT_EQ(frames[0].sampletype, 1);
    EXPECT_EQ(frames[1].sampletype, 2);
}

// H.263 picture starts: PSC, TR, PTYPE with QCIF and the coding type bit.
Bytes h263(bool inter) { return bytes({0, 0, 0x80, 0x02, inter ? 0x0A : 0x08, 0x11, 0x22, 0x33}); }

TEST(H263, IntraIsOneInterIsTwoAndInterBeforeIntraIsDropped) {
    // With a clock under 1000 Hz, whole ticks per millisecond round down to zero, so the stamp has
    // to be worked out by multiplying first.
    ParserRun run(TC_H263, 34, 500);  // a clock under 1000 Hz
    std::uint16_t seq = 1;
    const Bytes mode_a = bytes({0x00, 0x40, 0x00, 0x00});
    run.feed(rtp(34, seq++, 0, true, mode_a + h263(true)), nullptr, Form::kBoschH263);
    run.feed(rtp(34, seq++, 100, true, mode_a + h263(false)), nullptr, Form::kBoschH263);
    run.feed(rtp(34, seq++, 350, true, mode_a + h263(true)), nullptr, Form::kBoschH263);
    // PLUSPTYPE (source format 7), UFEP 001, picture type I in MPPTYPE.
    const Bytes plus = bytes({0, 0, 0x80, 0x02, 0x1C, 0x80, 0x00, 0x00, 0x00});
    run.feed(rtp(34, seq++, 600, true, mode_a + plus), nullptr, Form::kBoschH263);
    const auto frames = run.frames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].sampletype, 1);
    // The first delivered picture is the origin, although a packet with stamp 0 came before it: a
    // dropped picture sets no time base.
    EXPECT_EQ(frames[0].ms, 0);
    EXPECT_EQ(frames[1].sampletype, 2);
    EXPECT_EQ(frames[1].ms, 500) << "250 ticks at 500 Hz";
    EXPECT_EQ(frames[2].sampletype, 1);
}

TEST(H263, RtspFormsJoinBitsSplitBetweenPackets) {
    // RFC 2190 mode B: the picture splits in the middle of byte 5; the
    // first packet's last 4 bits and the second's first 4 are not theirs.
    const Bytes pic = bytes({0, 0, 0x80, 0x02, 0x08, 0xAB, 0xCD, 0xEF});
    // 0x84 sets the bit for the long, eight-byte header and an EBIT of 4. Of the last byte, 0xA7,
    // only the upper half A belongs to the picture.
    const Bytes first = bytes({0x84, 0x40, 0, 0, 0, 0, 0, 0}) + pic.substr(0, 5) + bytes({0xA7});  // EBIT 4
    // 0xA0 sets the same header bit and an SBIT of 4. From 0x5B only the lower half counts, and
    // 0xA0 joined with 0x0B gives back the picture's 0xAB.
    const Bytes second = bytes({0xA0, 0x40, 0, 0, 0, 0, 0, 0}) + bytes({0x5B}) + pic.substr(6);   // SBIT 4
    ParserRun run(TC_H263, 34);
    run.feed(rtp(34, 1, 0, false, first));
    run.feed(rtp(34, 2, 0, true, second));
    // RFC 4629 on a dynamic type: P restores the picture start code.
    ParserRun plus(TC_H263, 96);
    // The bit 0x04 says that the two zero bytes at the front of the start code were left out, so
    // the payload begins at the third byte of the picture.
    plus.feed(rtp(96, 1, 0, true, bytes({0x04, 0x00}) + pic.substr(2)));
    const auto frames = run.frames(1), framesPlus = plus.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, pic);
    ASSERT_EQ(framesPlus.size(), 1u);
    EXPECT_EQ(framesPlus[0].data, pic);
}

TEST(H263, APictureThatLostItsStartIsDropped) {
    ParserRun run(TC_H263, 34);
    const Bytes mode_a = bytes({0x00, 0x40, 0x00, 0x00});
    const Bytes pic = h263(false);  // intra
    run.feed(rtp(34, 1, 0, false, mode_a + pic), nullptr, Form::kBoschH263);
    // The same time stamp as before and no marker in between, so this is joined to the picture
    // although it begins with a start code of its own.
    run.feed(rtp(34, 2, 0, true, mode_a + pic), nullptr, Form::kBoschH263);
    // Number 3 is missing and these bytes have no picture start, so they could be the tail of a
    // picture whose beginning was lost.
    run.feed(rtp(34, 4, 3000, true, mode_a + Bytes(6, 'x')), nullptr, Form::kBoschH263);  // after a loss
    run.feed(rtp(34, 5, 6000, true, mode_a + h263(true)), nullptr, Form::kBoschH263);  // inter: still waiting
    run.feed(rtp(34, 6, 9000, true, mode_a + h263(false)), nullptr, Form::kBoschH263);
    const auto frames = run.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, pic + pic);
    EXPECT_EQ(frames[1].data, h263(false));
}

}  // namespace
}  // namespace cvn::parsertest
