// The factory's table, visible to the library and its tests.
#pragma once

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

enum class StreamerClass {
    None,
    axisrtpstreamer,
    AxisRTSPStreamer,
    AxisRTPHTTPStreamer,
    AxisRTPHTTPStreamerPersistent,  // one persistent POST connection
    AxisMJPGStreamer,
    AxisMJPGStreamerRetryPause,     // 500 ms before the authenticated retry
    BoschRTPStreamer,
    GenericSPJPEGStreamer,
    GenericSPJPEGStreamerPerPicture,  // one connection per picture
    SonyUDPstreamer,
    SonyUDPstreamerUnicast,
    sonymjpegstreamer,
    PanasonicRUDP,
    panasonichttpstreamer,
    PanasonicMJPGStreamer,
    MobotixJPEG,
    PelcoUDPStreamer,
    PelcoREST,
    PelcoJPEG,
    stdfilestreamer,
    BelroAudioStreamer,
    CVN_VIVOTEK,
    ACTI_TCP,
    ciscortpstreamer,
    CiscoRTSPStreamer,
    DispatcherStreamer,
};

// One cell of the table: the class and the settings applied after
// construction (-1 = keep the class's own value).
struct FactoryCell {
    StreamerClass cls = StreamerClass::None;
    int kind = -1;
    int codec = -1;
    int audioCodec = -1;
    bool multicast = false;     // RTSP SETUP asks for a multicast transport
    int boschTransport = 0;     // RCP+ media transport code
};

FactoryCell factory_cell(int brand, int transport);
// A new object of the cell's class with its class settings applied, or null
// when the class is not part of this build or memory ran out.
CVN_Tarnel* construct_streamer(const FactoryCell& cell);

}  // namespace cvn::tarnel
