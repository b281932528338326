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
    // Waits until a frame stamped at least `ms` arrived.
    bool wait_for_stamp(int ms, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] {
            for (const auto& f : frames)
                if (f.ms >= ms) return true;
            return false;
        });
    }

    cvn::snedra::CVN_Snedra* parser = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivered> frames;
};

inline std::int32_t ts_step(std::uint32_t to, std::uint32_t from) { return static_cast<std::int32_t>(to - from); }

// Packets that close the capture: the first picture again, half a second
// after the last one (an H.264/H.265 picture only ends when the next one
// starts, so a parameter set opens and another closes it).
inline std::vector<Bytes> closing_packets(const std::vector<Bytes>& packets, const CaptureCase& c, const Sdp& sdp) {
    std::vector<Bytes> out;
    if (packets.empty()) return out;
    const Bytes& first = packets.front();
    std::uint32_t maxTs = rtp_ts(first);
    for (const auto& p : packets)
        if (ts_step(rtp_ts(p), maxTs) > 0) maxTs = rtp_ts(p);
    const std::uint32_t ts = maxTs + static_cast<std::uint32_t>(sdp.clock / 2);
    std::uint16_t seq = static_cast<std::uint16_t>(rtp_seq(packets.back()) + 1);
    auto add = [&](Bytes p) {
        set_rtp_seq(p, seq++);
        set_rtp_ts(p, ts);
        out.push_back(std::move(p));
    };
    Bytes parameterSet;
    if (c.codec == cvn::tarnel::TC_H264)
        parameterSet = base64_decode(split_commas(sdp.param("sprop-parameter-sets")).front());
    else if (c.codec == cvn::tarnel::TC_H265)
        parameterSet = base64_decode(sdp.param("sprop-vps"));
    auto header_only = [&] {
        Bytes h = first.substr(0, 12);
        h[0] = char(0x80);
        h[1] = char(std::uint8_t(h[1]) & 0x7F);
        return h;
    };
    if (!parameterSet.empty()) add(header_only() + parameterSet);
    for (const auto& p : packets)
        if (rtp_ts(p) == rtp_ts(first)) add(p);
    if (!parameterSet.empty()) add(header_only() + parameterSet);
    return out;
}

// Feeds the packets (then the closing ones) and returns what was delivered
// before the closing picture.
inline std::vector<Delivered> run_capture(const CaptureCase& c, const std::vector<Bytes>& packets,
                                          int buffering = 0) {
    const Sdp sdp = capture_sdp(c);
    FakeStreamer streamer(cvn::tarnel::TSK_RTP, c.codec, sdp.payloadType, sdp.clock);
    Collector collector;
    auto* parser = cvn::snedra::CreateSnedra(&streamer, buffering);
    EXPECT_NE(parser, nullptr);
    if (!parser) return {};
    collector.parser = parser;
    parser->SetOnNewSampleCallBack(&Collector::callback, &collector);
    const Bytes block = capture_block(c, sdp);
    for (const auto& p : packets) streamer.feed(c.form, p, &block);
    const auto closing = closing_packets(capture_packets(c), c, sdp);
    for (const auto& p : closing) streamer.feed(c.form, p, &block);

    const std::uint32_t firstTs = rtp_ts(capture_packets(c).front());
    std::int64_t spanMs = 0;
    for (const auto& p : capture_packets(c))
        spanMs = std::max<std::int64_t>(spanMs, std::int64_t(ts_step(rtp_ts(p), firstTs)) * 1000 / sdp.clock);
    const int closingMs = static_cast<int>(spanMs + 250);
    EXPECT_TRUE(collector.wait_for_stamp(closingMs, std::chrono::seconds(10))) << c;
    parser->Stop();
    cvn::snedra::DeleteSnedra(parser);
    std::vector<Delivered> out;
    for (auto& f : collector.frames)
        if (f.ms < closingMs) out.push_back(std::move(f));
    return out;
}

inline std::vector<Bytes> frame_bytes(const std::vector<Delivered>& frames) {
    std::vector<Bytes> out;
    for (const auto& f : frames) out.push_back(f.data);
    return out;
}

}  // namespace cvn::parsertest
