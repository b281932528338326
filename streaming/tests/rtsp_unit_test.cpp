// The pieces of the RTSP family that need no peer: RTP header, SDP facts and
// the parameter-set block, RTSP header fields, the interleaved reader.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <cvnkit/byteio.h>
#include <gtest/gtest.h>
#include <rtpheader.h>
#include <cvnkit/wirrel_sdp.h>

#include "CBase64Codec.h"
#include "InterleavedReader.h"
#include "axisrtpstreamer.h"
#include "sdpfacts.h"
#include "testsupport.h"

using namespace cvn::tarnel;

namespace {

// Renders what follows the block's four leading bytes as lowercase hex, so a test can compare
// start codes and set bytes as text. A block of size 4 gives an empty string. The three-character
// buffer holds two digits and the terminator.
std::string block_hex(const ParameterSetBlock& b) {
    std::string s;
    char t[3];
    for (int i = 4; i < b.size; ++i) {
        std::snprintf(t, sizeof t, "%02x", b.bytes[i]);
        s += t;
    }
    return s;
}

}  // namespace

TEST(RtpHeader, PayloadOffset) {
    // Folds the success flag and the offset into one number: a refused packet gives -1, which no
    // valid offset can be.
    auto rtp_payload_offset = [](const std::uint8_t* pkt, int len) {
        cvn::rtp::Header h;
        return cvn::rtp::read_header(pkt, len, h) ? h.payload : -1;
    };
    // One 40-byte packet is edited in place through the whole test, so each step depends on the
    // bytes left by the one before.
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x80;
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), 12);
    EXPECT_EQ(rtp_payload_offset(p.data(), 11), -1);
    p[0] = 0x82;  // two CSRCs
    // Each CSRC adds four bytes to the fixed twelve: 12 + 2 * 4 = 20. A length of 19 cuts the last
    // CSRC short and has to be refused.
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), 20);
    EXPECT_EQ(rtp_payload_offset(p.data(), 19), -1);
    // This also clears the CSRC count, so the extension header sits at bytes 12 to 15 with its
    // word count in bytes 14 and 15. The payload starts at 12 + 4 + 2 * 4 = 24.
    p[0] = 0x90;  // extension of 2 words
    p[14] = 0;
    p[15] = 2;
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), 24);
    EXPECT_EQ(rtp_payload_offset(p.data(), 23), -1);
    // 255 words are 1020 bytes, far beyond the 40 available.
    p[15] = 0xFF;  // extension past the packet
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), -1);
    // Clearing the extension bit makes the stale 0xFF in byte 15 harmless. Padding is taken off
    // the end, so the payload offset stays at 12.
    p[0] = 0xA0;  // padding: count in the last byte
    p[39] = 4;
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), 12);
    // 40 - 29 = 11, one byte less than the fixed header.
    p[39] = 29;  // reaches into the header
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), -1);
    // The padding count includes its own byte, so zero is invalid once the padding bit is set.
    p[39] = 0;
    EXPECT_EQ(rtp_payload_offset(p.data(), 40), -1);
    EXPECT_EQ(rtp_payload_offset(nullptr, 40), -1);
}

TEST(SdpFacts, CodecsAndClocks) {
    // The codec is a plain int so that the same row type serves both the video and the audio
    // constants.
    struct Case {
        const char* rtpmap;
        int codec;
        int clock;
    };
    const Case video[] = {
        {"96 H264/90000", TC_H264, 90000}, {"97 h264/90000", TC_H264, 90000}, {"96 H265/90000", TC_H265, 90000},
        {"32 MPV/90000", TC_MPEG2, 90000}, {"26 JPEG/90000", TC_JPEG, 90000}, {"", TC_JPEG, 0},
        {"96 MP4V-ES/90000", TC_MPEG4, 90000}, {"34 H263/90000", TC_H263, 90000},
        {"96 H263-1998/90000", TC_H263, 90000}, {"96 VP8/90000", TC_MPEG4, 90000}, {"96 H264", TC_H264, 0},
    };
    // The two parsers are checked independently on the same text: an empty rtpmap still yields
    // JPEG but clock 0, an unknown name such as VP8 falls back to MPEG-4, and a missing "/rate"
    // costs the clock but not the codec.
    for (const Case& c : video) {
        SCOPED_TRACE(c.rtpmap);
        EXPECT_EQ(video_codec_from_rtpmap(c.rtpmap), c.codec);
        EXPECT_EQ(clock_from_rtpmap(c.rtpmap), c.clock);
    }
    const Case audio[] = {
        {"", TC_G711U, 8000},
        {"0 PCMU/8000", TC_G711U, 8000},
        {"0 PCMU/8000/1", TC_G711U, 8000},
        {"8 PCMA/8000", TC_G711A, 8000},
        {"8 PCMA/8000/1", TC_G711A, 8000},
        {"97 G726-32/8000", TC_G726_32, 8000},
        {"97 G726-24/8000", TC_G726_24, 8000},
        {"97 G726-16/8000", TC_AUDIO_UNKNOWN, 8000},
        {"97 PCMU/16000", TC_AUDIO_UNKNOWN, 16000},
        {"96 MPEG4-GENERIC/44100/2", TC_AUDIO_UNKNOWN, 44100},
        {"97 L16/8000/2", TC_AUDIO_UNKNOWN, 8000},
    };
    // Unlike video, an empty rtpmap gives a usable default, G.711 mu-law at 8000. The name alone
    // does not decide the codec: PCMU at 16000 is unknown, yet its clock is still reported.
    for (const Case& c : audio) {
        SCOPED_TRACE(c.rtpmap);
        AudioFacts f = audio_from_rtpmap(c.rtpmap);
        EXPECT_EQ(f.codec, c.codec);
        EXPECT_EQ(f.clock, c.clock);
    }
}

TEST(SdpFacts, H264Block) {
    // The same block goes through all the builds below, so each build must discard the previous
    // contents; the size of 4 after a full block depends on that.
    ParameterSetBlock b;
    // GStreamer's SPS and PPS.
    build_h264_block("Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV,aM48gA==", b);
    std::vector<std::uint8_t> sps, pps;
    ASSERT_TRUE(CBase64Codec::Decode("Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV", sps));
    ASSERT_TRUE(CBase64Codec::Decode("aM48gA==", pps));
    // The layout is a four-byte word, then each set behind a four-byte start code. Taking the
    // lengths from the decoded sets avoids hard-coded sizes.
    EXPECT_EQ(b.size, static_cast<int>(4 + 4 + sps.size() + 4 + pps.size()));
    // For H.264 the leading word counts itself as well as the sets, so it equals the block size.
    EXPECT_EQ(b.word(), static_cast<std::uint32_t>(b.size));
    // The start code 00000001 is followed by 0x67, the NAL header byte of the SPS.
    EXPECT_EQ(block_hex(b).substr(0, 10), "0000000167");
    EXPECT_NE(aux_block(TC_H264, b), nullptr);

    // Only one set: nothing to prime the decoder with.
    build_h264_block("Z0LADdoFB+wFqDAwNSgAAAMACAAAAwD0eKFV", b);
    // Just the leading word remains, and the lone SPS is dropped. aux_block then returns null,
    // which tells the caller there is nothing to hand on.
    EXPECT_EQ(b.size, 4);
    EXPECT_EQ(b.word(), 4u);
    EXPECT_EQ(aux_block(TC_H264, b), nullptr);

    // SPS and PPS glued into one set, with an empty second: split before the
    // last 0x68.
    std::vector<std::uint8_t> glued = sps;
    glued.insert(glued.end(), pps.begin(), pps.end());
    // The trailing comma produces the empty second set that goes with the split.
    build_h264_block(CBase64Codec::Encode(glued.data(), static_cast<int>(glued.size())) + ",", b);
    std::string hex = block_hex(b);
    EXPECT_EQ(hex.substr(0, 10), "0000000167");
    // The PPS decodes to 68 ce 3c 80, so finding it right after a start code proves that the split
    // inserted one at the right place.
    EXPECT_NE(hex.find("0000000168ce3c80"), std::string::npos) << hex;
    EXPECT_EQ(b.word(), static_cast<std::uint32_t>(b.size));

    // Bad Base64 and over-long sets are left out; the rest stays.
    build_h264_block("!!!!,aM48gA==", b);
    EXPECT_EQ(block_hex(b), "0000000168ce3c80");
    // 600 characters are valid Base64 for 450 bytes, so this set is refused for its length and not
    // for its encoding.
    build_h264_block(std::string(600, 'A') + ",aM48gA==", b);
    EXPECT_EQ(block_hex(b), "0000000168ce3c80");
    // Sets that would overflow the block are left out.
    std::string big = CBase64Codec::Encode(std::string(380, 'x').data(), 380);
    // The first set takes the block to 4 + 4 + 380 = 388 bytes. A second would need 384 more, 772
    // in all, so it is dropped whole and not truncated.
    build_h264_block(big + "," + big, b);
    EXPECT_LE(b.size, kParameterSetBlockMax);
    EXPECT_EQ(b.size, 4 + 4 + 380);
}

TEST(SdpFacts, H265AndMpeg4Blocks) {
    ParameterSetBlock b;
    build_h265_block("QAEMAf//AWAAAAMAkAAAAwAAAwA8ugJA,QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZbpKTC//AAEAAWoMDAwIAAAAMAgAAAB4Q=,RAHAcYMS",
                     b);
    // Bytes 0 to 3 are the word and 4 to 7 the start code, so byte 8 is the first NAL header byte.
    // 0x40 is type 32 shifted left by one, a VPS.
    EXPECT_EQ(b.bytes[8], 0x40);
    EXPECT_NE(aux_block(TC_H265, b), nullptr);
    build_h265_block("QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZbpKTC//AAEAAWoMDAwIAAAAMAgAAAB4Q=,RAHAcYMS", b);
    EXPECT_EQ(aux_block(TC_H265, b), nullptr);  // no VPS first

    // The MPEG-4 configuration is hex text that already carries its start code, so none is added.
    // Here the word counts just the five configuration bytes and not itself, which makes the size
    // 4 + 5 = 9.
    EXPECT_TRUE(build_mpeg4_block("000001b001", b));
    EXPECT_EQ(b.word(), 5u);
    EXPECT_EQ(b.size, 9);
    EXPECT_EQ(block_hex(b), "000001b001");
    EXPECT_NE(aux_block(TC_MPEG4, b), nullptr);
    // Odd or non-hex text gives no configuration rather than a made-up byte.
    EXPECT_FALSE(build_mpeg4_block("000001b00", b));
    EXPECT_EQ(b.word(), 0u);
    EXPECT_EQ(b.size, 4);
    EXPECT_FALSE(build_mpeg4_block("0000zz", b));
    EXPECT_EQ(b.word(), 0u);
    // MPEG-4 differs from H.264 here: the block is passed on even with a zero word, so callers
    // cannot take a non-null result as proof of a configuration.
    EXPECT_NE(aux_block(TC_MPEG4, b), nullptr);  // always handed on, even empty
    EXPECT_EQ(aux_block(TC_JPEG, b), nullptr);
}

TEST(SdpFacts, FromGStreamerDescriptions) {
    std::string dir = cvn::testing::source_dir() + "/streaming/fuzz/corpus/fuzz_sdp_paramsets/";
    // The aux flag says whether a block is expected for the decoder; the JPEG and H.263 rows
    // expect null.
    struct Case {
        const char* file;
        int codec;
        int pt;
        bool aux;
    };
    const Case cases[] = {{"gst_h264.sdp", TC_H264, 96, true}, {"gst_h265.sdp", TC_H265, 96, true},
                          {"gst_mpeg4.sdp", TC_MPEG4, 96, true}, {"gst_jpeg.sdp", TC_JPEG, 26, false},
                          {"gst_h263.sdp", TC_H263, 34, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = cvn::testing::read_file(dir + c.file);
        // Stops here on an empty text, because the checks below would then say nothing about the
        // descriptions.
        ASSERT_FALSE(text.empty());
        cvn::net::SDP sdp;
        ASSERT_EQ(sdp.LoadSDP(text.data(), static_cast<int>(text.size())), 0);
        EXPECT_EQ(video_codec_from_rtpmap(sdp.GetVideoFormat()), c.codec);
        EXPECT_EQ(sdp.GetVideoPayloadType(), c.pt);
        // A fresh block for each description keeps sets from an earlier codec out of the null
        // check.
        ParameterSetBlock b;
        build_parameter_sets(c.codec, sdp, b);
        EXPECT_EQ(aux_block(c.codec, b) != nullptr, c.aux);
    }
}

TEST(RtspFields, Session) {
    SessionField s;
    ASSERT_TRUE(parse_session_field("12345678;timeout=60", s));
    EXPECT_EQ(s.id, "12345678");
    EXPECT_EQ(s.timeout, 60);
    // Covers leading blanks, a blank after the semicolon, a differently cased name and a trailing
    // CRLF. The leading zero must not switch the number to octal: 090 is 90.
    ASSERT_TRUE(parse_session_field("  abc; Timeout=090\r\n", s));
    EXPECT_EQ(s.id, "abc");
    EXPECT_EQ(s.timeout, 90);
    // The field still holds 90 from the previous parse, so the 0 shows that a missing timeout
    // resets it.
    ASSERT_TRUE(parse_session_field("abc", s));
    EXPECT_EQ(s.timeout, 0);
    // 63 characters is the longest id accepted. One more is refused, not cut, since a shortened id
    // would name another session.
    ASSERT_TRUE(parse_session_field(std::string(63, 'x'), s));
    EXPECT_FALSE(parse_session_field(std::string(64, 'x'), s));
    EXPECT_FALSE(parse_session_field("", s));
    // A timeout cannot stand in for an empty id.
    EXPECT_FALSE(parse_session_field(";timeout=5", s));

    // Zero is also what the parser reports for a missing timeout, so that case ends up at the
    // lower bound of 15. The upper bound is 3600.
    EXPECT_EQ(clamp_session_timeout(0), 15);
    EXPECT_EQ(clamp_session_timeout(-4), 15);
    EXPECT_EQ(clamp_session_timeout(60), 60);
    EXPECT_EQ(clamp_session_timeout(1000000), 3600);
}

TEST(RtspFields, Transport) {
    // The closing "ports=9" is a near miss for "port", and "dest" below is a prefix of
    // "destination": names must match in full.
    const char* t = "RTP/AVP;multicast;destination=239.1.2.3; port=5000-5001;ttl=1;ports=9";
    // The "-" fallback turns a missing parameter into an ordinary mismatch instead of an access to
    // an empty optional.
    EXPECT_EQ(transport_param(t, "destination").value_or("-"), "239.1.2.3");
    EXPECT_EQ(transport_param(t, "port").value_or("-"), "5000-5001");
    EXPECT_EQ(transport_param(t, "ttl").value_or("-"), "1");
    EXPECT_FALSE(transport_param(t, "interleaved"));
    EXPECT_FALSE(transport_param(t, "dest"));
    EXPECT_EQ(transport_param("RTP/AVP/TCP;unicast;interleaved=4-5\r\n", "interleaved").value_or("-"), "4-5");
    // An over-long value is reported as absent, not shortened, because a truncated address would
    // still look like an address.
    EXPECT_FALSE(transport_param("RTP/AVP;destination=" + std::string(200, '1'), "destination"));
}

// --- interleaved reader -------------------------------------------------------

namespace {

// Plays a fixed byte string to the reader as if it came from a socket. Seed 0 hands over as much
// as is asked for; another seed cuts the data into pseudo-random pieces, the same ones on each
// run, so a failing split can be repeated.
class Chunks final : public ByteSource {
public:
    Chunks(std::string data, unsigned seed) : m_data(std::move(data)), m_rng(seed), m_split(seed != 0) {}
    int receive(void* buffer, int size) override {
        // Once the data is used up, each further call returns the end code, so a stream always
        // finishes with a failed receive unless the reader stops earlier.
        if (m_at >= m_data.size()) return m_end;
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m_data.size() - m_at);
        // The cap lies between 1 and 300 bytes. The added 1 keeps a split from turning into a
        // zero-byte read.
        if (m_split) n = std::min<std::size_t>(n, 1 + m_rng() % 300);
        std::memcpy(buffer, m_data.data() + m_at, n);
        m_at += n;
        return static_cast<int>(n);
    }
    int m_end = -102;

private:
    std::string m_data;
    std::size_t m_at = 0;
    std::mt19937 m_rng;
    bool m_split;
};

// Records what the reader delivered and why it stopped. The defaulted comparison covers all four
// fields, so a split run must match the unsplit one in its frames, result, receive code and
// refusal text.
struct Outcome {
    std::vector<std::string> frames;  // "V3", "A1", "R" (RTCP), "S5" (short, its length)
    InterleavedReader::Result end;
    int receiveResult = 0;
    std::string refusal;
    bool operator==(const Outcome&) const = default;
};

Outcome read_all(const std::string& stream, bool audio, unsigned seed,
                 InterleavedFraming framing = InterleavedFraming::kStandard) {
    Chunks src(stream, seed);
    InterleavedLayout layout;
    // Without audio the layout keeps its defaults. With audio, channels up to 3 are known and
    // audio data arrives on channel 2.
    if (audio) {
        layout.highest = 3;
        layout.audioChannel = 2;
    }
    InterleavedReader r(src, layout, framing);
    Outcome o;
    for (;;) {
        InterleavedReader::Result res = r.next();
        // Anything but Frame ends the run. The receive code and the refusal are read from the
        // reader at that moment, before it goes out of scope.
        if (res != InterleavedReader::Frame) {
            o.end = res;
            o.receiveResult = r.receive_result();
            o.refusal = r.refusal();
            return o;
        }
        const std::uint8_t* d = r.data();
        // This test must come first: a frame below twelve bytes has no complete RTP header, and
        // the label below reads from byte 12 on. It applies to the RTCP channels too.
        if (r.length() < 12) {
            o.frames.push_back("S" + std::to_string(r.length()));
        } else if (r.channel() == 1 || r.channel() == 3) {
            o.frames.push_back("R");
        } else {
            // The canned payload starts with a kind letter followed by a big-endian 16-bit number,
            // so 'V' 00 03 becomes "V3". The label comes from the payload and not from the
            // channel, which lets a frame on an unexpected channel be recognised.
            o.frames.push_back(std::string(1, static_cast<char>(d[12])) + std::to_string(cvn::be16(d + 13)));
        }
    }
}

// The upper bound is exclusive: seq('V', 0, 3) gives V0, V1, V2.
std::vector<std::string> seq(char kind, int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(kind + std::to_string(i));
    return v;
}

std::string canned(const std::string& name) {
    // Corpus files: layout byte, split seed, then the stub's canned stream.
    std::string f = cvn::testing::read_file(cvn::testing::source_dir() +
                                            "/streaming/fuzz/corpus/fuzz_interleaved/" + name + "_0.bin");
    // A file too short to hold a stream gives an empty string, which the table-driven tests assert
    // against before reading.
    return f.size() > 2 ? f.substr(2) : std::string();
}

}  // namespace

TEST(InterleavedReader, CannedStreamsInAnySplit) {
    using R = InterleavedReader;
    // Builds the expected mix: an audio frame after each fourth video frame and an RTCP frame
    // after each tenth. V7 is followed by A1, V9 by R, and V19 by A4 and then R, 27 entries in
    // all.
    auto clean = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 20; ++i) {
            v.push_back("V" + std::to_string(i));
            if (i % 4 == 3) v.push_back("A" + std::to_string(i / 4));
            if (i % 10 == 9) v.push_back("R");
        }
        return v;
    };
    struct Case {
        const char* name;
        bool audio;
        std::vector<std::string> frames;
        R::Result end;
    };
    const Case cases[] = {
        {"clean", true, clean(), R::ReceiveFailed},
        // A 200 reply between frames (its body too) is consumed.
        {"keepalive_reply", true, seq('V', 0, 20), R::ReceiveFailed},
        // Its lines may end in bare LF, its head in LF LF or LF CR LF.
        {"keepalive_reply_lf", true, seq('V', 0, 20), R::ReceiveFailed},
        {"keepalive_reply_lfcrlf", true, seq('V', 0, 20), R::ReceiveFailed},
        {"reply_454", true, seq('V', 0, 5), R::BadReply},
        {"garbage", true, seq('V', 0, 10), R::ReceiveFailed},
        // After a resynchronisation a packet of another SSRC ends the stream.
        {"foreign_ssrc", true, seq('V', 0, 5), R::StrictCheck},
        {"channel5", true, seq('V', 0, 10), R::ReceiveFailed},
        // Audio on channel 2 that was never set up is skipped.
        {"audio_unasked", false, seq('V', 0, 8), R::ReceiveFailed},
        {"long_length", true, seq('V', 0, 3), R::BadLength},
        {"short_frames", true, {"V0", "S5", "V1", "S11", "V2"}, R::ReceiveFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream = canned(c.name);
        ASSERT_FALSE(stream.empty());
        // The unsplit run is checked against the table and then serves as the reference for twenty
        // split runs, so frame boundaries cannot depend on how the bytes arrive.
        Outcome whole = read_all(stream, c.audio, 0);
        EXPECT_EQ(whole.frames, c.frames);
        EXPECT_EQ(whole.end, c.end);
        // The receive code is compared just where the source ran dry; -102 is the end code of
        // Chunks passed through unchanged.
        if (c.end == R::ReceiveFailed) {
            EXPECT_EQ(whole.receiveResult, -102);
        }
        for (unsigned seed = 1; seed <= 20; ++seed) EXPECT_EQ(read_all(stream, c.audio, seed), whole) << seed;
    }
}

TEST(InterleavedReader, CiscoFramingSkipsRepliesUnreadAndTakesResynchronisedChannels) {
    using R = InterleavedReader;
    struct Case {
        const char* name;
        bool audio;
        std::vector<std::string> frames;
        R::Result end;
    };
    // Expected order is V0 to V4, X99, then V5 to V9. Standard framing drops the X99 frame from
    // the same stream.
    std::vector<std::string> channel5 = seq('V', 0, 5);
    channel5.push_back("X99");  // found again by the resynchronisation: taken, with a trace
    for (const auto& v : seq('V', 5, 10)) channel5.push_back(v);
    std::vector<std::string> unasked;
    for (int i = 0; i < 8; ++i) {
        // Audio never set up is no exception: a foreign channel, taken once resynchronised.
        unasked.push_back("V" + std::to_string(i));
        unasked.push_back("A" + std::to_string(i));
    }
    // The 454 stream shows the difference best: standard framing stops with BadReply after V4,
    // while here all ten video frames arrive. A foreign SSRC still ends the stream under both
    // framings.
    const Case cases[] = {
        // A reply to a keep-alive, whatever its status, is stepped over.
        {"keepalive_reply", true, seq('V', 0, 20), R::ReceiveFailed},
        {"reply_454", true, seq('V', 0, 10), R::ReceiveFailed},
        {"garbage", true, seq('V', 0, 10), R::ReceiveFailed},
        {"channel5", true, channel5, R::ReceiveFailed},
        {"foreign_ssrc", true, seq('V', 0, 5), R::StrictCheck},
        {"audio_unasked", false, unasked, R::ReceiveFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = canned(c.name);
        ASSERT_FALSE(stream.empty());
        Outcome whole = read_all(stream, c.audio, 0, InterleavedFraming::kCisco);
        EXPECT_EQ(whole.frames, c.frames);
        EXPECT_EQ(whole.end, c.end);
        for (unsigned seed = 1; seed <= 20; ++seed)
            EXPECT_EQ(read_all(stream, c.audio, seed, InterleavedFraming::kCisco), whole) << seed;
    }
    // The trace is checked only when the environment names a trace file. The newline in each
    // search text ends the number, so 1 does not match 10.
    if (const char* file = std::getenv("CVN_TRACE_FILE")) {
        const std::string trace = cvn::testing::read_file(file);
        EXPECT_NE(trace.find("Suspicious tunnelid 1\n"), std::string::npos);
        EXPECT_NE(trace.find("Suspicious tunnelid 2\n"), std::string::npos);
    }
}

TEST(InterleavedReader, CorpusMatchesTheStub) {
    // The corpus seeds are the stub's canned streams: regenerate and compare.
    cvn::testing::TempDir dir;
    // The stub writes its streams without the two leading corpus bytes, so they can be compared
    // directly with what canned() returns.
    auto r = cvn::testing::run_command(cvn::testing::python() + " " + cvn::testing::source_dir() +
                                       "/tests/peers/rtsp_stub.py --write-canned " + dir.path());
    // Without this stop, a failed script could leave the directory empty and the loop would pass
    // without comparing anything.
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().stem().string();
        EXPECT_EQ(canned(name), cvn::testing::read_file(e.path().string())) << name;
    }
}

TEST(InterleavedReader, NoHeaderWithinTheLimit) {
    // 20000 bytes without a '$' exceed the 16384 bytes the reader searches before it gives up.
    std::string junk(20000, 'x');
    // The explicit length of 4 is needed because the literal contains a zero byte, at which the
    // string would otherwise end. The header announces 32 bytes on channel 7, which is not taken
    // as a frame.
    Outcome o = read_all(std::string("$\x07\x00\x20", 4) + junk, false, 0);
    EXPECT_TRUE(o.frames.empty());
    EXPECT_EQ(o.end, InterleavedReader::NoHeader);
}

TEST(InterleavedReader, ARefusalSaysWhatCameAndTheLimitItPassed) {
    struct Case {
        const char* name;
        std::string stream;
        const char* refusal;
    };
    // Sizes are judged from the headers: 0x5000 is 20480, above 16384, and the long body is
    // refused although none of its bytes follow. The long head never reaches a blank line, so it
    // is the header limit that ends it.
    const Case cases[] = {
        {"long frame", std::string("$\x00\x50\x00", 4) + std::string(0x5000, 'x'),
         "interleaved frame of 20480 bytes on channel 0 is above the 16384-byte limit"},
        {"long body", "RTSP/1.0 200 OK\r\nContent-Length: 1100000\r\n\r\n",
         "RTSP reply body of 1100000 bytes between frames is above the 65536-byte limit"},
        {"long head", "RTSP/1.0 200 OK\r\n" + std::string(5000, 'h'),
         "RTSP reply header between frames is above the 4096-byte limit"},
        {"refused keep-alive", "RTSP/1.0 454 Session Not Found\r\n\r\n", "RTSP reply 454 to a keep-alive"},
        {"no header", std::string("$\x07\x00\x20", 4) + std::string(20000, 'x'),
         "no interleaved frame header within 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.stream, false, 0).refusal, c.refusal);
        // The message must be the same when the header or reply arrives in pieces.
        EXPECT_EQ(read_all(c.stream, false, 7).refusal, c.refusal) << "split";
    }
    EXPECT_EQ(read_all(canned("clean"), true, 0).refusal, "") << "a closed connection is no refusal";
}

TEST(InterleavedReader, OverlongReplyHeader) {
    // 17 bytes of status line and 5000 of filler pass the 4096-byte header limit with no blank
    // line in sight.
    std::string reply = "RTSP/1.0 200 OK\r\n" + std::string(5000, 'h');
    Outcome o = read_all(reply, false, 3);
    EXPECT_EQ(o.end, InterleavedReader::BadReply);
    std::string huge = "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n";
    // The result has to be BadReply and not ReceiveFailed: the announced length is refused before
    // the reader tries to consume a body that is not there.
    EXPECT_EQ(read_all(huge, false, 0).end, InterleavedReader::BadReply);
    // A negative length is refused outright and not treated as an empty body.
    std::string negative = "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n";
    EXPECT_EQ(read_all(negative, false, 0).end, InterleavedReader::BadReply);
}
