// Runs a recorded packet capture through a parser made by the factory for a
// fake streamer, and collects the frames the parser delivers.
#pragma once

#include "rtp_feed.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace cvn::parsertest {

struct CaptureCase {
    const char* name;     // captures/<folder>/<name>.rtp, captures/meta/<name>.{sdp,framemd5}
    const char* folder;
    int codec;            // TarnelCodec
    const char* decoder;  // libavcodec decoder name
    Form form;
    bool block;           // pass the session description's block as aux
};

inline std::ostream& operator<<(std::ostream& os, const CaptureCase& c) {
    return os << c.name << (c.block ? "+block" : "") << (c.form == Form::kBoschH264 ? "+bosch" : "");
}

// A test name for the case: the capture, and how it is handed over.
inline std::string case_name(const CaptureCase& c) {
    std::string n = c.name;
    if (c.block) n += "_block";
    if (c.form == Form::kBoschH264) n += "_bosch";
    if (c.form == Form::kRtsp && c.codec == cvn::tarnel::TC_H263) n += "_rtsp";
    return n;
}

inline std::string capture_dir() { return cvn::testing::source_dir() + "/parsing/tests/captures"; }
inline std::vector<Bytes> capture_packets(const CaptureCase& c) {
    return read_packets(capture_dir() + "/" + c.folder + "/" + c.name + ".rtp");
}
inline Sdp capture_sdp(const CaptureCase& c) { return read_sdp(capture_dir() + "/meta/" + c.name + ".sdp"); }
inline std::string capture_reference(const CaptureCase& c) { return capture_dir() + "/meta/" + c.name + ".framemd5"; }

inline Bytes capture_block(const CaptureCase& c, const Sdp& sdp) {
    if (!c.block) return {};
    return c.codec == cvn::tarnel::TC_MPEG4 ? configuration_block(sdp) : parameter_set_block(sdp);
}

struct Delivered {
    Bytes data;
    int sampletype = -1;
    int ms = 0;
};

// The frames of one run, in delivery order.
class Collector {
public:
    static void callback(void* user, void* data, int length, int ms) {
        auto* self = static_cast<Collector*>(user);
        int type = -1;
        void* info = nullptr;
        self->parser->GetCurrentSampleInfo(&type, &info);
        std::lock_guard lock(self->mutex);
        self->frames.push_back({Bytes(static_cast<const char*>(data), static_cast<std::size_t>(length)), type, ms});
        self->cv.notify_all();
    }
    cvn::snedra::CVN_Snedra* parser = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivered> frames;
};

inline std::int32_t ts_step(std::uint32_t to, std::uint32_t from) { return static_cast<std::int32_t>(to - from); }

// Packets that close the capture: its first pictures again, half a second
// after the last one, so that two more frames follow the capture's last (an
// H.264/H.265 picture only ends when the next one starts: three pictures).
inline std::vector<Bytes> closing_packets(const std::vector<Bytes>& packets, const CaptureCase& c, const Sdp& sdp) {
    std::vector<Bytes> out;
    if (packets.empty()) return out;
    std::uint32_t maxTs = rtp_ts(packets.front());
    for (const auto& p : packets)
        if (ts_step(rtp_ts(p), maxTs) > 0) maxTs = rtp_ts(p);
    const std::uint32_t ts = maxTs + static_cast<std::uint32_t>(sdp.clock / 2);
    std::uint16_t seq = static_cast<std::uint16_t>(rtp_seq(packets.back()) + 1);
    const bool nal = c.codec == cvn::tarnel::TC_H264 || c.codec == cvn::tarnel::TC_H265;
    // Pictures end at the marker bit.
    int pictures = 0;
    for (const auto& p : packets) {
        Bytes copy = p;
        set_rtp_seq(copy, seq++);
        set_rtp_ts(copy, ts);
        out.push_back(std::move(copy));
        if ((std::uint8_t(p[1]) & 0x80) && ++pictures == (nal ? 3 : 2)) break;
    }
    return out;
}

// Feeds the packets, then the closing pictures, and returns what was
// delivered before them. The buffer holds one frame: the second closing
// picture is only taken once the first was pulled, and the delivery thread
// pulls a frame only after the callback of the one before returned, so when
// the feed returns every frame of the capture has been handed over. Time
// stamps must advance within the capture.
inline std::vector<Delivered> run_capture(const CaptureCase& c, const std::vector<Bytes>& packets) {
    const Sdp sdp = capture_sdp(c);
    FakeStreamer streamer(cvn::tarnel::TSK_RTP, c.codec, sdp.payloadType, sdp.clock);
    Collector collector;
    auto* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    EXPECT_NE(parser, nullptr);
    if (!parser) return {};
    collector.parser = parser;
    parser->SetOnNewSampleCallBack(&Collector::callback, &collector);
    const Bytes block = capture_block(c, sdp);
    for (const auto& p : packets) streamer.feed(c.form, p, &block);
    for (const auto& p : closing_packets(capture_packets(c), c, sdp)) streamer.feed(c.form, p, &block);
    parser->Stop();
    cvn::snedra::DeleteSnedra(parser);
    // The first closing picture always arrived, the second may have; both
    // carry the latest stamp, half a second after every frame of the capture.
    auto& frames = collector.frames;
    EXPECT_FALSE(frames.empty()) << c;
    const int closingMs = frames.empty() ? 0 : frames.back().ms;
    while (!frames.empty() && frames.back().ms == closingMs) frames.pop_back();
    return std::move(frames);
}

inline std::vector<Bytes> frame_bytes(const std::vector<Delivered>& frames) {
    std::vector<Bytes> out;
    for (const auto& f : frames) out.push_back(f.data);
    return out;
}

}  // namespace cvn::parsertest
