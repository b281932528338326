// SDP reader: descriptions from GStreamer's RTSP server and from ffmpeg, and
// the edge cases of field sizes, static payload types and odd texts.
#include <string>

#include <gtest/gtest.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using cvn::net::SDP;

namespace {

std::string fixture(const char* name) {
    std::string s = cvn::testing::read_file(cvn::testing::source_dir() + "/network/tests/data/" + name);
    EXPECT_FALSE(s.empty()) << name;
    return s;
}

int load(SDP& sdp, const std::string& text) { return sdp.LoadSDP(text.data(), static_cast<int>(text.size())); }

TEST(Sdp, GStreamerRtspServer) {
    SDP sdp;
    ASSERT_EQ(load(sdp, fixture("gst-rtsp-server.sdp")), 0);
    EXPECT_STREQ(sdp.GetVideoControl(), "stream=0");
    EXPECT_STREQ(sdp.GetAudioControl(), "stream=1");
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 H264/90000");
    EXPECT_STREQ(sdp.GetAudioFormat(), "8 PCMA/8000");
    EXPECT_STREQ(sdp.GetVideoPropsPrmsSet(), "Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwCkeLF1,aM48gA==");
    EXPECT_STREQ(sdp.GetConfigFrame(), "");
    EXPECT_EQ(sdp.GetVideoPayloadType(), 96);
    EXPECT_EQ(sdp.GetAudioPayloadType(), 8);
    EXPECT_EQ(sdp.GetMediaVideoPort(), 0);
}

TEST(Sdp, FfmpegDescriptions) {
    SDP sdp;
    ASSERT_EQ(load(sdp, fixture("ffmpeg-mpeg4.sdp")), 0);
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 MP4V-ES/90000");
    EXPECT_EQ(std::string(sdp.GetConfigFrame()).rfind("000001B001", 0), 0u);
    EXPECT_STREQ(sdp.GetVideoControl(), "") << "ffmpeg writes no control";
    EXPECT_GT(sdp.GetMediaVideoPort(), 0);

    ASSERT_EQ(load(sdp, fixture("ffmpeg-h265.sdp")), 0);
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 H265/90000");
    EXPECT_STREQ(sdp.GetVideoPropsPrmsSet(),
                 "QAEMAf//AWAAAAMAkAAAAwAAAwAelZgJ,"
                 "QgEBAWAAAAMAkAAAAwAAAwAeoBQgeWWVmkkyvAWgIAAAAwAgAAADAUE=,RAHBcrRiQA==");

    // Audio without rtpmap: the static payload type names the format, so
    // A-law is not played as mu-law.
    ASSERT_EQ(load(sdp, fixture("ffmpeg-pcma.sdp")), 0);
    EXPECT_STREQ(sdp.GetAudioFormat(), "8 PCMA/8000");
    EXPECT_EQ(sdp.GetAudioPayloadType(), 8);
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 H265/90000") << "kept until a video description replaces it";
}

TEST(Sdp, Cases) {
    struct Case {
        const char* what;
        std::string text;
        const char* vcontrol;
        const char* acontrol;
        const char* vformat;
        const char* aformat;
        const char* sets;
        const char* config;
        int vpt, apt, vport;
    };
    const std::string longctl(1024, 'c');
    const Case cases[] = {
        {"config first behind the format number, audio after video",
         "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
         "a=fmtp:96 config=000001B0;profile-level-id=1\r\na=control:trackID=1\r\n"
         "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n",
         "trackID=1", "trackID=2", "96 MP4V-ES/90000", "0 PCMU/8000", "", "000001B0", 96, 0, 5000},
        {"session control reaches neither; no trailing line feed",
         "v=0\na=control:*\nm=video 0 RTP/AVP 26\na=control:v",
         "v", "", "26 JPEG/90000", "", "", "", 26, 0, 0},
        {"H.265 with only sps and pps gives no parameter sets",
         "m=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\na=fmtp:98 sprop-sps=AAA; sprop-pps=BBB\n",
         "", "", "98 H265/90000", "", "", "", 98, 0, 0},
        {"an over-long control counts as absent",
         "m=video 0 RTP/AVP 96\na=control:" + longctl + "\nm=audio 0 RTP/AVP 97\na=rtpmap:97 L16/8000\n"
         "a=control:audio\n",
         "", "audio", "", "97 L16/8000", "", "", 96, 97, 0},
        {"the rtpmap of the description's own format, not the first one",
         "m=audio 0 RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\na=rtpmap:0 PCMU/8000\na=control:a\n",
         "", "a", "", "0 PCMU/8000", "", "", 0, 0, 0},
        {"dynamic audio without rtpmap has no format",
         "m=audio 0 RTP/AVP 97\na=control:a\n", "", "a", "", "", "", "", 0, 97, 0},
        {"numbers are decimal; port with a count; any case",
         "M=x\nm=VIDEO 010/2 RTP/AVP 096\nA=CONTROL:v\nA=RTPMAP:96 H264/90000\n"
         "a=FMTP:96 SPROP-PARAMETER-SETS = Z0,aM ; packetization-mode=1\n",
         "v", "", "96 H264/90000", "", "Z0,aM", "", 96, 0, 10},
        {"a later description of the same medium wins",
         "m=video 0 RTP/AVP 96\na=control:first\nm=video 0 RTP/AVP 97\na=control:second\n",
         "second", "", "", "", "", "", 97, 0, 0},
        {"unreadable m= lines are skipped",
         "m=video x RTP/AVP 96\na=control:bad\nm=audio 0 RTP/AVP x\na=control:bad\nm=text 0 RTP/AVP 98\n"
         "a=control:t\n",
         "", "", "", "", "", "", 0, 0, 0},
        {"a parameter name must match whole",
         "m=video 0 RTP/AVP 96\na=fmtp:96 configuration=1;config=2\n", "", "", "", "", "", "2", 96, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SDP sdp;
        ASSERT_EQ(load(sdp, c.text), 0);
        EXPECT_STREQ(sdp.GetVideoControl(), c.vcontrol);
        EXPECT_STREQ(sdp.GetAudioControl(), c.acontrol);
        EXPECT_STREQ(sdp.GetVideoFormat(), c.vformat);
        EXPECT_STREQ(sdp.GetAudioFormat(), c.aformat);
        EXPECT_STREQ(sdp.GetVideoPropsPrmsSet(), c.sets);
        EXPECT_STREQ(sdp.GetConfigFrame(), c.config);
        EXPECT_EQ(sdp.GetVideoPayloadType(), c.vpt);
        EXPECT_EQ(sdp.GetAudioPayloadType(), c.apt);
        EXPECT_EQ(sdp.GetMediaVideoPort(), c.vport);
    }
}

TEST(Sdp, LengthsAndTheCallersText) {
    SDP sdp;
    std::string text = "m=video 0 RTP/AVP 96\na=control:abc";
    const std::string copy = text;
    ASSERT_EQ(load(sdp, text), 0);
    EXPECT_STREQ(sdp.GetVideoControl(), "abc") << "the last byte is kept";
    EXPECT_EQ(text, copy) << "the caller's text is not changed";
    EXPECT_EQ(sdp.LoadSDP(text.data(), 0), -1);
    EXPECT_EQ(sdp.LoadSDP(text.data(), -4), -1);
    EXPECT_EQ(sdp.LoadSDP(nullptr, 10), -1);
    EXPECT_STREQ(sdp.GetVideoControl(), "abc") << "a refused load writes nothing";
    // A length shorter than the text reads only that much.
    ASSERT_EQ(sdp.LoadSDP(text.data(), static_cast<int>(text.size()) - 1), 0);
    EXPECT_STREQ(sdp.GetVideoControl(), "ab");
    // A zero byte ends the text.
    static const char kZ[] = "m=video 0 RTP/AVP 96\na=control:x\0\na=control:y";
    std::string z(kZ, sizeof kZ - 1);
    ASSERT_EQ(load(sdp, z), 0);
    EXPECT_STREQ(sdp.GetVideoControl(), "x");
}

TEST(Sdp, X265DescriptionWithItsOptionStringInTheFmtpLine) {
    // An RTSP server that passes x265's SEI on as sprop-sei: the encoder's
    // option string makes the fmtp line over 3 kB (fixture made from
    // GStreamer x265enc output).
    SDP sdp;
    std::string text = fixture("x265-sprop-sei.sdp");
    ASSERT_EQ(load(sdp, text), 0);
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 H265/90000");
    EXPECT_STREQ(sdp.GetVideoPropsPrmsSet(),
                 "QAEMAf//BAgAAAMAmAgAAAMAAD+VmAk=,QgEBBAgAAAMAmAgAAAMAAD+QAUEB4ilLKzSSZX/4AAgAC1BgYGBAAAADAEAAAAeC,"
                 "RAHBcrRiQA==");
    EXPECT_GT(std::string(sdp.GetVideoFmtp()).size(), 3000u);
    EXPECT_EQ(std::string(sdp.GetVideoFmtp()).rfind("96 sprop-vps=", 0), 0u);
    EXPECT_GT(SDP::GetFmtpParameter(sdp.GetVideoFmtp(), "sprop-sei").size(), 3000u);
}

TEST(Sdp, LongAttributeValues) {
    struct Case {
        const char* what;
        std::string text;
        std::string vcontrol, vformat, sets, config;
    };
    const std::string big(600, 'Z');
    const std::string filler = "x-encoder-options=" + std::string(60000, 'o');
    const std::string ctl(1023, 'c'), fmt = "96 " + std::string(118, 'H') + "/90000";
    const std::string head = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    const Case cases[] = {
        {"H.264 parameter sets longer than 511 characters",
         head + "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + big + ",aM=\r\n", "", "",
         big + ",aM=", ""},
        {"H.265 parameter sets behind a 60 kB parameter",
         head + "a=fmtp:96 " + filler + "; sprop-vps=V; sprop-sps=S; sprop-pps=P\r\na=control:v\r\n", "v", "",
         "V,S,P", ""},
        {"MPEG-4 config of 600 digits",
         head + "a=fmtp:96 profile-level-id=1;config=" + std::string(600, 'A') + "\r\n", "", "", "",
         std::string(600, 'A')},
        {"control of 1023 characters and rtpmap of 127 fit their fields",
         head + "a=control:" + ctl + "\r\na=rtpmap:" + fmt + "\r\n", ctl, fmt, "", ""},
        {"rtpmap of 128 characters counts as absent",
         head + "a=rtpmap:" + fmt + "0\r\n", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.text.size(), static_cast<size_t>(SDP::kMaxDescription));
        SDP sdp;
        ASSERT_EQ(load(sdp, c.text), 0);
        EXPECT_EQ(sdp.GetVideoControl(), c.vcontrol);
        EXPECT_EQ(sdp.GetVideoFormat(), c.vformat);
        EXPECT_EQ(sdp.GetVideoPropsPrmsSet(), c.sets);
        EXPECT_EQ(sdp.GetConfigFrame(), c.config);
        // The whole fmtp value, however long.
        size_t at = c.text.find("a=fmtp:");
        std::string fmtp = at == std::string::npos ? "" : c.text.substr(at + 7, c.text.find('\r', at) - at - 7);
        EXPECT_EQ(sdp.GetVideoFmtp(), fmtp);
    }
}

TEST(Sdp, DescriptionBeyondTheCapIsRefused) {
    SDP sdp;
    std::string text = "m=video 0 RTP/AVP 96\na=control:kept\n";
    ASSERT_EQ(load(sdp, text), 0);
    std::string huge = "m=video 0 RTP/AVP 96\na=control:new\na=x:" + std::string(SDP::kMaxDescription, 'x');
    EXPECT_EQ(load(sdp, huge), -1);
    EXPECT_STREQ(sdp.GetVideoControl(), "kept");
    EXPECT_NE(cvn::nettest::captured_log().find("Session description of"), std::string::npos);
}

}  // namespace
