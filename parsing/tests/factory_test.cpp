// The parser factory: every row of the stream-kind and codec table, the
// rows whose classes come later (pending), registration on the streamer and
// the parser's life cycle.
#include "CiscoMJPGSnedra.h"
#include "DispatcherParser.h"
#include "MJPGSnedra.h"
#include "MobotixMxPEG.h"
#include "SonyH263Snedra.h"
#include "SonyH264BSSnedra.h"
#include "SonyMPEG2Snedra.h"
#include "SonyMPEG4Snedra.h"
#include "ParserTable.h"
#include "RTPH263Snedra.h"
#include "RTPH264Snedra.h"
#include "RTPH265Snedra.h"
#include "RTPMJPEGSnedra.h"
#include "RTPMPEG2Snedra.h"
#include "RTPMPEG4Snedra.h"
#include "rtp_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

namespace cvn::snedra {
namespace {

using namespace cvn::tarnel;
using cvn::parsertest::FakeStreamer;

// One row pairs what the streamer announces (kind, codec, relay flag) with what the factory must
// answer. Pointers to typeid results can sit in a constant table because type_info objects live
// until the program ends.
struct Expected {
    int kind, codec, dispatcher;
    const std::type_info* type;  // null: no parser, or (with a name) a class still to come
    const char* pending;
    int format;
};

// The codec does not decide every row: a bitstream marked TC_H265 and a TSK_MOBOTIX_MJPEG stream
// marked TC_H264 both expect MJPGSnedra with the JPG format. Kind, codec and relay flag together
// must stay unique, since the test names are built from them.
const Expected kTable[] = {
    {TSK_BITSTREAM, TC_H264, 0, &typeid(SonyH264BSSnedra), nullptr, KLR_VF_H264},
    {TSK_BITSTREAM, TC_MPEG4, 0, &typeid(SonyMPEG4Snedra), nullptr, KLR_VF_MPEG4},
    {TSK_BITSTREAM, TC_MPEG2, 0, &typeid(SonyMPEG2Snedra), nullptr, KLR_VF_MPEG2},
    {TSK_BITSTREAM, TC_H263, 0, &typeid(SonyH263Snedra), nullptr, KLR_VF_H263},
    {TSK_BITSTREAM, TC_JPEG, 0, &typeid(MJPGSnedra), nullptr, KLR_VF_JPG},
    {TSK_BITSTREAM, TC_H265, 0, &typeid(MJPGSnedra), nullptr, KLR_VF_JPG},
    {TSK_MOBOTIX_MJPEG, TC_H264, 0, &typeid(MJPGSnedra), nullptr, KLR_VF_JPG},
    {TSK_RTP, TC_JPEG, 0, &typeid(RTPMJPEGSnedra), nullptr, KLR_VF_JPG},
    {TSK_RTP, TC_MPEG4, 0, &typeid(RTPMPEG4Snedra), nullptr, KLR_VF_MPEG4},
    {TSK_RTP, TC_H263, 0, &typeid(RTPH263Snedra), nullptr, KLR_VF_H263},
    {TSK_RTP, TC_H264, 0, &typeid(RTPH264Snedra), nullptr, KLR_VF_H264},
    {TSK_RTP, TC_MPEG2, 0, &typeid(RTPMPEG2Snedra), nullptr, KLR_VF_MPEG2},
    {TSK_RTP, TC_H265, 0, &typeid(RTPH265Snedra), nullptr, KLR_VF_H265},
    {TSK_RTP, TC_MXPEG, 0, nullptr, nullptr, 0},
    {TSK_SONY_UDP, 0, 0, &typeid(RTPMPEG4Snedra), nullptr, KLR_VF_MPEG4},
    {TSK_MXPEG, TC_MXPEG, 0, &typeid(MobotixMxPEG), nullptr, KLR_VF_MxPEG},
    {TSK_CISCO_MJPEG, TC_JPEG, 0, &typeid(CiscoMJPGSnedra), nullptr, KLR_VF_JPG},
    {TSK_SONY_H264, TC_H264, 0, &typeid(SonyH264BSSnedra), nullptr, KLR_VF_H264},
    {23, TC_H264, 0, nullptr, nullptr, 0},
    // The relay flag wins over every kind.
    {TSK_RTP, TC_H264, 1, &typeid(DispatcherParser), nullptr, KLR_VF_H264},
};

class FactoryTable : public ::testing::TestWithParam<Expected> {};

TEST_P(FactoryTable, ChoosesTheClassOfTheRow) {
    const Expected& e = GetParam();
    FakeStreamer streamer(e.kind, e.codec, 96, 90000);
    // The flag has to be set before CreateSnedra, which picks the class during that call.
    streamer.props().dispatcher = e.dispatcher;
    CVN_Snedra* parser = CreateSnedra(&streamer, 0);
    if (!e.type) {
        EXPECT_EQ(parser, nullptr);
        EXPECT_FALSE(streamer.registered()) << "a refused stream leaves the streamer untouched";
        if (e.pending) {
            // All relayed streams share one row whatever their kind and codec, which is why the
            // format is checked separately through dispatcher_format.
            const ParserRow* row = e.dispatcher ? &dispatcher_row() : find_parser_row(e.kind, e.codec);
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->className, e.pending);
            EXPECT_EQ(row->make, nullptr);
            if (e.dispatcher) {
                EXPECT_EQ(dispatcher_format(e.codec), e.format);
            }
            if (e.kind == TSK_MXPEG) {
                EXPECT_EQ(row->userFormat, KLR_VF_MxPEG) << "the MxPEG flag";
            }
            // GTEST_SKIP returns from the test body, so a pending row is reported as skipped and
            // not as passed.
            GTEST_SKIP() << "pending: " << e.pending << " (kind " << e.kind << ", codec " << e.codec << ")";
        }
        return;
    }
    ASSERT_NE(parser, nullptr);
    // typeid on the dereferenced pointer gives the dynamic type, so the match is exact: a class
    // derived from the expected one would fail.
    EXPECT_TRUE(typeid(*parser) == *e.type) << typeid(*parser).name();
    EXPECT_EQ(parser->GetSampleFormat(), e.format);
    EXPECT_TRUE(streamer.registered());
    // The context is what the streamer hands back as the first argument of the callback, so it
    // must be this very parser.
    EXPECT_EQ(streamer.context(), parser);
    parser->Stop();
    DeleteSnedra(parser);
}

// gtest wants unique names made of letters, digits and underscores. The suffix separates the two
// TSK_RTP/TC_H264 rows, which differ only in the relay flag. A negative kind or codec would put a
// minus sign in the name.
INSTANTIATE_TEST_SUITE_P(Rows, FactoryTable, ::testing::ValuesIn(kTable), [](const auto& info) {
    return "kind" + std::to_string(info.param.kind) + "_codec" + std::to_string(info.param.codec) +
           (info.param.dispatcher ? "_relay" : "");
});

TEST(Factory, RelayFormatsFollowTheCodec) {
    EXPECT_EQ(dispatcher_format(TC_MPEG4), KLR_VF_MPEG4);
    EXPECT_EQ(dispatcher_format(TC_H263), KLR_VF_H263);
    EXPECT_EQ(dispatcher_format(TC_MPEG2), KLR_VF_MPEG2);
    EXPECT_EQ(dispatcher_format(TC_H265), KLR_VF_H265);
    EXPECT_EQ(dispatcher_format(TC_JPEG), KLR_VF_JPG);
    // TC_MXPEG gets the JPG format when relayed, while the TSK_MXPEG parser in the table reports
    // KLR_VF_MxPEG.
    EXPECT_EQ(dispatcher_format(TC_MXPEG), KLR_VF_JPG);
}

TEST(Factory, NullStreamerAndNullParser) {
    // nullptr cannot convert to int, so this picks the streamer overload and not the one taking
    // kind and codec.
    EXPECT_EQ(CreateSnedra(nullptr, 1), nullptr);
    DeleteSnedra(nullptr);
}

// The overload without a streamer follows its own choices. RTP with JPEG or H265 gives null here
// though the table has parsers for both, and a TC_H264 bitstream gives MJPGSnedra instead of
// SonyH264BSSnedra.
TEST(Factory, BareParsersAreNeitherRunningNorRegistered) {
    CVN_Snedra* h264 = CreateSnedra(TSK_RTP, TC_H264);
    ASSERT_NE(h264, nullptr);
    EXPECT_TRUE(typeid(*h264) == typeid(RTPH264Snedra));
    DeleteSnedra(h264);
    for (int codec : {TC_MPEG4, TC_H263, TC_MPEG2}) {
        CVN_Snedra* p = CreateSnedra(TSK_RTP, codec);
        EXPECT_NE(p, nullptr) << codec;
        DeleteSnedra(p);
    }
    EXPECT_EQ(CreateSnedra(TSK_RTP, TC_JPEG), nullptr);
    EXPECT_EQ(CreateSnedra(TSK_RTP, TC_H265), nullptr);
    EXPECT_EQ(CreateSnedra(TSK_SONY_UDP, TC_MPEG4), nullptr);
    CVN_Snedra* cutter = CreateSnedra(TSK_BITSTREAM, TC_H264);
    ASSERT_NE(cutter, nullptr);
    EXPECT_TRUE(typeid(*cutter) == typeid(MJPGSnedra));
    DeleteSnedra(cutter);
}

// A parser that only counts what reaches it.
class CountingParser : public CVN_Snedra {
public:
    // Stopping here, and not later in the base destructor, matters because ReceiveSample no longer
    // dispatches to this class once this destructor has finished.
    ~CountingParser() override { Stop(); }
    int ReceiveSample(void*, void*, int) override {
        ++calls;
        // A non-zero result lets the test show that _videocallback returns 0 whatever the parser
        // answers.
        return 7;
    }
    int calls = 0;
};

TEST(Factory, DataAfterStopNeverReachesTheParser) {
    CountingParser p;
    p.Initialize();
    int byte = 0;
    EXPECT_EQ(CVN_Snedra::_videocallback(&p, nullptr, &byte, 1), 0) << "never ends the streamer's loop";
    EXPECT_EQ(p.calls, 1);
    p.Stop();
    // A second Stop in a row must be harmless.
    p.Stop();
    CVN_Snedra::_videocallback(&p, nullptr, &byte, 1);
    EXPECT_EQ(p.calls, 1);
    // Initialize starts again.
    p.Initialize();
    CVN_Snedra::_videocallback(&p, nullptr, &byte, 1);
    // Three blocks were offered and the one sent while stopped was dropped, so both counters stand
    // at 2. Initialize therefore resumes the block count and does not reset it.
    EXPECT_EQ(p.calls, 2);
    // Only what reached the running parser is counted.
    EXPECT_EQ(p.ReceivedBlocks(), 2u);
}

TEST(Factory, StopThenDeleteWhileTheStreamerStillHoldsTheCallback) {
    FakeStreamer streamer(TSK_RTP, TC_H264, 96, 90000);
    CVN_Snedra* parser = CreateSnedra(&streamer);
    ASSERT_NE(parser, nullptr);
    parser->Stop();
    // The streamer's thread may still call in between Stop and Disconnect.
    std::string packet("\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x65\x88", 14);
    // The packet is a 12-byte RTP header, with payload type 96 (0x60) as given to the streamer,
    // and two bytes of H.264 payload. Its length is passed explicitly because the zero bytes would
    // otherwise end the string early. There is no expectation here: the test passes if the late
    // call does no harm.
    streamer.feed(cvn::parsertest::Form::kRtsp, packet);
    parser->Stop();
    // The callback is cleared before the delete, otherwise the streamer would keep a pointer to a
    // destroyed parser.
    streamer.SetVideoRecivedCallback(nullptr, nullptr);
    DeleteSnedra(parser);
}

TEST(Factory, DefaultCallbackAndSampleInfo) {
    CountingParser p;
    // Both outputs start with values other than the expected ones, so the checks prove that
    // GetCurrentSampleInfo really writes 0 and null.
    int type = -1;
    void* info = &type;
    EXPECT_EQ(p.GetCurrentSampleInfo(&type, &info), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(p.GetSampleFormat(), KLR_VF_UNKNOWN);
    p.SetOnNewSampleCallBack(nullptr, nullptr);  // null falls back to the empty default
    // The default callback must accept null arguments and simply return.
    CVN_Snedra::_onnewsample(nullptr, nullptr, 0, 0);
}

}  // namespace
}  // namespace cvn::snedra
