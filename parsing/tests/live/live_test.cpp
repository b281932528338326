// End to end with the test camera (GStreamer's RTSP server): the streamer
// receives, the parser cuts frames, libavcodec decodes them, and every
// picture is one of the camera's, in order, as GStreamer's own depayloader
// gives them from the packets the server sent.
#include <framemd5.h>
#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>
#include <testsupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cvn::tarnel;
using namespace std::chrono_literals;
using cvn::testing::Process;
using cvn::testing::TempDir;

// tests/peers/rtsp_server.py on a free port, dumping what its payloaders send.
class Camera {
public:
    explicit Camera(const std::string& mounts, const std::vector<std::string>& options = {}) {
        cvn::testing::run_command("mkdir -p " + dump_dir());
        std::vector<std::string> argv{cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/rtsp_server.py",
                                      "--port", "0", "--port-file", m_dir.file("port"), "--mounts", mounts, "--dump", dump_dir()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto p = std::make_unique<Process>(argv, std::vector<std::string>{}, m_dir.file("out"), m_dir.file("err"));
        m_port = cvn::testing::wait_for_port_file(m_dir.file("port"), *p, 30s);
        if (m_port > 0) m_proc = std::move(p);
        if (!m_proc) throw std::runtime_error("test camera did not start: " + cvn::testing::read_file(m_dir.file("err")));
    }
    std::string url(const std::string& mount) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + mount; }
    std::string dump(const std::string& mount) const { return dump_dir() + "/" + mount + ".pay0.rtp"; }
    std::string caps(const std::string& mount) const { return dump_dir() + "/" + mount + ".pay0.caps"; }
    std::string dump_dir() const { return m_dir.path() + "/dump"; }
    const TempDir& dir() const { return m_dir; }
    // Ends the camera, so that its dumps are complete.
    void stop() { m_proc.reset(); }

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_proc;
    int m_port = 0;
};

struct Frames {
    static void callback(void* user, void* data, int length, int) {
        auto* self = static_cast<Frames*>(user);
        std::lock_guard lock(self->mutex);
        self->frames.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
        self->changed.notify_all();
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return frames.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> frames;
};

int on_event(void*, int, int) { return 0; }

struct LiveCase {
    const char* mount;
    int transport;
    const char* encoding;  // for the reference depayloader
    int payloadType;
    const char* decoder;
    bool setsOnlyInSdp = false;  // the reference takes them from the payloader's caps
};

class Live : public ::testing::TestWithParam<LiveCase> {};

TEST_P(Live, DecodesToTheCamerasPictures) {
    const LiveCase& c = GetParam();
    Camera camera(c.mount);
    Frames got;
    {
        CVN_Tarnel* streamer = CreateTarnel(TB_GENERIC, c.transport);
        ASSERT_NE(streamer, nullptr);
        streamer->SetStreamControl(&on_event, nullptr);
        streamer->SetHTTPProxy(nullptr);
        ASSERT_NE(streamer->Connect(camera.url(c.mount).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
        cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(streamer, 0);
        ASSERT_NE(parser, nullptr);
        parser->SetOnNewSampleCallBack(&Frames::callback, &got);
        streamer->Start();
        EXPECT_TRUE(got.wait(30)) << got.frames.size() << " frames";
        // The live view's stop order.
        parser->Stop();
        streamer->Disconnect();
        streamer->SetVideoRecivedCallback(nullptr, nullptr);
        streamer->SetStreamControl(nullptr, nullptr);
        cvn::snedra::DeleteSnedra(parser);
        DeleteTarnel(streamer);
    }
    camera.stop();

    const std::string reference = camera.dir().file("reference.records");
    const auto r = cvn::testing::run_command(cvn::testing::python() + " " + cvn::testing::source_dir() +
                                             "/parsing/tests/live/depay_dump.py " + camera.dump(c.mount) + " " +
                                             c.encoding + " " + std::to_string(c.payloadType) + " " + reference +
                                             (c.setsOnlyInSdp ? " " + camera.caps(c.mount) : ""));
    ASSERT_EQ(r.status, 0) << r.out;
    const bool nal = std::string(c.encoding) == "H264" || std::string(c.encoding) == "H265";
    const auto sent = cvn::testing::decode_framemd5(c.decoder, cvn::testing::read_length_records(reference), nal).md5;
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, got.frames);
    ASSERT_GE(decoded.md5.size(), 25u);
    EXPECT_EQ(decoded.errors, 0);
    // The pictures decoded from the parser's frames are a run of the
    // camera's pictures (it went on before and after the session). Test
    // pictures repeat, so every place the run could start is tried.
    bool found = false;
    for (std::size_t at = 0; !found && at + decoded.md5.size() <= sent.size(); ++at)
        found = std::equal(decoded.md5.begin(), decoded.md5.end(), sent.begin() + at);
    EXPECT_TRUE(found) << decoded.md5.size() << " pictures decoded, " << sent.size() << " sent";
}

const LiveCase kCases[] = {
    {"h264v", TT_UDP_UNICAST, "H264", 96, "h264"},
    {"h264v", TT_RTSP_TCP, "H264", 96, "h264"},
    {"h265", TT_UDP_UNICAST, "H265", 96, "hevc"},
    // VPS, SPS and PPS only in a fmtp line of some 3 kB (with x265's option
    // SEI): the parser's frames decode from the SDP's sets alone.
    {"h265sdp", TT_RTSP_TCP, "H265", 96, "hevc", true},
    {"h263", TT_UDP_UNICAST, "H263", 34, "h263"},
    {"jpeg", TT_UDP_UNICAST, "JPEG", 26, "mjpeg"},
    {"mjpeg", TT_RTSP_TCP, "JPEG", 26, "mjpeg"},
};

// The coding type of the first VOP header in the bytes (ISO/IEC 14496-2
// 6.2.5: 0 I, 1 P, 2 B, 3 S), -1 when there is none. Start codes never
// occur inside coded data.
int first_vop_type(const std::uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i + 4 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) return d[i + 4] >> 6;
    return -1;
}
int first_vop_type(const std::string& s) {
    return first_vop_type(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// One RTSP session into a parser, in the live view's start and stop order;
// the packets pass a tap on their way to the parser, which counts the
// P-VOPs that came before the first I-VOP.
class Mpeg4Session {
public:
    explicit Mpeg4Session(const std::string& url) {
        m_streamer = CreateTarnel(TB_GENERIC, TT_UDP_UNICAST);
        m_streamer->SetStreamControl(&on_event, nullptr);
        m_streamer->SetHTTPProxy(nullptr);
        m_connected = m_streamer->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000) != 0;
        m_parser = cvn::snedra::CreateSnedra(m_streamer, 0);
        if (m_parser) {
            m_parser->SetOnNewSampleCallBack(&Frames::callback, &frames);
            m_streamer->SetVideoRecivedCallback(&tap, this);
        }
        m_streamer->Start();
    }
    ~Mpeg4Session() {
        if (m_parser) m_parser->Stop();
        m_streamer->Disconnect();
        m_streamer->SetVideoRecivedCallback(nullptr, nullptr);
        m_streamer->SetStreamControl(nullptr, nullptr);
        if (m_parser) cvn::snedra::DeleteSnedra(m_parser);
        DeleteTarnel(m_streamer);
    }
    bool ready() const { return m_connected && m_parser; }
    int p_vops_before_key() const { return m_pBeforeKey.load(); }

    Frames frames;

private:
    static int tap(void* self, void* aux, void* data, int length) {
        auto* s = static_cast<Mpeg4Session*>(self);
        const auto* packet = static_cast<const std::uint8_t*>(data);
        int header = 12 + 4 * (packet[0] & 0x0F);
        if (packet[0] & 0x10) header += 4 + 4 * (packet[header + 2] << 8 | packet[header + 3]);
        const int type = first_vop_type(packet + header, static_cast<std::size_t>(std::max(length, 0)));
        if (type == 0) s->m_keySeen.store(true);
        if (type > 0 && !s->m_keySeen.load()) ++s->m_pBeforeKey;
        return cvn::snedra::CVN_Snedra::_videocallback(s->m_parser, aux, data, length);
    }

    CVN_Tarnel* m_streamer = nullptr;
    cvn::snedra::CVN_Snedra* m_parser = nullptr;
    bool m_connected = false;
    std::atomic<bool> m_keySeen{false};
    std::atomic<int> m_pBeforeKey{0};
};

// A session that joined in the middle of a group (P-VOPs came first) whose
// first picture is an I-VOP and whose pictures all decode; how many it got.
std::size_t expect_joined_mid_group_and_started_at_an_i_vop(Mpeg4Session& session) {
    std::vector<std::string> got;
    {
        std::lock_guard lock(session.frames.mutex);
        got = session.frames.frames;
    }
    EXPECT_GT(session.p_vops_before_key(), 0) << "the session did not join in the middle of a group";
    if (got.empty()) return 0;
    EXPECT_EQ(first_vop_type(got.front()), 0) << "the first picture is no I-VOP";
    const auto decoded = cvn::testing::decode_framemd5("mpeg4", got);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.md5.size(), got.size());
    return got.size();
}

TEST(LiveMpeg4, JoinedInTheMiddleOfAGroupNoPictureComesBeforeTheFirstIVop) {
    // Key pictures every 3 s. The first session fixes a point right behind
    // one of them (its own first picture); the second joins there, in the
    // middle of the group, and gets P-VOPs first.
    Camera camera("mpeg4", {"--gop", "45"});
    Mpeg4Session first(camera.url("mpeg4"));
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(first.frames.wait(1));
    Mpeg4Session second(camera.url("mpeg4"));
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(second.frames.wait(3)) << second.frames.frames.size() << " frames";
    expect_joined_mid_group_and_started_at_an_i_vop(second);
    std::lock_guard lock(first.frames.mutex);
    EXPECT_EQ(first_vop_type(first.frames.frames.front()), 0);
}

// VLC's RTSP output (RTP over UDP only) of an MPEG-4 clip with an I-VOP
// every 10 s: a session that joins two seconds into the clip gets P-VOPs
// first. VLC's RTSP server takes a fixed port, so the test runs in a
// network namespace of its own, where that port is free.
constexpr int kVlcPort = 8554;

TEST(LiveMpeg4Vlc, InOwnNetworkNamespace) {
    if (cvn::testing::in_test_netns()) GTEST_SKIP() << "the outer run only";
    if (cvn::testing::run_command("command -v cvlc").status != 0) GTEST_SKIP() << "no VLC (vlc-bin) installed";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    const auto r = cvn::testing::rerun_in_test_netns("LiveMpeg4VlcInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // The inner run's figures.
    if (const std::size_t at = r.out.find("VLC MPEG-4"); at != std::string::npos)
        std::printf("%s\n", r.out.substr(at, r.out.find('\n', at) - at).c_str());
}

TEST(LiveMpeg4VlcInside, JoinedInTheMiddleOfATenSecondGroupNoPictureComesBeforeTheFirstIVop) {
    if (!cvn::testing::in_test_netns()) GTEST_SKIP() << "runs inside the namespace only";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string clip = dir.file("gop250.mp4");
    const auto made = cvn::testing::run_command(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v mpeg4 "
        "-g 250 -bf 0 -q:v 5 " + clip);
    ASSERT_EQ(made.status, 0) << made.out;
    // Verbose: VLC's RTSP server answers DESCRIBE with 500 until the clip's
    // stream is added, which it says on stderr.
    std::vector<std::string> argv = {"cvlc", "-vv", "--no-audio", clip, "--loop", "--sout",
                                     "#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(kVlcPort) + "/clip.sdp}",
                                     "--sout-keep"};
    // VLC refuses to run as root.
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Process vlc(argv, {"HOME=" + dir.path()}, dir.file("vlc.out"), dir.file("vlc.err"));
    const auto started = std::chrono::steady_clock::now();
    while (cvn::testing::read_file(dir.file("vlc.err")).find("RTSP: adding /clip.sdp/trackID=") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 15s) << cvn::testing::read_file(dir.file("vlc.err"));
        ASSERT_TRUE(vlc.running()) << cvn::testing::read_file(dir.file("vlc.err"));
        std::this_thread::sleep_for(50ms);
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(kVlcPort) + "/clip.sdp";
    // A first session from the clip's start; once it has two seconds of
    // pictures the second joins, eight seconds before the next I-VOP.
    Mpeg4Session early(url);
    ASSERT_TRUE(early.ready());
    ASSERT_TRUE(early.frames.wait(50)) << early.frames.frames.size() << " frames";
    const auto joined = std::chrono::steady_clock::now();
    Mpeg4Session session(url);
    ASSERT_TRUE(session.ready());
    // The next I-VOP is at most 10 s away.
    ASSERT_TRUE(session.frames.wait(1)) << "no picture";
    const auto first = std::chrono::steady_clock::now() - joined;
    ASSERT_TRUE(session.frames.wait(25)) << session.frames.frames.size() << " frames";
    const std::size_t pictures = expect_joined_mid_group_and_started_at_an_i_vop(session);
    std::printf("VLC MPEG-4, GOP 250: %d P-VOPs came before the first I-VOP, first picture after %lld ms, "
                "%zu pictures checked\n",
                session.p_vops_before_key(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()),
                pictures);
}

INSTANTIATE_TEST_SUITE_P(Camera, Live, ::testing::ValuesIn(kCases), [](const auto& info) {
    return std::string(info.param.mount) + (info.param.transport == TT_RTSP_TCP ? "_tcp" : "_udp");
});

}  // namespace
