/*
 * Picks the video codec from the stream path, cuts the matched parameter off, and leaves
 * connecting to the base class.
 */
#include "sonymjpegstreamer.h"

#include "text.h"

namespace cvn::tarnel {

// A path containing "/h264" is returned unchanged. Otherwise the path is cut at the match, along
// with everything behind it: "/image?speed=5&videocodec=h265&res=1" is requested as
// "/image?speed=5".
int sonymjpegstreamer::codec_from_path(std::string& path) {
    if (path.find("/h264") != std::string::npos || path.find("/H264") != std::string::npos) return TC_H264;
    struct Rule {
        const char* name;
        int codec;
    };
    static constexpr Rule kParams[] = {{"h264", TC_H264}, {"h265", TC_H265}, {"h263", TC_H263}};
    for (const Rule& r : kParams) {
        for (const char* form : {"?videocodec=", "&videocodec=", "?forcecodec=", "&forcecodec="}) {
            std::size_t at = path.find(std::string(form) + r.name);
            if (at == std::string::npos) continue;
            path.resize(at);
            return r.codec;
        }
    }
    // These two cut the character before the match as well (its '?' or '&').
    static constexpr Rule kForced[] = {{"forcecodec=mjpeg", TC_JPEG}, {"forcecodec=mpeg2", TC_MPEG2}};
    for (const Rule& r : kForced) {
        std::size_t at = path.find(r.name);
        if (at == std::string::npos) continue;
        // The match starts behind the separator, hence at - 1; the test keeps a match at position
        // 0 from wrapping around.
        path.resize(at > 0 ? at - 1 : 0);
        return r.codec;
    }
    return -1;
}

int sonymjpegstreamer::OnConnect() {
    _teardown();
    int codec = codec_from_path(m_videoPath);
    // With -1 the properties stay as they were.
    if (codec >= 0) {
        m_props.videocodec = codec;
        m_props.streamkind = TSK_BITSTREAM;
        m_props.audiocodec = TC_G711U;
    }
    return _connectstreams();
}

// Returns 1 only for a type it has taken over into m_props; null and other types leave the codec
// alone.
int sonymjpegstreamer::_onaudiotype(const char* audioType) {
    if (audioType && iequals(audioType, "audio/PCMU")) {
        m_props.audiocodec = TC_G711U;
        return 1;
    }
    return 0;
}

}  // namespace cvn::tarnel
