// Sony (and Arecont) HTTP streams: the multipart connection with the video
// codec chosen by parameters of the stream path.
#pragma once

#include "AxisMJPGStreamer.h"

namespace cvn::tarnel {

class sonymjpegstreamer : public AxisMJPGStreamer {
public:
    sonymjpegstreamer() = default;
    ~sonymjpegstreamer() override = default;

    // The codec rules on a stream path: the codec (or -1 when no rule
    // matched) and the path as it is requested.
    static int codec_from_path(std::string& path);

protected:
    int OnConnect() override;
    int _onaudiotype(const char* audioType) override;
};

}  // namespace cvn::tarnel
