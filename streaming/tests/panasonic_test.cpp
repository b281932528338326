// The Panasonic streamers made by the factory for brand 9 against a camera
// stand-in that speaks the camera's CGI commands, sends ffmpeg clips as RTP
// over UDP, as RTP framed in HTTP responses and as multipart JPEG, every
// write split down to single bytes: frames that the parser the live view
// would make decode to ffmpeg's own per-frame MD5s, the UID in every
// command, the stream events, and the commands that start, keep alive and
// stop a stream.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include <tone.h>

#include "PanasonicMJPGStreamer.h"
#include "PanasonicRUDP.h"
#include "StreamClock.h"
#include "makerpeers.h"
#include "panasonic.h"
#include "panasonichttpstreamer.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;
using cvn::testing::ClipCodec;

constexpr const char* kSdpPath = "/nphMpeg4/nil-320x240";

// Hides the base's two-argument url(): the address is HTTP here whatever transport carries the
// media. The clip goes in as --stream ahead of the extra arguments.
struct PanasonicStub : StubPeer {
    PanasonicStub(const std::string& stream, std::vector<std::string> extra = {})
        : StubPeer("panasonic_stub.py", with_stream(stream, std::move(extra))) {}
    std::string url(const std::string& path) const { return StubPeer::url("http", path); }
    // Waits until the stand-in has logged needle (it logs as it reads, which
    // may be after Disconnect has returned).
    std::string log_with(const std::string& needle) const {
        // Polls up to 100 times 50 ms apart, about five seconds. When needle never shows up the
        // last text is returned all the same, so the caller's own check fails and can print the
        // log.
        std::string text = log();
        for (int i = 0; i < 100 && text.find(needle) == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            text = log();
        }
        return text;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// One clip per codec for the whole binary: making a clip and ffmpeg's
// decode of it costs more than most of these tests.
const Clip& clip_of(ClipCodec codec) {
    // The lock covers the making as well, so two callers cannot make the same clip. The map holds
    // each clip through a pointer, so a returned reference stays valid when another codec is
    // added.
    static std::mutex lock;
    static std::map<ClipCodec, std::unique_ptr<Clip>> clips;
    std::lock_guard l(lock);
    auto& c = clips[codec];
    if (!c) c = std::make_unique<Clip>(codec);
    return *c;
}

// Disconnect comes first, while the callbacks are still installed, so the end event can reach the
// sink; only then are they cleared and the streamer deleted. Call it before the sink goes out of
// scope, and don't use s afterwards.
void release(CVN_Tarnel* s) {
    s->Disconnect();
    s->SetAudioRecivedCallback(nullptr, nullptr);
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

struct StreamCase {
    const char* name;
    int transport;
    ClipCodec codec;
    const char* path;
    std::vector<std::string> args;
    int kind;
    int videocodec;
    const char* decoder;
    // Requests the stand-in must have seen, in the stand-in's log form.
    std::vector<std::string> requests;
};

class PanasonicStream : public ::testing::TestWithParam<StreamCase> {};

// Connect alone must settle the properties and the enabled media, so they are checked before
// Start. expect_frames_decode then starts, stops and deletes the streamer. With the clip's 8
// frames it waits for 7 and compares the first 6 pictures, because a frame is handed on only when
// the next begins and the last decoded picture is left out.
TEST_P(PanasonicStream, FactoryStreamerDeliversFramesThatDecodeToTheSourcePicturesAndEndsWith18) {
    const StreamCase& c = GetParam();
    const Clip& clip = clip_of(c.codec);
    PanasonicStub stub(clip.path, c.args);
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, c.transport);
    ASSERT_NE(s, nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(stub.url(c.path).c_str(), nullptr, "admin", "12345", TF_VIDEO, 5000), 0) << stub.log();
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, c.kind);
    EXPECT_EQ(p.videocodec, c.videocodec);
    expect_frames_decode(s, sink, clip, c.decoder);
    // The streamer is deleted by now, so the events can be read without the sink's lock.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    std::string log = stub.log_with(c.requests.back());
    for (std::string r : c.requests) {
        const std::size_t at = r.find("{host}");
        if (at != std::string::npos) r.replace(at, 6, stub.host());
        EXPECT_NE(log.find(r), std::string::npos) << r << "\n" << log;
    }
    EXPECT_NE(log.find("\"authorization\": \"Basic YWRtaW46MTIzNDU=\""), std::string::npos) << log;
    EXPECT_EQ(log.find("keep_alive"), std::string::npos) << "no keep-alive within 30 s";
}

// Both JPEG modes append the UID to the path they were given: the one with a query gets &UID=42
// from the reply 0042, the push path gets ?UID=4711. The framed HTTP case sends no end mark, since
// an end mark is reported as a stop by the camera and this test expects the end that Disconnect
// causes.
INSTANTIATE_TEST_SUITE_P(
    Transports, PanasonicStream,
    ::testing::Values(
        // The RTP commands name the port in Host and read the UID behind the
        // first '=' after "UID"; "010" is ten, not octal eight.
        StreamCase{"rtp_unicast_uid_with_leading_zero",
                   TT_UDP_UNICAST,
                   ClipCodec::MPEG4,
                   "/",
                   {"--uids", "010", "--uid-body", "UID : = 010\r\n", "--piece", "1"},
                   TSK_RTP,
                   TC_MPEG4,
                   "mpeg4",
                   {"\"path\": \"/cgi-bin/getuid?FILE=2\", \"headers\": {\"host\": \"{host}\"",
                    "\"path\": \"/cgi-bin/mpeg4?connect=start&protocol=rtp&vmdinfo=none&UID=10&my_port=",
                    "\"path\": \"/cgi-bin/mpeg4?connect=stop&protocol=rtp&UID=10&my_port="}},
        // Datagrams of another host aimed at the port never reach the parser.
        StreamCase{"rtp_unicast_with_a_foreign_sender",
                   TT_UDP_UNICAST,
                   ClipCodec::MPEG4,
                   "/",
                   {"--foreign"},
                   TSK_RTP,
                   TC_MPEG4,
                   "mpeg4",
                   {"\"path\": \"/cgi-bin/mpeg4?connect=start&protocol=rtp&vmdinfo=none&UID=4711&my_port="}},
        StreamCase{"rtp_multicast_cell",
                   TT_UDP_MULTICAST,
                   ClipCodec::MPEG4,
                   "/",
                   {"--loop"},
                   TSK_RTP,
                   TC_MPEG4,
                   "mpeg4",
                   {"/cgi-bin/mpeg4?connect=start&protocol=rtp&vmdinfo=none&UID=4711&my_port=",
                    "/cgi-bin/mpeg4?connect=stop&protocol=rtp&UID=4711&my_port="}},
        StreamCase{"http_framed_rtp_bytewise",
                   TT_HTTP,
                   ClipCodec::MPEG4,
                   kSdpPath,
                   {"--piece", "1", "--no-end-mark"},
                   TSK_RTP,
                   TC_MPEG4,
                   "mpeg4",
                   {"\"path\": \"/nphMpeg4/nil-320x240\", \"headers\": {\"host\": \"127.0.0.1\"",
                    "\"path\": \"/trackID=1\""}},
        StreamCase{"jpeg_mode_with_query",
                   TT_HTTP_JPEG,
                   ClipCodec::MJPEG,
                   "/cgi-bin/jpeg?resolution=176x144",
                   {"--uids", "0042", "--piece", "7"},
                   TSK_BITSTREAM,
                   TC_JPEG,
                   "mjpeg",
                   {"\"path\": \"/cgi-bin/getuid?FILE=2&vcodec=jpeg\"",
                    "\"path\": \"/cgi-bin/jpeg?resolution=176x144&UID=42\"",
                    "\"path\": \"/cgi-bin/jpeg?connect=stop&UID=42\""}},
        StreamCase{"push_mode_bytewise",
                   TT_HTTP_JPEG,
                   ClipCodec::MJPEG,
                   "/cgi-bin/push",
                   {"--piece", "1"},
                   TSK_BITSTREAM,
                   TC_JPEG,
                   "mjpeg",
                   {"\"path\": \"/cgi-bin/getuid?FILE=uid.html\"", "\"path\": \"/cgi-bin/push?UID=4711\"",
                    "\"path\": \"/cgi-bin/push?MODE=STOP&UID=4711\""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanasonicUid, IsReadAsDecimalTextAtTheFirstUidOfTheBody) {
    struct Case {
        const char* body;
        bool afterFirstEquals;
        const char* uid;  // null: none
    };
    // With the flag off the number must follow "UID=" directly or after blanks, so "UID : = 7"
    // gives nothing; with it on, the first '=' behind UID counts. Leading zeros go, reading stops
    // at the first non-digit (0x1A gives 0), and a sign, a missing digit or a value above
    // 2147483647 gives no UID.
    const Case cases[] = {
        {"UID=010\r\n", false, "10"},
        {"UID=0x1A", false, "0"},
        {"<html>UID=123456&x=1</html>", false, "123456"},
        {"UID= 7", false, "7"},
        {"UID : = 7", false, nullptr},
        {"UID : = 07", true, "7"},
        {"UID=abc", false, nullptr},
        {"UID=", false, nullptr},
        {"no id here", false, nullptr},
        {"UID=2147483647", false, "2147483647"},
        {"UID=2147483648", false, nullptr},
        {"UID=99999999999999999999999", true, nullptr},
        {"UID", true, nullptr},
        {"UID=-5", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto uid = panasonic::parse_uid(c.body, c.afterFirstEquals);
        if (!c.uid) {
            EXPECT_FALSE(uid.has_value()) << *uid;
        } else {
            ASSERT_TRUE(uid.has_value());
            EXPECT_EQ(*uid, c.uid);
        }
    }
    // The separator depends on whether the path has a query already.
    EXPECT_EQ(panasonic::with_uid("/cgi-bin/jpeg", "5"), "/cgi-bin/jpeg?UID=5");
    EXPECT_EQ(panasonic::with_uid("/cgi-bin/jpeg?a=1", "5"), "/cgi-bin/jpeg?a=1&UID=5");
    // The UID request keeps what stands before /cgi-bin and drops the query; the two modes ask for
    // different files.
    EXPECT_EQ(PanasonicMJPGStreamer::uid_path("/cam/cgi-bin/jpeg?x", PanasonicMJPGStreamer::kJpeg),
              "/cam/cgi-bin/getuid?FILE=2&vcodec=jpeg");
    EXPECT_EQ(PanasonicMJPGStreamer::uid_path("/cgi-bin/push", PanasonicMJPGStreamer::kPush),
              "/cgi-bin/getuid?FILE=uid.html");
}

TEST(PanasonicPackets, PayloadFollowsCsrcsAndExtensionAndNeverReachesPastThePacket) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        int offset;  // -1: not delivered
    };
    // Builds a zeroed packet of size bytes. first holds the extension bit (0x10) and the CSRC
    // count (low four bits); extWords goes into the low byte of the extension's length, 3 bytes
    // behind extAt, and is left out when the packet is too short for it.
    auto packet = [](std::uint8_t first, int size, int extWords = 0, int extAt = 12) {
        std::vector<std::uint8_t> p(static_cast<std::size_t>(size), 0);
        if (size > 0) p[0] = first;
        if (extAt + 3 < size) p[static_cast<std::size_t>(extAt + 3)] = static_cast<std::uint8_t>(extWords);
        return p;
    };
    // The fixed header is 12 bytes, each CSRC adds 4, and an extension adds 4 plus 4 per word:
    // 0x82 gives 12 + 8 = 20, 0x91 with one word 12 + 4 + 4 + 4 = 24. 0x8F would need 12 + 60 = 72
    // of 40 bytes and is dropped. A packet under 12 bytes isn't parsed as RTP and is delivered
    // whole.
    const Case cases[] = {
        {"empty", {}, 0},
        {"shorter than a header is all payload", packet(0x80, 11), 0},
        {"fixed header", packet(0x80, 20), 12},
        {"header alone", packet(0x80, 12), 12},
        {"two CSRCs", packet(0x82, 30), 20},
        {"CSRCs past the end", packet(0x8F, 40), -1},
        {"extension of two words", packet(0x90, 40, 2), 24},
        {"extension after a CSRC", packet(0x91, 40, 1, 16), 24},
        {"extension header cut", packet(0x90, 14), -1},
        {"extension past the end", packet(0x90, 30, 200), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(panasonic::rtp_payload_offset(c.packet.data(), static_cast<int>(c.packet.size())), c.offset);
        const std::uint8_t* payload = nullptr;
        int length = -1;
        const bool ok = PanasonicRUDP::read_packet(c.packet.data(), static_cast<int>(c.packet.size()), &payload,
                                                   &length);
        // read_packet must agree with the offset function: it refuses just the packets with offset
        // -1 and otherwise points into the packet itself without copying. A header alone is
        // accepted with length 0.
        EXPECT_EQ(ok, c.offset >= 0);
        if (ok) {
            EXPECT_EQ(payload, c.packet.data() + c.offset);
            EXPECT_EQ(length, static_cast<int>(c.packet.size()) - c.offset);
        }
    }
}

struct EndCase {
    const char* name;
    int transport;
    const char* path;
    std::vector<std::string> args;
    bool kill;       // the stand-in is killed once the stream runs
    int endEvent;
};
class PanasonicStreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PanasonicStreamEnd, EndsWithTheEventOfItsCause) {
    const EndCase& c = GetParam();
    const Clip& clip = clip_of(c.transport == TT_HTTP_JPEG ? ClipCodec::MJPEG : ClipCodec::MPEG4);
    PanasonicStub stub(clip.path, c.args);
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, c.transport);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    // A short time-out: a silent camera is noticed within it.
    ASSERT_NE(s->Connect(stub.url(c.path).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 2000), 0) << stub.log();
    s->Start();
    // Killing waits for the first media bytes, so the end event belongs to a running stream and
    // not to a start that failed.
    if (c.kill) {
        ASSERT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
        stub.proc->kill();
    }
    // wait runs its predicate with the sink's lock held, so it uses ended(); end_event() takes the
    // lock itself and must not be called in there.
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
    EXPECT_EQ(sink.end_event(), c.endEvent);
    release(s);
    std::lock_guard l(sink.m);
    // Counted after release, so a second end event raised by Disconnect on a stream that had
    // already ended would show.
    EXPECT_EQ(sink.events.size(), 2u) << "one start, one end";
    EXPECT_EQ(sink.negative, 0);
}

// A killed camera ends differently by transport: an error for RTP and for RTP framed in HTTP, a
// remote stop for JPEG. Within the framed transport the cause decides: an end mark is a remote
// stop, broken framing an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanasonicStreamEnd,
    ::testing::Values(
        EndCase{"rtp_camera_killed_is_an_error", TT_UDP_UNICAST, "/", {"--loop"}, true, SC_ERROR},
        EndCase{"rtp_camera_silent_is_an_error", TT_UDP_UNICAST, "/", {}, false, SC_ERROR},
        EndCase{"http_camera_killed_is_an_error", TT_HTTP, kSdpPath, {"--loop", "--piece", "100"}, true, SC_ERROR},
        EndCase{"http_end_mark_is_a_stop_by_the_camera", TT_HTTP, kSdpPath, {"--piece", "1"}, false, SC_REMOTE_STOP},
        EndCase{"http_framing_without_dollar_is_an_error", TT_HTTP, kSdpPath, {"--bad-frame"}, false, SC_ERROR},
        // The multipart family reports a connection the camera closed as a
        // close by the remote side.
        EndCase{"jpeg_camera_killed", TT_HTTP_JPEG, "/cgi-bin/jpeg", {"--loop"}, true, SC_REMOTE_STOP}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect gets its UID and succeeds; the start command goes out in Start, where the 403 arrives.
// Start then returns 0 with one error event and no start event before it.
TEST(PanasonicRtpStart, ARefusedStartCommandRaises19AndStartsNothing) {
    const Clip& clip = clip_of(ClipCodec::MPEG4);
    PanasonicStub stub(clip.path, {"--start-status", "403"});
    auto* s = dynamic_cast<PanasonicRUDP*>(CreateTarnel(TB_PANASONIC, TT_UDP_UNICAST));
    ASSERT_NE(s, nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    EXPECT_EQ(s->GetUid(), "4711");
    EXPECT_EQ(s->Start(), 0);
    {
        std::lock_guard l(sink.m);
        EXPECT_EQ(sink.events, std::vector<int>{SC_ERROR});
    }
    EXPECT_EQ(s->GetLocalPort(), 0);
    release(s);
    EXPECT_EQ(stub.log().find("connect=stop"), std::string::npos) << "nothing to stop";
}

TEST(PanasonicRtpStart, ATakenFirstPortMakesTheStartCommandNameTheNextFreeOne) {
    // A plain socket holds the first port on every local address until the streamer is released,
    // so the streamer has to move on to a higher one.
    int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PanasonicRUDP::kFirstLocalPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // When another program holds the port already, it is taken all the same.
    ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const Clip& clip = clip_of(ClipCodec::MPEG4);
    PanasonicStub stub(clip.path);
    auto* s = dynamic_cast<PanasonicRUDP*>(CreateTarnel(TB_PANASONIC, TT_UDP_UNICAST));
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    ASSERT_EQ(s->Start(), 1);
    // Read while the streamer lives; the log is checked for it after the delete.
    const int port = s->GetLocalPort();
    EXPECT_GT(port, PanasonicRUDP::kFirstLocalPort);
    EXPECT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    release(s);
    ::close(taken);
    // The closing quote ends the logged path, so a longer number that begins with the same digits
    // doesn't match.
    EXPECT_NE(stub.log().find("&my_port=" + std::to_string(port) + "\""), std::string::npos) << stub.log();
}

struct RefusalCase {
    const char* name;
    int transport;
    const char* path;
    std::vector<std::string> args;
};
class PanasonicRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Failure has to show in Connect's return value alone: no event is raised, neither by the failed
// Connect nor by the Disconnect in release. The clip's codec doesn't matter, since no stream gets
// going.
TEST_P(PanasonicRefusal, ConnectFails) {
    const RefusalCase& c = GetParam();
    const Clip& clip = clip_of(ClipCodec::MJPEG);
    PanasonicStub stub(clip.path, c.args);
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, c.transport);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    EXPECT_EQ(s->Connect(stub.url(c.path).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    release(s);
    EXPECT_TRUE(sink.events.empty());
}

// A UID is missed in two ways, by a refused request and by a reply without a usable number; the
// RTP transport is tried with both, the two JPEG modes with one each. The HTTP transport fails on
// a path that isn't there.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanasonicRefusal,
    ::testing::Values(RefusalCase{"rtp_without_uid", TT_UDP_UNICAST, "/", {"--uid-body", "no id"}},
                      RefusalCase{"rtp_getuid_refused", TT_UDP_UNICAST, "/", {"--getuid-status", "404"}},
                      RefusalCase{"jpeg_without_uid_number", TT_HTTP_JPEG, "/cgi-bin/jpeg", {"--uid-body", "UID=x"}},
                      RefusalCase{"push_getuid_refused", TT_HTTP_JPEG, "/cgi-bin/push", {"--getuid-status", "500"}},
                      RefusalCase{"http_sdp_missing", TT_HTTP, "/nosuch.sdp", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanasonicJpeg, APathWithoutEitherCgiStreamsWithoutUid) {
    const Clip& clip = clip_of(ClipCodec::MJPEG);
    PanasonicStub stub(clip.path);
    auto* s = dynamic_cast<PanasonicMJPGStreamer*>(CreateTarnel(TB_PANASONIC, TT_HTTP_JPEG));
    ASSERT_NE(s, nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    ASSERT_NE(s->Connect(stub.url("/nphMotionJpeg?Resolution=176x144").c_str(), nullptr, nullptr, nullptr, TF_VIDEO,
                         5000),
              0);
    EXPECT_EQ(s->GetMode(), PanasonicMJPGStreamer::kNone);
    EXPECT_EQ(s->GetUid(), "");
    expect_frames_decode(s, sink, clip, "mjpeg");
    const std::string log = stub.log();
    EXPECT_EQ(log.find("getuid"), std::string::npos) << log;
    // The path goes out as given, with its query and no UID added; the closing quote in the
    // pattern proves that nothing follows.
    EXPECT_NE(log.find("\"path\": \"/nphMotionJpeg?Resolution=176x144\""), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP"), std::string::npos) << log;
}

// The keep-alive threads wait on a clock the test moves.
class PanasonicKeepAlive : public ::testing::Test {
protected:
    // The fake clock goes in before a test makes its streamer and comes out after the test body,
    // so a test should release its streamer itself, or a keep-alive thread could still be waiting
    // on the clock.
    void SetUp() override { set_stream_clock(&clock); }
    void TearDown() override { set_stream_clock(nullptr); }
    testpeers::FakeClock clock;
};

TEST_F(PanasonicKeepAlive, ASecondJpegConnectStopsTheFirstStreamAndKeepsOnlyItsOwnKeepAlive) {
    const Clip& clip = clip_of(ClipCodec::MJPEG);
    PanasonicStub stub(clip.path, {"--uids", "7,8", "--loop"});
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, TT_HTTP_JPEG);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/cgi-bin/jpeg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    // The clock's count shows that the keep-alive thread has reached its wait, so the second
    // Connect meets a thread that is really running.
    ASSERT_TRUE(clock.wait_for_waits(1));
    ASSERT_NE(s->Connect(stub.url("/cgi-bin/jpeg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    ASSERT_TRUE(clock.wait_for_waits(2));
    EXPECT_EQ(static_cast<PanasonicMJPGStreamer*>(s)->GetUid(), "8");
    clock.advance(panasonic::kKeepAliveMs);
    ASSERT_TRUE(clock.wait_for_waits(3)) << "the keep-alive thread waits again after its request";
    const std::string log = stub.log_with("keep_alive");
    EXPECT_EQ(testpeers::count(log, "keep_alive"), 1) << log;
    EXPECT_NE(log.find("\"path\": \"/cgi-bin/jpeg?connect=stop&UID=7\""), std::string::npos)
        << "the first stream is stopped before the second one starts\n"
        << log;
    EXPECT_NE(log.find("\"path\": \"/cgi-bin/keep_alive?mode=jpeg&protocol=http&UID=8\""), std::string::npos) << log;
    const std::vector<int> waits = clock.waits();
    // Three waits of 30 s: one of the first connection, and two of the second, before and after
    // its request.
    EXPECT_EQ(waits, (std::vector<int>{30000, 30000, 30000}));
    release(s);
}

TEST_F(PanasonicKeepAlive, RtpStreamIsKeptAliveWithItsUidEveryThirtySeconds) {
    const Clip& clip = clip_of(ClipCodec::MPEG4);
    PanasonicStub stub(clip.path, {"--uids", "31", "--loop"});
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, TT_UDP_UNICAST);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    ASSERT_EQ(s->Start(), 1);
    // Each round lets the thread reach its wait before time moves, so one advance gives one
    // request: waits 1 and 2 are each followed by a request, and wait 3 shows that the second
    // request is done.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(clock.wait_for_waits(static_cast<std::size_t>(i)));
        clock.advance(panasonic::kKeepAliveMs);
    }
    ASSERT_TRUE(clock.wait_for_waits(3));
    const std::string log = stub.log();
    EXPECT_EQ(testpeers::count(log, "\"path\": \"/cgi-bin/keep_alive?mode=mpeg4&protocol=rtp&UID=31\""), 2) << log;
    release(s);
}

// Turns one byte into a linear sample. The bias 0x84 (132) is added before the shift and taken off
// after it: 0xFF inverts to 0 and gives 132 - 132 = 0, while 0x00 inverts to 0xFF and gives ((120
// + 132) << 7) - 132 = 32124, negated to -32124. Results therefore fit 16 bits.
int mulaw_to_pcm(std::uint8_t u) {
    // G.711 mu-law: inverted bits, sign, 3-bit segment, 4-bit mantissa.
    u = static_cast<std::uint8_t>(~u);
    const int magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 0x07)) - 0x84;
    return (u & 0x80) ? -magnitude : magnitude;
}

// Collects decoded audio under its lock; each call wakes the test, which waits for a number of
// samples. payloadInPacket starts true and only goes false, so one packet laid out differently is
// remembered.
struct AudioSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int16_t> samples;
    int packets = 0;
    bool payloadInPacket = true;
    static int call(void* self, void* aux, void* data, int length) {
        auto* a = static_cast<AudioSink*>(self);
        std::lock_guard l(a->m);
        const auto* p = static_cast<const std::uint8_t*>(data);
        // aux is the whole RTP packet, data its payload behind 12 bytes.
        if (static_cast<const std::uint8_t*>(aux) + 12 != p) a->payloadInPacket = false;
        for (int i = 0; i < length; ++i) a->samples.push_back(static_cast<std::int16_t>(mulaw_to_pcm(p[i])));
        ++a->packets;
        a->cv.notify_all();
        return 0;
    }
};

TEST(PanasonicHttpAudio, AudioConnectionDeliversTheCamerasToneBesideTheVideo) {
    const Clip& clip = clip_of(ClipCodec::MPEG4);
    cvn::testing::TempDir d;
    const std::string tone = d.file("tone.ul");
    ASSERT_EQ(cvn::testing::run_command("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 1 "
                                        "-ac 1 -f mulaw -y " + tone)
                  .status,
              0);
    PanasonicStub stub(clip.path, {"--audio", tone, "--piece", "3"});
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, TT_HTTP);
    FrameSink sink;
    AudioSink audio;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    s->SetAudioRecivedCallback(&AudioSink::call, &audio);
    ASSERT_NE(s->Connect(stub.url(kSdpPath).c_str(), nullptr, nullptr, nullptr, TF_VIDEO | TF_AUDIO, 5000), 0);
    EXPECT_EQ(s->IsAudioEnabled(), 1);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.audiocodec, TC_G711U);
    EXPECT_EQ(p.audioclockrate, 8000);
    EXPECT_EQ(p.videopayloadtype, 96);
    s->Start();
    {
        std::unique_lock l(audio.m);
        // The tone is one second at 8000 Hz, so 8000 samples; 7000 are enough and the test doesn't
        // depend on the tail. The lock stays held through the checks, so samples cannot grow while
        // tone_share reads them.
        EXPECT_TRUE(audio.cv.wait_for(l, 20s, [&] { return audio.samples.size() >= 7000; }));
        EXPECT_TRUE(audio.payloadInPacket);
        EXPECT_GT(cvn::testing::tone_share(audio.samples, 8000, 1000.0), 0.9);
    }
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > 1000; }));
    release(s);
    const std::string log = stub.log();
    EXPECT_NE(log.find("\"path\": \"/trackID=2\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"path\": \"/trackID=1\""), std::string::npos) << log;
}

TEST(PanasonicHttpPassThrough, MediaInputPathsPlayThroughTheRtspOverHttpStreamer) {
    testpeers::RtspServer server({"--mounts", "h264v", "--mount-prefix", "/MediaInput"});
    CVN_Tarnel* s = CreateTarnel(TB_PANASONIC, TT_HTTP);
    FrameSink sink;
    // Callbacks installed before Connect, as the live view does.
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    s->SetHTTPProxy(nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/MediaInput/h264v";
    ASSERT_NE(s->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0) << server.log();
    // For this path the media is played by another streamer, yet callbacks and properties are
    // still used through s, so they have to reach that one and come back from it.
    EXPECT_TRUE(static_cast<panasonichttpstreamer*>(s)->PassThrough());
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, TC_H264);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > 1000; }));
    release(s);
    std::lock_guard l(sink.m);
    EXPECT_EQ(sink.events.front(), SC_STARTED);
}

struct DuringCase {
    const char* name;
    int transport;
    const char* path;
};
class PanasonicDisconnect : public ::testing::TestWithParam<DuringCase> {};

TEST_P(PanasonicDisconnect, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    const Clip& clip = clip_of(GetParam().transport == TT_HTTP_JPEG ? ClipCodec::MJPEG : ClipCodec::MPEG4);
    // Single-byte pieces stretch the replies, so the staggered Disconnects can land at different
    // points of them, and --loop keeps the stream from ending by itself.
    PanasonicStub stub(clip.path, {"--piece", "1", "--loop"});
    disconnect_during_connect(TB_PANASONIC, GetParam().transport, stub.url(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Transports, PanasonicDisconnect,
                         ::testing::Values(DuringCase{"rtp", TT_UDP_UNICAST, "/"},
                                           DuringCase{"http", TT_HTTP, kSdpPath},
                                           DuringCase{"jpeg", TT_HTTP_JPEG, "/cgi-bin/jpeg"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvn::tarnel
