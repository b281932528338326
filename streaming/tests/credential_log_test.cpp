// With memory dumps of the network blocks on (CVN_LOG_MEM=1), no streamer
// family writes the camera's password to the log: neither plainly nor in
// Base64 (Basic credentials, a relay record, a login form or query).
#include <gtest/gtest.h>

#include <brevik_capture.h>

#include <CBase64Codec.h>

#include <functional>
#include <mutex>
#include <optional>

#include "httppeers.h"
#include "dumpinglog.h"
#include "makerpeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace std::chrono_literals;
using makers::FrameSink;
using makers::StubPeer;
using testpeers::RtspStub;

constexpr const char* kUser = "camuser";
// Letters and digits only, so JSON, a URL query and a log line all carry it unchanged and leak()
// can search for these exact 11 bytes.
constexpr const char* kPassword = "Zq7secretPw";

using makers::DumpingLog;
using Camera = makers::HttpCamera;

// The padding sign counts as part of a run, so a padded value is cut out whole. The cast is needed
// because isalnum is undefined for a negative char, and log text may hold bytes above 127.
bool base64_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }

// Where the text shows the password: plainly, or inside anything that
// decodes as Base64 from any of its first four characters on.
std::string leak(const std::string& text) {
    if (text.find(kPassword) != std::string::npos) return "the password";
    // The loop head has no increment: the body moves on by one character outside a run and by the
    // whole run otherwise.
    for (std::size_t i = 0; i < text.size();) {
        if (!base64_char(text[i])) {
            ++i;
            continue;
        }
        // From here [i, j) is the longest run of Base64 characters starting at i.
        std::size_t j = i;
        while (j < text.size() && base64_char(text[j])) ++j;
        // Base64 decodes in groups of four, and characters before the value may belong to the same
        // alphabet and shift the groups. With "id=" glued to the front the run starts three
        // characters early, and only the try at i + 3 lines up with the encoded text. Four offsets
        // cover every possible shift, and the bound j keeps a short run from being read past its
        // end.
        for (std::size_t from = i; from < std::min(i + 4, j); ++from) {
            std::string run = text.substr(from, j - from);
            // Cuts the tail down to whole groups of four for the decoder: 18 characters become 16.
            run.resize(run.size() / 4 * 4);
            std::vector<std::uint8_t> out;
            // After the cut a run below 8 characters holds at most one group, or 3 bytes, which is
            // too few for the password. The order of the tests matters too: out is searched only
            // when Decode reports success.
            if (run.size() >= 8 && CBase64Codec::Decode(run, out) &&
                std::string(out.begin(), out.end()).find(kPassword) != std::string::npos)
                return "the password in Base64: " + run.substr(0, 60);
        }
        i = j;
    }
    // An empty string means nothing was found; the test compares against exactly that.
    return {};
}

// A streamer of the family connected (and started, waiting for media) with
// the credentials, then torn down as the live view does.
void run(int brand, int transport, const std::string& url, const std::function<bool(FrameSink&)>& media = {},
         const char* dispatcher = nullptr) {
    // The order below is the one a live view would need: callbacks first, then Connect, then
    // Start, so that no event or data block arrives before there is a sink for it.
    CVN_Tarnel* s = CreateTarnel(brand, transport);
    ASSERT_NE(s, nullptr);
    // The streamer keeps the address of this sink, so the sink must stay alive until
    // close_streamer has run at the end.
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    // Just the relay family passes a dispatcher; for the others the pointer stays null and the
    // call is left out.
    if (dispatcher) s->SetDispatcher(dispatcher, 6);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    // EXPECT rather than ASSERT: an early return here would skip close_streamer and leave a
    // streamer pointing at a dead sink.
    EXPECT_NE(s->Connect(url.c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 0);
    s->Start();
    // An empty function means the family is judged by its connection exchange alone. Otherwise the
    // wait makes sure that media blocks pass through the dump as well.
    if (media) {
        EXPECT_TRUE(sink.wait([&] { return media(sink); }, 10s));
    }
    makers::close_streamer(s);
}

// The threshold lies below the 2004 bytes of pic.jpg, so one picture is enough to satisfy it.
bool some_bytes(FrameSink& s) { return s.bytes.size() >= 1000; }

std::string rtsp_auth(const char* scheme) {
    return std::string(R"({"auth": {"scheme": ")") + scheme + R"(", "user": ")" + kUser + R"(", "password": ")" +
           kPassword + R"(", "realm": "stub", "nonce": "n1"}})";
}
// The challenge is pasted into a JSON string as it stands, so callers must hand over its quotes
// already escaped with a backslash.
std::string camera_auth(const char* challenge) {
    return std::string(R"({"user": ")") + kUser + R"(", "password": ")" + kPassword + R"(", "challenges": [")" +
           challenge + R"("]})";
}

// connect owns its stub peers as locals: they live through the whole run() call and are gone
// before the next family starts.
struct Family {
    const char* name;
    std::function<void()> connect;
};

// Each family runs its full exchange, then the log is taken and emptied, so a leak is charged to
// the family that wrote it. A new family needs just one more entry in the table.
TEST(CredentialsInTheLog, NoStreamerFamilyDumpsThePasswordPlainOrInBase64) {
    makers::Clip mpeg4(cvn::testing::ClipCodec::MPEG4, 10);
    cvn::testing::TempDir files;
    // The JPEG start and end markers around 2000 filler bytes, 2004 bytes in all. The filler
    // contains no 0xFF, so no other marker can appear inside.
    cvn::testing::write_file(files.file("pic.jpg"), std::string("\xFF\xD8", 2) + std::string(2000, 'j') +
                                                        std::string("\xFF\xD9", 2));
    const std::string capture = cvn::testing::source_dir() + "/parsing/tests/captures/h264/h264_ffmpeg_baseline.rtp";
    // In a raw string the backslashes stay in the text, which gives the escaped quotes that
    // camera_auth needs.
    const std::string digest = R"(Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\")";
    // The lambdas capture by reference, so the clip, the folder and the strings above must outlive
    // the loop that calls them.
    const Family families[] = {
        {"RTSP interleaved, Digest",
         [&] {
             RtspStub stub(rtsp_auth("digest"));
             run(TB_AXIS, TT_RTSP_TCP, stub.url());
         }},
        {"RTSP over UDP, Basic",
         [&] {
             RtspStub stub(rtsp_auth("basic"));
             run(TB_AXIS, TT_UDP_UNICAST, stub.url());
         }},
        {"RTSP tunnelled over HTTP, Basic",
         [&] {
             RtspStub stub(rtsp_auth("basic"));
             run(TB_AXIS, TT_HTTP, stub.url());
         }},
        {"multipart JPEG, Basic",
         [&] {
             Camera camera(camera_auth("Basic realm=\\\"cam\\\""));
             run(TB_AXIS, TT_HTTP_JPEG, camera.url("/mjpeg"), some_bytes);
         }},
        {"multipart JPEG, Digest",
         [&] {
             Camera camera(camera_auth(digest.c_str()));
             run(TB_AXIS, TT_HTTP_JPEG, camera.url("/mjpeg"), some_bytes);
         }},
        {"single pictures, Basic",
         [&] {
             Camera camera(camera_auth("Basic realm=\\\"cam\\\""));
             run(TB_BOSCH, TT_HTTP_JPEG, camera.url("/pic.jpg?fps=50"), some_bytes);
         }},
        {"single pictures per connection, Digest",
         [&] {
             Camera camera(camera_auth(digest.c_str()));
             run(TB_SPJPEG, TT_HTTP_JPEG, camera.url("/pic.jpg?fps=50"), some_bytes);
         }},
        {"relay stream",
         [&] {
             Camera camera("{}");
             cvn::testpeers::RelayHost relay;
             // The string returned by entry() is a temporary, but it lives until the end of this
             // full expression, so its c_str() stays valid during all of run().
             run(TB_DISPATCHER, TT_HTTP_JPEG, camera.url("/mjpeg"), {}, relay.entry().c_str());
         }},
        {"Cisco login, RTSP with Digest",
         [&] {
             RtspStub camera(rtsp_auth("digest"));
             StubPeer login("cisco_stub.py", {"--user", kUser, "--password", kPassword});
             // Two peers take part here: the RTSP stub serves the stream, and the HTTPPort
             // parameter carries the port of the separate login stub.
             run(TB_CISCO, TT_RTSP_TCP,
                 camera.url() + "?codec=h264&ChannelID=1&HTTPPort=" + std::to_string(login.port));
         }},
        {"ACTi login",
         [&] {
             StubPeer stub("acti_stub.py", {"--stream", mpeg4.path, "--user", kUser, "--password", kPassword});
             run(TB_ACTI, TT_HTTP_JPEG, stub.url("http", "/?VFMT=MPEG4"), some_bytes);
         }},
        {"Vivotek VCM",
         [&] {
             StubPeer stub("vivotek_stub.py", {"--stream", mpeg4.path});
             run(TB_VIVOTEK, TT_HTTP, stub.url("http", "/downstream.cgi?VFMT=MPEG4"), some_bytes);
         }},
        {"Pelco JPEG login",
         [&] {
             StubPeer stub("pelco_stub.py", {"--picture", files.file("pic.jpg")});
             run(TB_PELCO, TT_HTTP_JPEG, stub.url("http", "/jpeg"), some_bytes);
         }},
        {"Pelco REST",
         [&] {
             StubPeer stub("pelco_rest_stub.py", {"--stream", mpeg4.path, "--rtp-port",
                                                  std::to_string(cvn::testing::free_udp_port())});
             // No media is awaited, so this entry covers the exchange of Connect and Start only.
             run(TB_PELCO, TT_HTTP, stub.url("http", "/"));
         }},
        {"Sony UDP",
         [&] {
             StubPeer stub("sony_stub.py", {"--video", mpeg4.path, "--uc-video-port",
                                            std::to_string(cvn::testing::free_udp_port()), "--uc-audio-port",
                                            std::to_string(cvn::testing::free_udp_port())});
             run(TB_SONY, TT_UDP_UNICAST, stub.url("http", "/image1"));
         }},
        {"Panasonic RTP",
         [&] {
             StubPeer stub("panasonic_stub.py", {"--stream", mpeg4.path});
             run(TB_PANASONIC, TT_UDP_UNICAST, stub.url("http", "/"), some_bytes);
         }},
        {"Bosch RCP+",
         [&] {
             cvn::testing::write_file(files.file("rcp.json"), R"({"video": ")" + capture + R"(", "user": ")" +
                                                                  kUser + R"(", "password": ")" + kPassword + "\"}");
             StubPeer stub("rcp_device.py", {"--script", files.file("rcp.json")});
             run(TB_BOSCH, TT_HTTP, stub.url("http", "/h264?coder=1&camera=1"), some_bytes);
         }},
    };
    // Created before the first connect() call, since the families write to the log only once the
    // loop runs them.
    DumpingLog log;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.connect();
        const std::string text = log.take();
        // Guards against an empty success: with the dumps switched off leak() would find nothing
        // and the test would pass without having checked anything.
        EXPECT_NE(text.find("memory block of"), std::string::npos) << "no dump was written at all";
        const std::string where = leak(text);
        EXPECT_EQ(where, "") << text.substr(0, 20000);
    }
}

}  // namespace
}  // namespace cvn::tarnel
