// Recordings for the player's tests: a clip made with ffmpeg, cut into
// frames and written with Tessel's writer, frames 40 ms apart.
#pragma once

#include <clips.h>
#include <tessel_writer.h>

#include <stdexcept>
#include <string>

namespace cvn::halvin::testing {

inline std::uint8_t tessel_codec(cvn::testing::ClipCodec c) {
    using cvn::testing::ClipCodec;
    switch (c) {
    case ClipCodec::H264: return cvn::tessel::TSL_VC_H264;
    case ClipCodec::H265: return cvn::tessel::TSL_VC_H265;
    case ClipCodec::MPEG4: return cvn::tessel::TSL_VC_MPEG4;
    case ClipCodec::H263: return cvn::tessel::TSL_VC_H263;
    default: return cvn::tessel::TSL_VC_JPEG;
    }
}

// An H.264 or H.265 access unit holding an IDR (or IRAP) picture; every
// frame of the other codecs counts as a key frame.
inline bool is_key_frame(cvn::testing::ClipCodec c, const std::string& f) {
    using cvn::testing::ClipCodec;
    if (c != ClipCodec::H264 && c != ClipCodec::H265) return true;
    for (std::size_t i = 0; i + 3 < f.size(); ++i) {
        if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
        const auto b = static_cast<unsigned char>(f[i + 3]);
        if (c == ClipCodec::H264 && (b & 0x1F) == 5) return true;
        if (c == ClipCodec::H265 && ((b >> 1) & 0x3F) >= 16 && ((b >> 1) & 0x3F) <= 21) return true;
    }
    return false;
}

// Writes `dsc` from the clip; frame i (from 1) is dated first + (i-1)*40 ms.
inline void write_recording(const std::string& dsc, const cvn::testing::DecodedClip& clip, cvn::testing::ClipCodec codec,
                            cvn::tessel::FileTime first, int width, int height) {
    cvn::tessel::CRecWriter w;
    cvn::tessel::RecordingInfo info;
    info.name = "test";
    info.codec = tessel_codec(codec);
    info.width = width;
    info.height = height;
    info.frames = static_cast<std::int32_t>(clip.frames.size());
    if (w.Create(dsc, info) != cvn::tessel::TSL_OK) throw std::runtime_error("cannot create " + dsc);
    const bool config_from_frame = codec == cvn::testing::ClipCodec::H264 || codec == cvn::testing::ClipCodec::H265 ||
                                   codec == cvn::testing::ClipCodec::MPEG4;
    const std::string config = config_from_frame ? clip.config : std::string();
    w.WriteConfig(reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        const std::string& f = clip.frames[i];
        if (w.WriteFrame(reinterpret_cast<const std::uint8_t*>(f.data()), f.size(),
                         first + cvn::tessel::FileTime(i) * 40 * cvn::tessel::kTicksPerMillisecond,
                         is_key_frame(codec, f)) != cvn::tessel::TSL_OK)
            throw std::runtime_error("cannot write frame " + std::to_string(i + 1));
    }
    if (w.Finish() != cvn::tessel::TSL_OK) throw std::runtime_error("cannot finish " + dsc);
}

}  // namespace cvn::halvin::testing
