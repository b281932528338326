// The audio parser between a streamer and the sample handler: RTP payloads
// stamped by their RTP time, other sources by arrival, foreign or broken
// packets dropped, and the delivery thread ended by Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <dunmar.h>
#include <rtpheader.h>
#include <cvnkit/tarnel.h>

#include "AudioParser.h"
#include "fake_audio_streamer.h"

using namespace cvn::dunmar;
using cvn::testing::FakeAudioStreamer;
using cvn::testing::rtp_packet;
using cvn::testing::send_rtp;

namespace {

struct Sink {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::vector<std::uint8_t>> samples;
    std::vector<int> stamps;

    static void on_sample(void* user, void* data, int size, int ts) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard l(s->lock);
        s->samples.emplace_back(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        s->stamps.push_back(ts);
        s->cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock l(lock);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return samples.size() >= n; });
    }
};

}  // namespace

TEST(Dunmar, RtpPayloadsArriveWithMillisecondsOfTheirRtpTime) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_G711U);
    CVN_Dunmar* parser = CreateDunmar(&streamer, 0);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetSampleFormat(), cvn::tarnel::TC_G711U);
    Sink sink;
    parser->SetOnNewSampleCallBack(&Sink::on_sample, &sink);
    // Starts just below the 32-bit wrap: the stamps keep counting up.
    const std::uint32_t start = 0xFFFFFFFFu - 200;
    for (int i = 0; i < 5; ++i) {
        auto p = rtp_packet(0, static_cast<std::uint16_t>(i), start + 160u * i, std::vector<std::uint8_t>(160, 0x10 + i));
        EXPECT_EQ(send_rtp(streamer, p), 0);
    }
    ASSERT_TRUE(sink.wait_for(5));
    DeleteDunmar(parser);
    EXPECT_EQ(sink.stamps, (std::vector<int>{0, 20, 40, 60, 80}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sink.samples[i], std::vector<std::uint8_t>(160, 0x10 + i));
}

TEST(Dunmar, PacketsThatAreNotTheStreamsAudioAreDropped) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_G711A, 8);
    auto* parser = static_cast<AudioParser*>(CreateDunmar(&streamer, 0));
    ASSERT_NE(parser, nullptr);
    Sink sink;
    parser->SetOnNewSampleCallBack(&Sink::on_sample, &sink);

    const struct {
        const char* name;
        std::vector<std::uint8_t> packet;
        int offset;  // where data points, from aux
        int length;  // -1: the rest of the packet
    } rows[] = {
        {"foreign payload type", rtp_packet(0, 1, 0, std::vector<std::uint8_t>(160, 1)), 12, -1},
        {"not RTP version 2", [] { auto p = rtp_packet(8, 1, 0, std::vector<std::uint8_t>(160, 1)); p[0] = 0x40; return p; }(), 12, -1},
        {"payload not where the header ends (CSRC count)",
         [] { auto p = rtp_packet(8, 1, 0, std::vector<std::uint8_t>(160, 1)); p[0] |= 0x02; return p; }(), 12, -1},
        {"padding count past the payload", [] { auto p = rtp_packet(8, 1, 0, std::vector<std::uint8_t>(4, 1)); p[0] |= 0x20; p.back() = 200; return p; }(), 12, -1},
        {"longer than any audio payload", rtp_packet(8, 1, 0, std::vector<std::uint8_t>(kMaxSampleBytes + 1, 1)), 12, -1},
        {"empty", rtp_packet(8, 1, 0, std::vector<std::uint8_t>(4, 1)), 12, 0},
    };
    for (auto row : rows) {
        const int length = row.length < 0 ? static_cast<int>(row.packet.size()) - row.offset : row.length;
        EXPECT_EQ(streamer.deliver(row.packet.data(), row.packet.data() + row.offset, length), 0) << row.name;
    }
    EXPECT_EQ(parser->dropped(), std::size(rows));
    // A padded packet of the right type still gets through, padding removed.
    auto padded = rtp_packet(8, 2, 160, std::vector<std::uint8_t>(10, 7), 3);
    send_rtp(streamer, padded);
    ASSERT_TRUE(sink.wait_for(1));
    DeleteDunmar(parser);
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(sink.samples[0], std::vector<std::uint8_t>(10, 7));
}

TEST(Dunmar, RawPcmDatagramsAreStampedByArrivalAtTheirOwnRate) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_PCM, 0, 0);
    streamer.SetPcmFormat(44100, 2, 2);
    CVN_Dunmar* parser = CreateDunmar(&streamer, 0);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetSampleFormat(), cvn::tarnel::TC_PCM);
    Sink sink;
    parser->SetOnNewSampleCallBack(&Sink::on_sample, &sink);
    std::vector<std::uint8_t> datagram(1764, 3);
    streamer.deliver(nullptr, datagram.data(), static_cast<int>(datagram.size()));
    ASSERT_TRUE(sink.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    streamer.deliver(nullptr, datagram.data(), static_cast<int>(datagram.size()));
    ASSERT_TRUE(sink.wait_for(2));
    DeleteDunmar(parser);
    EXPECT_EQ(sink.stamps[0], 0);
    EXPECT_GE(sink.stamps[1], 190);
    EXPECT_LT(sink.stamps[1], 2000);
    EXPECT_EQ(sink.samples[1], datagram);
}

TEST(Dunmar, StopEndsDeliveryAndLaterDataIsIgnored) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_G711U);
    CVN_Dunmar* parser = CreateDunmar(&streamer, 0);
    ASSERT_NE(parser, nullptr);
    Sink sink;
    parser->SetOnNewSampleCallBack(&Sink::on_sample, &sink);
    auto p = rtp_packet(0, 1, 0, std::vector<std::uint8_t>(160, 1));
    send_rtp(streamer, p);
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(parser->Stop(), 0);
    send_rtp(streamer, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    streamer.SetAudioRecivedCallback(nullptr, nullptr);
    DeleteDunmar(parser);
    EXPECT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(CreateDunmar(nullptr, 0), nullptr);
    DeleteDunmar(nullptr);
}

// A handler slower than the source: the receive side waits (the frame
// buffer throttles it) and nothing is lost or reordered.
TEST(Dunmar, ASlowHandlerThrottlesTheSourceWithoutLosingSamples) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_G711U);
    CVN_Dunmar* parser = CreateDunmar(&streamer, 0);
    ASSERT_NE(parser, nullptr);
    struct Slow : Sink {
        static void on_sample(void* user, void* data, int size, int ts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Sink::on_sample(user, data, size, ts);
        }
    } sink;
    parser->SetOnNewSampleCallBack(&Slow::on_sample, &sink);
    for (int i = 0; i < 50; ++i) {
        auto p = rtp_packet(0, static_cast<std::uint16_t>(i), 160u * i, std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i)));
        send_rtp(streamer, p);
    }
    ASSERT_TRUE(sink.wait_for(50));
    DeleteDunmar(parser);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sink.samples[i][0], i);
}

// A relay stream's audio parts carry header lines: only the body is audio.
TEST(Dunmar, RelayPartsLoseTheirHeaderLines) {
    FakeAudioStreamer streamer(cvn::tarnel::TC_G711U, 0, cvn::tarnel::TSK_BITSTREAM);
    streamer.SetRelay();
    auto* parser = static_cast<AudioParser*>(CreateDunmar(&streamer, 0));
    ASSERT_NE(parser, nullptr);
    Sink sink;
    parser->SetOnNewSampleCallBack(&Sink::on_sample, &sink);
    std::string part = "Content-Type: audio/basic\r\nContent-Length: 4\r\n\r\nABCD";
    streamer.deliver(nullptr, part.data(), static_cast<int>(part.size()));
    std::string headless = "Content-Type: audio/basic\r\n" + std::string(2000, 'x');
    streamer.deliver(nullptr, headless.data(), static_cast<int>(headless.size()));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(parser->dropped(), 1u);
    DeleteDunmar(parser);
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(std::string(sink.samples[0].begin(), sink.samples[0].end()), "ABCD");
}
