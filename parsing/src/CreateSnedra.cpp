// The parser factory: stream kind and video codec of the streamer choose the
// class.
#include "ParserTable.h"

#include "CiscoMJPGSnedra.h"
#include "DispatcherParser.h"
#include "MJPGSnedra.h"
#include "MobotixMxPEG.h"
#include "SonyH263Snedra.h"
#include "SonyH264BSSnedra.h"
#include "SonyMPEG2Snedra.h"
#include "SonyMPEG4Snedra.h"

#include "RTPH263Snedra.h"
#include "RTPH264Snedra.h"
#include "RTPH265Snedra.h"
#include "RTPMJPEGSnedra.h"
#include "RTPMPEG2Snedra.h"
#include "RTPMPEG4Snedra.h"

#include <cvnkit/platform/trace.h>
#include <cvnkit/tarnel.h>

#include <new>

namespace cvn::snedra {

using namespace cvn::tarnel;

namespace {
// Gives each row its constructor as a plain function pointer. A failed allocation returns null
// instead of throwing; make_row passes that on and CreateSnedra traces it.
template <class T>
CVN_Snedra* make() {
    return new (std::nothrow) T;
}

// The first matching row wins, so the kAnyCodec row of TSK_BITSTREAM must stay behind its codec
// rows: ahead of them it would send H.264 to MJPGSnedra. A userFormat of -1 leaves the parser's
// format as it is.
constexpr ParserRow kRows[] = {
    {TSK_BITSTREAM, TC_H264, "SonyH264BSSnedra", make<SonyH264BSSnedra>, -1},
    {TSK_BITSTREAM, TC_MPEG4, "SonyMPEG4Snedra", make<SonyMPEG4Snedra>, -1},
    {TSK_BITSTREAM, TC_MPEG2, "SonyMPEG2Snedra", make<SonyMPEG2Snedra>, -1},
    {TSK_BITSTREAM, TC_H263, "SonyH263Snedra", make<SonyH263Snedra>, -1},
    {TSK_BITSTREAM, kAnyCodec, "MJPGSnedra", make<MJPGSnedra>, -1},
    {TSK_MOBOTIX_MJPEG, kAnyCodec, "MJPGSnedra", make<MJPGSnedra>, -1},
    {TSK_RTP, TC_JPEG, "RTPMJPEGSnedra", make<RTPMJPEGSnedra>, -1},
    {TSK_RTP, TC_MPEG4, "RTPMPEG4Snedra", make<RTPMPEG4Snedra>, -1},
    {TSK_RTP, TC_H263, "RTPH263Snedra", make<RTPH263Snedra>, -1},
    {TSK_RTP, TC_H264, "RTPH264Snedra", make<RTPH264Snedra>, -1},
    {TSK_RTP, TC_MPEG2, "RTPMPEG2Snedra", make<RTPMPEG2Snedra>, -1},
    {TSK_RTP, TC_H265, "RTPH265Snedra", make<RTPH265Snedra>, -1},
    {TSK_SONY_UDP, kAnyCodec, "RTPMPEG4Snedra", make<RTPMPEG4Snedra>, -1},
    // The MxPEG flag: without it the class reports plain JPEG.
    {TSK_MXPEG, kAnyCodec, "MobotixMxPEG", make<MobotixMxPEG>, KLR_VF_MxPEG},
    {TSK_CISCO_MJPEG, kAnyCodec, "CiscoMJPGSnedra", make<CiscoMJPGSnedra>, -1},
    {TSK_SONY_H264, kAnyCodec, "SonyH264BSSnedra", make<SonyH264BSSnedra>, -1},
};

// Kept apart from kRows because props.dispatcher selects it, not the stream kind; CreateSnedra
// sets its format from the codec afterwards.
constexpr ParserRow kDispatcherRow = {TSK_BITSTREAM, kAnyCodec, "DispatcherParser", make<DispatcherParser>, -1};

CVN_Snedra* make_row(const ParserRow* row) {
    if (!row || !row->make) return nullptr;
    CVN_Snedra* parser = row->make();
    if (parser && row->userFormat >= 0) parser->SetUserSampleFormat(row->userFormat);
    return parser;
}
}  // namespace

std::span<const ParserRow> parser_table() { return kRows; }

// Null when no row fits, as for TSK_RTP with an unlisted codec: that kind has no kAnyCodec row to
// fall back on.
const ParserRow* find_parser_row(int streamkind, int codec) {
    for (const auto& row : kRows)
        if (row.streamkind == streamkind && (row.codec == codec || row.codec == kAnyCodec)) return &row;
    return nullptr;
}

const ParserRow& dispatcher_row() { return kDispatcherRow; }

// Codecs without a case count as JPEG, whose pictures frame_type treats as decodable on their own.
int dispatcher_format(int codec) {
    switch (codec) {
        case TC_MPEG4: return KLR_VF_MPEG4;
        case TC_H263: return KLR_VF_H263;
        case TC_H264: return KLR_VF_H264;
        case TC_MPEG2: return KLR_VF_MPEG2;
        case TC_H265: return KLR_VF_H265;
        default: return KLR_VF_JPG;
    }
}

// Builds, configures and starts a parser, then connects it to the streamer. The caller owns the
// result and ends it with DeleteSnedra. Null comes back without a streamer, a matching row or
// memory.
CVN_Snedra* CreateSnedra(CVN_Tarnel* streamer, int buffering) {
    if (!streamer) return nullptr;
    _tarnelproperties props{};
    streamer->GetProperties(&props);
    CVN_Snedra* parser = nullptr;
    if (props.dispatcher == 1) {
        parser = make_row(&kDispatcherRow);
        if (parser) parser->SetUserSampleFormat(dispatcher_format(props.videocodec));
    } else {
        parser = make_row(find_parser_row(props.streamkind, props.videocodec));
    }
    if (!parser) {
        cvn::platform::trace("No video parser for stream kind %d, codec %d%s\n", props.streamkind, props.videocodec,
                             props.dispatcher == 1 ? " (relay)" : "");
        return nullptr;
    }
    // Initialize derives the buffer configuration and the frame step from these, so they must be
    // set first.
    parser->m_framerate = props.framerate;
    parser->m_clockrate = props.videoclockrate;
    parser->m_payloadtype = props.videopayloadtype;
    parser->m_buffering = buffering != 0;
    parser->Initialize();
    // Connected last: blocks may arrive as soon as the callback is registered, and they need a
    // configured frame buffer.
    streamer->SetVideoRecivedCallback(&CVN_Snedra::_videocallback, parser);
    return parser;
}

CVN_Snedra* CreateSnedra(CVN_Tarnel* streamer) { return CreateSnedra(streamer, 0); }

// Only constructs: stream properties, Initialize and the streamer's callback are left to the
// caller. TSK_BITSTREAM ignores the codec and gives the kAnyCodec row, MJPGSnedra.
CVN_Snedra* CreateSnedra(int streamkind, int codec) {
    if (streamkind == TSK_BITSTREAM) return make_row(find_parser_row(TSK_BITSTREAM, kAnyCodec));
    if (streamkind == TSK_RTP &&
        (codec == TC_MPEG4 || codec == TC_H263 || codec == TC_H264 || codec == TC_MPEG2))
        return make_row(find_parser_row(streamkind, codec));
    return nullptr;
}

}  // namespace cvn::snedra
