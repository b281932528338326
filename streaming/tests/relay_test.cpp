// The relay stream: records and chains as the relay hosts read them, the
// splitter of the multipart answer, and its limits.
#include <gtest/gtest.h>

#include <CBase64Codec.h>

#include "DispatcherStreamer.h"
#include "RelayChain.h"
#include "httppeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using testpeers::eventually;

std::string decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(CBase64Codec::Decode(text, out));
    return std::string(out.begin(), out.end());
}

// The record inside a dispatcher request path.
std::string record_of(const std::string& path) {
    const std::string prefix = "/dispatcher.cgi?";
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    std::string q = path.substr(prefix.size());
    return decode(q.substr(0, q.find('&')));
}

TEST(Base64, EncodesWithPaddingAndReportsTheCapacityRule) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("a\0b", 3), "YQBi"}};
    for (auto& c : cases) {
        CBase64Codec codec;
        codec.SetInput(c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(codec.Encode(), static_cast<int>(c.out.size()));
        char buf[16];
        int size = sizeof buf;
        EXPECT_EQ(codec.GetEncoded(buf, &size), static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(buf), c.out);
        int exact = static_cast<int>(c.out.size());
        if (exact > 0) {
            EXPECT_EQ(codec.GetEncoded(buf, &exact), -1) << "no room for the terminator";
            EXPECT_EQ(exact, 0);
            EXPECT_EQ(buf[0], '\0');
        }
    }
}

TEST(RelayRecord, KeepsItsNulAndAudioDigit) {
    const std::string r = relay_record("http://cam/x", "u", "p", 6, "proxy:8080", true);
    EXPECT_EQ(r, std::string("http://cam/x\nu\np\n6\nproxy:8080\0" "1", 31));
    EXPECT_EQ(r.size(), 31u);
}

TEST(RelayChain, OneHostGetsTheCameraUrlAndCredentials) {
    RelayRequest q{"http://10.0.0.5/axis-cgi/mjpg/video.cgi?h264", "cam", "pw", 6, "", false, false};
    RelayChain c = build_relay_chain("relay.example:8081", q);
    EXPECT_EQ(c.host, "relay.example");
    EXPECT_EQ(c.port, 8081);
    EXPECT_NE(c.requestPath.find("&forcecodec=h264"), std::string::npos);
    EXPECT_EQ(record_of(c.requestPath), relay_record(q.cameraUrl, "cam", "pw", 6, "", false));
    EXPECT_EQ(c.firstUrl, "http://relay.example:8081" + c.requestPath);
}

TEST(RelayChain, TheFirstOfTwoHostsGetsTheSecondHostsUrlWithoutCredentials) {
    RelayRequest q{"rtsp://10.0.0.5/h264", "cam", "pw", 6, "px:1", true, true};
    RelayChain c = build_relay_chain("a:1|b:2", q);
    EXPECT_EQ(c.host, "a");
    EXPECT_EQ(c.port, 1);
    const std::string first = record_of(c.requestPath);
    // "rhttp" for a camera that is not HTTP; the hop URL carries both suffixes.
    const std::string hop = first.substr(0, first.find('\n'));
    EXPECT_EQ(hop.rfind("rhttp://b:2/dispatcher.cgi?", 0), 0u) << hop;
    EXPECT_NE(hop.find("&forcecodec=h264&audio=0"), std::string::npos) << hop;
    EXPECT_EQ(first.substr(first.find('\n')), std::string("\n\n\n2\npx:1\0" "1", 11));
    const std::string last = record_of(hop.substr(hop.find("/dispatcher.cgi")));
    EXPECT_EQ(last.substr(0, last.find('&')), relay_record(q.cameraUrl, "cam", "pw", 6, "px:1", true));
    EXPECT_EQ(c.requestPath.find("&audio=0"), std::string::npos) << "not on the first host's own request";
}

TEST(RelayChain, ARecordTooLongForOneRequestIsSentEmpty) {
    RelayRequest q{"http://cam/" + std::string(900, 'p'), "u", "p", 6, "", false, false};
    EXPECT_EQ(build_relay_chain("a", q).requestPath, "/dispatcher.cgi?");
}

// The splitter fed directly, as the multipart video thread feeds it.
struct Split {
    DispatcherStreamer s;
    std::vector<std::string> video, audio;
    static int v(void* self, void*, void* data, int n) {
        static_cast<Split*>(self)->video.emplace_back(static_cast<char*>(data), static_cast<std::size_t>(n));
        return 0;
    }
    static int a(void* self, void*, void* data, int n) {
        static_cast<Split*>(self)->audio.emplace_back(static_cast<char*>(data), static_cast<std::size_t>(n));
        return 0;
    }
    Split() {
        s.SetStreamControl(nullptr, nullptr);
        s.SetVideoRecivedCallback(&v, this);
        s.SetAudioRecivedCallback(&a, this);
    }
    void feed(const char* type, const std::string& bytes, std::size_t step) {
        for (std::size_t i = 0; i < bytes.size(); i += step) {
            std::string b = bytes.substr(i, step);
            DispatcherStreamer::MultipartCallback(&s, const_cast<char*>(type), b.data(), static_cast<int>(b.size()));
        }
    }
};

TEST(RelaySplitter, PartsSplitAnywhereAreDeliveredOnceWholeInOrder) {
    const std::string img1 = "Content-Type: image/jpeg\r\nx-cvn-timestamp: 5\r\n\r\n" + std::string(3000, '\0') + "A";
    const std::string aud = "Content-Type: audio/basic\r\n\r\n" + std::string(160, '\x7f');
    const std::string img2 = "Content-Type: image/jpeg\r\n\r\nB";
    std::string body = "junk--rb\r\n" + img1 + "\r\n--rb\r\n" + aud + "\r\n--rb\r\nContent-Type: text/plain\r\n\r\n"
                       "audio=g711\r\n--rb\r\n" + img2 + "\r\n--rb\r\n";
    for (std::size_t step : {1u, 2u, 7u, 4096u}) {
        Split sp;
        sp.feed("multipart/x-mixed-replace; boundary=\"rb\"", body, step);
        EXPECT_EQ(sp.s.Boundary(), "--rb");
        ASSERT_EQ(sp.video.size(), 2u) << step;
        EXPECT_EQ(sp.video[0], img1);
        EXPECT_EQ(sp.video[1], img2);
        ASSERT_EQ(sp.audio.size(), 1u);
        EXPECT_EQ(sp.audio[0], aud);
        EXPECT_NE(sp.s.IsAudioEnabled(), 0) << "the text part announced audio";
    }
}

TEST(RelaySplitter, WithoutABoundaryNothingIsKept) {
    // A wrong host or an HTML page must not exhaust memory.
    Split sp;
    std::string page(1 << 20, '<');
    for (int i = 0; i < 64; ++i) sp.feed("text/html", page, page.size());
    EXPECT_EQ(sp.video.size(), 0u);
    EXPECT_EQ(sp.s.DroppedBytes(), 64u << 20);
}

TEST(RelaySplitter, APartThatNeverEndsIsDroppedAtTheLimit) {
    Split sp;
    sp.feed("multipart/x-mixed-replace;boundary=rb", "--rb\r\nContent-Type: image/jpeg\r\n\r\n", 64);
    std::string block(1 << 20, 'x');
    for (std::size_t sent = 0; sent < DispatcherStreamer::kMaxPartBytes + (4u << 20); sent += block.size())
        sp.feed("multipart/x-mixed-replace;boundary=rb", block, block.size());
    EXPECT_GE(sp.s.DroppedBytes(), DispatcherStreamer::kMaxPartBytes / 2);
    sp.feed(nullptr, "\r\n--rb\r\nContent-Type: image/jpeg\r\n\r\nOK\r\n--rb\r\n", 5);
    ASSERT_FALSE(sp.video.empty());
    EXPECT_EQ(sp.video.back(), "Content-Type: image/jpeg\r\n\r\nOK");
}

struct AudioCase {
    const char* name;
    int codec;
};
class RelayAudioType : public ::testing::TestWithParam<AudioCase> {};

TEST_P(RelayAudioType, TheChannelListNamesTheAudioCodecByWholeName) {
    cvn::testpeers::Lighttpd camera("u", "p");
    camera.add_stream("open", {std::string("\xFF\xD8\xFF\xD9", 4)});
    cvn::testpeers::RelayHost relay({"--audio-type", GetParam().name});
    CVN_Tarnel* s = CreateTarnel(TB_DISPATCHER, TT_HTTP_JPEG);
    s->SetStreamControl(nullptr, nullptr);
    s->SetDispatcher(relay.entry().c_str(), 6);
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(camera.url("/open/stream.py").c_str(), nullptr, "u", "p", TF_VIDEO | TF_AUDIO, 5000), 0)
        << relay.requests();
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.audiocodec, GetParam().codec);
    EXPECT_EQ(p.dispatcher, 1);
    EXPECT_EQ(p.videoclockrate, 1000);
    EXPECT_NE(s->IsAudioEnabled(), 0);
    s->Disconnect();
    DeleteTarnel(s);
}

INSTANTIATE_TEST_SUITE_P(Names, RelayAudioType,
                         ::testing::Values(AudioCase{"g711", TC_G711U}, AudioCase{"g711a", TC_G711A},
                                           AudioCase{"g726-24", TC_G726_24}, AudioCase{"G726-40", TC_G726_40}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(RelayStream, ANonMultipartAnswerDeliversNothingAndKeepsNothing) {
    cvn::testpeers::RelayHost relay({"--not-multipart"});
    auto* s = dynamic_cast<DispatcherStreamer*>(CreateTarnel(TB_DISPATCHER, TT_HTTP_JPEG));
    testpeers::Recorder rec;
    s->SetStreamControl(&testpeers::Recorder::Event, &rec);
    s->SetDispatcher(relay.entry().c_str(), 6);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&testpeers::Recorder::Video, &rec);
    ASSERT_NE(s->Connect("http://127.0.0.1:1/cam", nullptr, "u", "p", TF_VIDEO, 5000), 0);
    s->Start();
    EXPECT_TRUE(eventually([&] { return s->DroppedBytes() > (16u << 20); }));
    EXPECT_EQ(rec.video_count(), 0u);
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

}  // namespace
}  // namespace cvn::tarnel
