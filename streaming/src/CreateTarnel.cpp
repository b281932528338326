// The streamer factory: one table row per brand, one cell per transport.
#include <new>

#include <brevik.h>

#include "BoschRTPStreamer.h"
#include "BelroAudioStreamer.h"
#include "stdfilestreamer.h"
#include "AxisMJPGStreamer.h"
#include "DispatcherStreamer.h"
#include "GenericSPJPEGStreamer.h"
#include "PelcoJPEG.h"
#include "PelcoREST.h"
#include "PelcoUDPStreamer.h"
#include "ACTI_TCP.h"
#include "CVN_VIVOTEK.h"
#include "SonyUDPstreamer.h"
#include "PanasonicMJPGStreamer.h"
#include "PanasonicRUDP.h"
#include "panasonichttpstreamer.h"
#include "axisrtpstreamer.h"
#include "ciscortpstreamer.h"
#include "sonymjpegstreamer.h"
#include "factory.h"

namespace cvn::tarnel {

namespace {

using C = StreamerClass;

// The answer for a combination without a streamer; CreateTarnel turns it into nullptr.
constexpr FactoryCell none{};
constexpr FactoryCell cell(C c) { return FactoryCell{c}; }
// Presets stream kind and video codec. A value of -1 leaves what the constructor chose, since
// CreateTarnel applies only values from 0 up.
constexpr FactoryCell kind_codec(C c, int kind, int codec) {
    FactoryCell f{c};
    f.kind = kind;
    f.codec = codec;
    return f;
}
// The flag takes effect only for axisrtpstreamer and PelcoUDPStreamer, the two cases of
// construct_streamer that read it.
constexpr FactoryCell multicast(C c) {
    FactoryCell f{c};
    f.multicast = true;
    return f;
}
// The number is translated here, so the cell already holds the value that SetTransport receives.
constexpr FactoryCell bosch(int transport) {
    FactoryCell f{C::BoschRTPStreamer};
    f.boschTransport = bosch_rcp_transport(transport);
    return f;
}

// Columns: transports 1 to 5, then every other value.
struct FactoryRow {
    int brand;
    FactoryCell cells[6];
};

// Shared cells that rows below pick one by one, so a change here reaches each brand that uses the
// cell.
constexpr FactoryCell kAxisLike[6] = {multicast(C::axisrtpstreamer), cell(C::axisrtpstreamer),
                                      cell(C::AxisRTSPStreamer),     cell(C::AxisRTPHTTPStreamer),
                                      cell(C::AxisMJPGStreamer),     none};

// Only transport 4 and the last column vary. TB_VIVOTEK, for example, passes CVN_VIVOTEK for both,
// while TB_DLINK passes it for transport 4 and none for the rest.
constexpr FactoryRow row_like_axis(int brand, FactoryCell t4, FactoryCell other) {
    FactoryRow r{brand, {kAxisLike[0], kAxisLike[1], kAxisLike[2], t4, kAxisLike[4], other}};
    return r;
}

// For brands whose streamer does not depend on the transport, including values outside 1 to 5.
constexpr FactoryRow row_all(int brand, FactoryCell c) { return FactoryRow{brand, {c, c, c, c, c, c}}; }

// factory_cell stops at the first row of a brand, so a second row for the same brand would have no
// effect. Cells are found by position, so their order within a row is part of the meaning.
constexpr FactoryRow kRows[] = {
    row_like_axis(TB_AXIS, cell(C::AxisRTPHTTPStreamer), none),
    row_like_axis(TB_GENERIC, cell(C::AxisRTPHTTPStreamer), none),
    {TB_3S,
     {kAxisLike[0], kAxisLike[1], kAxisLike[2], cell(C::AxisRTPHTTPStreamerPersistent), kAxisLike[4], none}},
    {TB_LILIN,
     {kAxisLike[0], kAxisLike[1], kAxisLike[2], kAxisLike[3], cell(C::AxisMJPGStreamerRetryPause), none}},
    {TB_BOSCH, {bosch(1), bosch(2), bosch(3), bosch(4), cell(C::GenericSPJPEGStreamer), none}},
    {TB_SONY,
     {cell(C::SonyUDPstreamer), cell(C::SonyUDPstreamerUnicast), cell(C::SonyUDPstreamer),
      kind_codec(C::sonymjpegstreamer, TSK_BITSTREAM, TC_MPEG4), cell(C::sonymjpegstreamer),
      cell(C::SonyUDPstreamer)}},
    {TB_PANASONIC,
     {cell(C::PanasonicRUDP), cell(C::PanasonicRUDP), none, cell(C::panasonichttpstreamer),
      cell(C::PanasonicMJPGStreamer), none}},
    {TB_MOBOTIX,
     {none, none, none, [] {
          // kind_codec takes no audio codec, so a lambda called on the spot adds it while the
          // table stays a constant.
          FactoryCell f = kind_codec(C::MobotixJPEG, TSK_MXPEG, -1);
          f.audioCodec = TC_G711U;
          return f;
      }(),
      kind_codec(C::AxisMJPGStreamer, TSK_MOBOTIX_MJPEG, -1), none}},
    {TB_PELCO,
     {multicast(C::PelcoUDPStreamer), cell(C::PelcoUDPStreamer), none, cell(C::PelcoREST), cell(C::PelcoJPEG),
      none}},
    row_all(TB_FILE, cell(C::stdfilestreamer)),
    row_all(TB_BELRO_AUDIO, cell(C::BelroAudioStreamer)),
    row_like_axis(TB_VIVOTEK, cell(C::CVN_VIVOTEK), cell(C::CVN_VIVOTEK)),
    {TB_ACTI, {multicast(C::axisrtpstreamer), cell(C::axisrtpstreamer), none, none, cell(C::ACTI_TCP), none}},
    {TB_CISCO,
     {multicast(C::axisrtpstreamer), cell(C::ciscortpstreamer), cell(C::CiscoRTSPStreamer),
      cell(C::AxisRTPHTTPStreamer), kind_codec(C::AxisMJPGStreamer, TSK_CISCO_MJPEG, -1), none}},
    row_like_axis(TB_DLINK, cell(C::CVN_VIVOTEK), none),
    {TB_ARECONT,
     {multicast(C::axisrtpstreamer), cell(C::axisrtpstreamer), cell(C::AxisRTSPStreamer),
      kind_codec(C::sonymjpegstreamer, TSK_BITSTREAM, TC_MPEG4), cell(C::sonymjpegstreamer), none}},
    row_all(TB_SPJPEG, cell(C::GenericSPJPEGStreamerPerPicture)),
    [] {
        // Index 4 is transport 5: there the streamer keeps the codec of its constructor, while the
        // other columns preset MPEG4.
        FactoryRow r = row_all(TB_DISPATCHER, kind_codec(C::DispatcherStreamer, TSK_BITSTREAM, TC_MPEG4));
        r.cells[4] = cell(C::DispatcherStreamer);
        return r;
    }(),
};

}  // namespace

// An unknown brand gets the empty cell.
FactoryCell factory_cell(int brand, int transport) {
    for (const FactoryRow& r : kRows) {
        if (r.brand != brand) continue;
        // Transport 3 gives column 2; 0, 6 and negative values give column 5, so the index stays
        // inside the six cells.
        int column = (transport >= 1 && transport <= 5) ? transport - 1 : 5;
        return r.cells[column];
    }
    return none;
}

// The caller owns the result and gives it back through DeleteTarnel. nullptr stands for an empty
// cell, a class that construct_streamer does not build, or an exception during construction.
CVN_Tarnel* CreateTarnel(int brand, int transport) {
    FactoryCell c = factory_cell(brand, transport);
    if (c.cls == StreamerClass::None) return nullptr;
    CVN_Tarnel* s = nullptr;
    try {
        s = construct_streamer(c);
    } catch (...) {
        // Nothing thrown inside the library reaches the host.
        cvn::log::ilog_error("CreateTarnel(%d, %d): construction failed", brand, transport);
        return nullptr;
    }
    if (!s) return nullptr;
    // These come after construction, because they replace what the constructor set. For TB_SONY
    // with transport 4, sonymjpegstreamer starts with MPEG4 instead of its own default.
    if (c.kind >= 0) s->m_props.streamkind = c.kind;
    if (c.codec >= 0) s->m_props.videocodec = c.codec;
    if (c.audioCodec >= 0) s->m_props.audiocodec = c.audioCodec;
    s->SetBrand(brand);
    return s;
}

// Deletes through the base class, whose destructor is virtual; nullptr is allowed and does
// nothing.
void DeleteTarnel(CVN_Tarnel* streamer) { delete streamer; }

}  // namespace cvn::tarnel

namespace cvn::tarnel {

// Several enumerators can lead to one class with different settings, so the variant is fixed here
// and not in the table. Exceptions from new or a constructor pass through to CreateTarnel, which
// catches them.
CVN_Tarnel* construct_streamer(const FactoryCell& c) {
    switch (c.cls) {
    case StreamerClass::axisrtpstreamer: {
        auto* s = new axisrtpstreamer;
        // Called for both values, so the unicast cells switch multicast off explicitly.
        s->SetMulticast(c.multicast);
        return s;
    }
    case StreamerClass::AxisRTSPStreamer: return new AxisRTSPStreamer;
    case StreamerClass::AxisRTPHTTPStreamer: return new AxisRTPHTTPStreamer(true);
    // The same class as the case above; only the constructor argument differs.
    case StreamerClass::AxisRTPHTTPStreamerPersistent: return new AxisRTPHTTPStreamer(false);
    case StreamerClass::ciscortpstreamer: return new ciscortpstreamer;
    case StreamerClass::CiscoRTSPStreamer: return new CiscoRTSPStreamer;
    case StreamerClass::BoschRTPStreamer: {
        auto* s = new BoschRTPStreamer;
        s->SetTransport(c.boschTransport);
        return s;
    }
    case StreamerClass::AxisMJPGStreamer: return new AxisMJPGStreamer;
    case StreamerClass::AxisMJPGStreamerRetryPause: return new AxisMJPGStreamer(500);
    case StreamerClass::MobotixJPEG: return new MobotixJPEG;
    case StreamerClass::sonymjpegstreamer: return new sonymjpegstreamer;
    case StreamerClass::GenericSPJPEGStreamer: return new GenericSPJPEGStreamer(false);
    case StreamerClass::GenericSPJPEGStreamerPerPicture: return new GenericSPJPEGStreamer(true);
    case StreamerClass::PelcoJPEG: return new PelcoJPEG;
    case StreamerClass::PelcoREST: return new PelcoREST;
    case StreamerClass::PelcoUDPStreamer: return new PelcoUDPStreamer(c.multicast);
    case StreamerClass::ACTI_TCP: return new ACTI_TCP;
    case StreamerClass::CVN_VIVOTEK: return new CVN_VIVOTEK;
    case StreamerClass::SonyUDPstreamer: return new SonyUDPstreamer;
    // In the table only transport 2 of TB_SONY leads here; the other SonyUDPstreamer cells leave
    // the unicast setting untouched.
    case StreamerClass::SonyUDPstreamerUnicast: {
        auto* s = new SonyUDPstreamer;
        s->SetUnicast(true);
        return s;
    }
    case StreamerClass::PanasonicRUDP: return new PanasonicRUDP;
    case StreamerClass::panasonichttpstreamer: return new panasonichttpstreamer;
    case StreamerClass::PanasonicMJPGStreamer: return new PanasonicMJPGStreamer;
    case StreamerClass::DispatcherStreamer: return new DispatcherStreamer;
    case StreamerClass::BelroAudioStreamer: return new BelroAudioStreamer;
    case StreamerClass::stdfilestreamer: return new stdfilestreamer;
    default:
        // Classes of the camera makers' own protocols are not part of this build.
        return nullptr;
    }
}

}  // namespace cvn::tarnel
