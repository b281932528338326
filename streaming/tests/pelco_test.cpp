// The Pelco RTP streamers made by the factory for brand 11: PelcoUDPStreamer
// (transport 2, unicast) against a gSOAP server generated from the same
// service header, and PelcoREST (transport 4) against the HTTP API
// stand-in, both receiving a real ffmpeg MPEG-4 clip as RTP over UDP that
// the parser the live view would make decodes to ffmpeg's own per-frame MD5s.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "PelcoREST.h"
#include "PelcoRtp.h"
#include "PelcoUDPStreamer.h"
#include "makerpeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;
using cvn::tarnel::testpeers::count;
using cvn::tarnel::testpeers::eventually;
using Clock = std::chrono::steady_clock;

// The generated gSOAP camera on a port the system picks.
struct SoapPeer {
    // Declared before proc and so destroyed after it: the directory holds the peer's port file,
    // log and captured output, and has to outlive the process object that uses them.
    cvn::testing::TempDir dir;
    int port = -1;
    std::unique_ptr<cvn::testing::Process> proc;
    explicit SoapPeer(std::vector<std::string> extra = {}) {
        // Port 0 leaves the choice to the system, so tests can run side by side; the peer reports
        // the port it got through the port file, which the constructor waits for below.
        std::vector<std::string> argv = {PELCO_SOAP_PEER, "--port", "0", "--port-file", dir.file("port"), "--log",
                                         dir.file("peer.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        port = cvn::testing::wait_for_port_file(dir.file("port"), *proc, 10s);
        // EXPECT rather than ASSERT because an ASSERT returns from the function, which a
        // constructor does not allow. A peer that did not start shows its error output here, and
        // the test goes on to fail at its Connect.
        EXPECT_GT(port, 0) << cvn::testing::read_file(dir.file("err.log"));
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string log() const { return cvn::testing::read_file(dir.file("peer.log")); }
    // Counts log entries for one operation. The quote in front of the name is part of the search
    // text, so counting "Connect" does not also count "Disconnect".
    int calls(const std::string& op) const { return count(log(), "\"op\": \"" + op + "\""); }
};

// tests/peers/rtp_mpeg4.py sending a clip to a local UDP port.
struct RtpSender {
    cvn::testing::TempDir dir;
    std::unique_ptr<cvn::testing::Process> proc;
    RtpSender(const std::string& stream, int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {cvn::testing::python(),
                                         cvn::testing::source_dir() + "/tests/peers/rtp_mpeg4.py",
                                         "--port",
                                         std::to_string(port),
                                         "--log",
                                         dir.file("sender.log"),
                                         "--stream",
                                         stream};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
    }
    // The sender counts as sending once its log holds anything at all. Tests poll this before they
    // start the streamer, because launching the script and preparing the clip take a varying time.
    bool sending() const { return !cvn::testing::read_file(dir.file("sender.log")).empty(); }
};

// tests/peers/pelco_rest_stub.py with its RTP transport on a free port.
struct RestStub : StubPeer {
    int rtpPort;
    RestStub(const std::string& stream, int rtp, std::vector<std::string> extra)
        : StubPeer("pelco_rest_stub.py", with_args(stream, rtp, std::move(extra))), rtpPort(rtp) {}
    // Static because it runs inside the base class initializer, before a RestStub exists. The RTP
    // port goes in front of the test's own arguments, and with_stream then adds the clip.
    static std::vector<std::string> with_args(const std::string& stream, int rtp, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--rtp-port", std::to_string(rtp)});
        return with_stream(stream, std::move(extra));
    }
    std::string url(const std::string& path = "/") const { return StubPeer::url("http", path); }
};

// Disconnect comes first, while the callbacks are still set, so that the end event can still reach
// the sink. They are cleared before the delete so that nothing can call into a sink that lives on
// the test's stack.
void release(CVN_Tarnel* s) {
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

// A streamer from the factory with the sink's raw callbacks installed.
CVN_Tarnel* watched(int transport, FrameSink& sink) {
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, transport);
    // Both callbacks go in before the caller connects, because an event can already be raised
    // inside Connect, as the multicast test with the unusable port expects.
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    return s;
}

// Starts a connected streamer, waits for media, kills the media's source
// and expects the stream to end with 19 once the time-out passes.
void expect_silence_ends_with_19(CVN_Tarnel* s, FrameSink& sink, cvn::testing::Process& source) {
    ASSERT_EQ(s->Start(), 1);
    // Media has to arrive before the source is killed. Otherwise the test would show a stream that
    // never began, not one that fell silent.
    ASSERT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    source.kill();
    // The 10 s must stay well above the time-out the caller gave to Connect, which is 1500 ms in
    // the tests that use this helper.
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }, 10s));
    EXPECT_EQ(sink.end_event(), SC_ERROR);
    release(s);
    // Read only after release has disconnected the streamer and cleared its callbacks, so no
    // callback is changing the sink any more.
    EXPECT_EQ(sink.negative, 0);
}

constexpr const char* kSession = "7f3c2a10-5b8e-4d6f-9c1a-2e4b6d8f0a1c";

// ---- PelcoUDPStreamer ----------------------------------------------------

TEST(PelcoUdp, FactoryStreamerPlaysAndDeliversFramesThatDecodeToTheSourcePictures) {
    Clip clip(cvn::testing::ClipCodec::MPEG4, 10);
    SoapPeer peer;
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    auto* pelco = dynamic_cast<PelcoUDPStreamer*>(s);
    ASSERT_NE(pelco, nullptr);
    EXPECT_FALSE(pelco->Multicast());
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    ASSERT_NE(s->Connect(peer.url("/").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0) << peer.log();
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, TC_MPEG4);
    // The port is known once Connect has returned, since the socket is bound during Connect so
    // that its port can be announced to the camera. The sender is pointed at this port and not at
    // a fixed one.
    const int rtpPort = pelco->LocalRtpPort();
    // At least the first port, not exactly that one: when it is taken, the streamer moves on to a
    // higher port.
    ASSERT_GE(rtpPort, PelcoUDPStreamer::kFirstLocalPort);
    // Datagrams too short for an RTP header ride along; they are dropped.
    RtpSender sender(clip.path, rtpPort, {"--runts"});
    ASSERT_TRUE(eventually([&] { return sender.sending(); }, 30s));
    // This helper takes the streamer through its start and its stop. The two events checked next
    // and the Play and Disconnect entries searched for below come from this call, so the log is
    // read only after it.
    expect_frames_decode(s, sink, clip, "mpeg4");
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";

    const std::string log = peer.log();
    EXPECT_NE(log.find("\"op\": \"Query\", \"action\": \"urn:schemas-pelco-com:service:VideoOutput:1#Query\", "
                       "\"path\": \"/control/VideoOutput-1\", \"emptyQuery\": true"),
              std::string::npos)
        << log;
    // The first entry whose size is the first entry's and whose format is MPEG-4.
    EXPECT_NE(log.find("\"displayName\": \"stream2\", \"format\": \"Mpeg-4 SP\", \"videosize\": 2"),
              std::string::npos)
        << log;
    // The transport URL must carry the port that was really bound. With a different port the
    // camera would send to a socket nobody reads.
    EXPECT_NE(log.find("\"iFrameOnly\": 0, \"transportURL\": \"rtp://127.0.0.1:" + std::to_string(rtpPort) + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"op\": \"Play\", \"action\": \"urn:schemas-pelco-com:service:StreamControl:1#Play\", "
                       "\"path\": \"/control/StreamControl-1\", \"sessionId\": \"" +
                       std::string(kSession) + "\", \"speed\": 1, \"maxBytes\": 52488"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"op\": \"Disconnect\", \"action\": "
                       "\"urn:schemas-pelco-com:service:VideoOutput:1#Disconnect\", \"path\": "
                       "\"/control/VideoOutput-1\", \"sessionId\": \"" +
                       std::string(kSession) + "\""),
              std::string::npos)
        << log;
}

// One row per URL setting. The rows differ only in the query part, and the result is read from
// what the camera was asked for, not from any video.
struct ChoiceCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* query;
    const char* connectLog;  // what VideoOutput Connect carried
};

class PelcoUdpChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Connect alone makes the choice, so the streamer is never started and no clip is needed.
TEST_P(PelcoUdpChoice, UrlSettingsChangeTheFirstEntryAndPickTheStream) {
    const ChoiceCase& c = GetParam();
    SoapPeer peer;
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    ASSERT_NE(s->Connect(peer.url(std::string("/stream") + c.query).c_str(), nullptr, nullptr, nullptr, TF_VIDEO,
                         3000),
              0);
    // Released before the log is read, so that a Disconnect wrongly sent to the camera on the way
    // out would be in the log and fail the count below.
    release(s);
    const std::string log = peer.log();
    EXPECT_NE(log.find(c.connectLog), std::string::npos) << log;
    EXPECT_EQ(peer.calls("Disconnect"), 0) << "a session that was never played is not disconnected";
}

// The encoder number counts from 1: 1 gives stream1 although it is H264, 3 gives stream3, and 9
// lies past the end and gives stream1 again. Without it the first entry only supplies the size to
// look for, so RES=1 moves the choice from stream2 to stream3. The UNIIP row stops its text before
// the port, because the bound port can differ from run to run.
INSTANTIATE_TEST_SUITE_P(
    Entries, PelcoUdpChoice,
    ::testing::Values(
        ChoiceCase{"default_same_size_mpeg4", "", "\"displayName\": \"stream2\""},
        // The changed size of the first entry steers the choice.
        ChoiceCase{"res_changes_the_size_looked_for", "?RES=1", "\"displayName\": \"stream3\""},
        ChoiceCase{"encoder_picks_the_first_entry_with_its_changes", "?encoder=1&FPS=12&GOP=30&KBPS=900",
                   "\"displayName\": \"stream1\", \"format\": \"H264\", \"videosize\": 2, \"framerate\": \"12\", "
                   "\"gop\": \"30\", \"bitrate\": 900"},
        ChoiceCase{"encoder_picks_the_nth_entry", "?encoder=3", "\"displayName\": \"stream3\""},
        ChoiceCase{"encoder_beyond_the_catalog_falls_back_to_the_first", "?encoder=9",
                   "\"displayName\": \"stream1\""},
        ChoiceCase{"uniip_is_the_announced_address", "?UNIIP=10.1.2.3", "\"transportURL\": \"rtp://10.1.2.3:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PelcoUdp, OnlyTheCamerasDatagramsOfAnySizeReachTheParser) {
    // Datagrams of 9 KB, and another host's junk ahead of every fifth one
    // under the same sequence number.
    Clip clip(cvn::testing::ClipCodec::MPEG4, 10);
    SoapPeer peer;
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    ASSERT_NE(s->Connect(peer.url("/").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0) << peer.log();
    RtpSender sender(clip.path, dynamic_cast<PelcoUDPStreamer*>(s)->LocalRtpPort(),
                     {"--foreign", "--payload", "9000"});
    ASSERT_TRUE(eventually([&] { return sender.sending(); }, 30s));
    // The picture comparison is the whole check: a foreign datagram handed to the parser, or a
    // large one cut short, would change the decoded pictures and their MD5s.
    expect_frames_decode(s, sink, clip, "mpeg4");
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
}

TEST(PelcoUdp, ATakenLocalPortMovesTheBindToTheNextPortAndAnnouncesIt) {
    const int first = PelcoUDPStreamer::kFirstLocalPort;
    // Close-on-exec: the stand-in started below must not take the held port
    // with it (and keep it past this test if it outlives it).
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(first));
    // The address stays zero, which is INADDR_ANY, so the port is held on every local IPv4
    // address. If the bind fails, another process already has the port, and the streamer must move
    // on just the same.
    const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SoapPeer peer;
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    ASSERT_NE(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    // Read before release, which deletes the streamer.
    const int port = dynamic_cast<PelcoUDPStreamer*>(s)->LocalRtpPort();
    release(s);
    ::close(fd);
    EXPECT_GT(port, first);
    if (held) {
        // 30001 unless another process holds it too.
        EXPECT_LE(port, first + 20);
    }
    // What is announced must be the port the bind ended on, not the first one tried.
    EXPECT_NE(peer.log().find("\"transportURL\": \"rtp://127.0.0.1:" + std::to_string(port) + "\""),
              std::string::npos);
}

// Each row makes the SOAP peer break the exchange at a different step through its command line.
struct RefusalCase {
    const char* name;
    std::vector<std::string> peerArgs;
};

class PelcoUdpRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Whatever step fails, Connect returns 0 and the camera sees neither a Play nor a Disconnect. The
// release in between also shows that disconnecting a streamer that never connected sends nothing.
TEST_P(PelcoUdpRefusal, ConnectFailsAndLeavesNoSession) {
    SoapPeer peer(GetParam().peerArgs);
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    EXPECT_EQ(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    release(s);
    EXPECT_EQ(peer.calls("Disconnect"), 0);
    EXPECT_EQ(peer.calls("Play"), 0);
}

// The first two rows fail before a stream can be chosen, the third at the camera's own Connect. In
// the last the camera answers Connect but gives no session id, which must count as a failure too,
// since Play has nothing to name.
INSTANTIATE_TEST_SUITE_P(Answers, PelcoUdpRefusal,
                         ::testing::Values(RefusalCase{"empty_catalog", {"--empty-catalog"}},
                                           RefusalCase{"query_fault", {"--fail", "Query"}},
                                           RefusalCase{"connect_fault", {"--fail", "Connect"}},
                                           RefusalCase{"no_session_id", {"--no-session"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PelcoUdp, AFailedPlayReturnsZeroAndRaises19) {
    SoapPeer peer({"--fail", "Play"});
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_UDP_UNICAST, sink);
    ASSERT_NE(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    // The SOAP Play is answered within Start, so its failure is visible both in the return value
    // and as an event. PelcoREST differs: there Start returns 1 and the event alone tells of the
    // failure.
    EXPECT_EQ(s->Start(), 0);
    EXPECT_EQ(sink.end_event(), SC_ERROR);
    release(s);
    EXPECT_EQ(peer.calls("Disconnect"), 0) << "only a played session is disconnected";
}

class PelcoUdpSilent : public ::testing::TestWithParam<const char*> {};

// The parameter names the one operation the camera accepts and then leaves unanswered.
TEST_P(PelcoUdpSilent, ASilentCameraEndsTheRequestWithinTheTimeout) {
    SoapPeer peer({"--stall", GetParam()});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    const auto t0 = Clock::now();
    int r = s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 1500);
    // Only the "Play" case gets this far. With "Query" or "Connect" held back, Connect itself has
    // already returned 0.
    if (r) r = s->Start();
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r, 0);
    // The upper bound gives a loaded machine 5 s beyond the 1500 ms time-out. The lower bound, 100
    // ms under it, shows that the call really waited and did not fail at once for some other
    // reason.
    EXPECT_LT(took, 1500ms + 5000ms);
    EXPECT_GE(took, 1400ms);
    release(s);
}

INSTANTIATE_TEST_SUITE_P(Calls, PelcoUdpSilent, ::testing::Values("Query", "Connect", "Play"));

TEST(PelcoUdp, DisconnectEndsACallTheCameraHoldsBackAtOnce) {
    SoapPeer peer({"--stall", "Connect"});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_UNICAST);
    int r = -1;
    // The 30 s time-out is far longer than the 5 s allowed below, so a quick return can only come
    // from Disconnect. The result r is written on this thread and may be read only after the join.
    std::thread t([&] { r = s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 30000); });
    // Waits until the camera has logged the call, so that Disconnect meets a request that is
    // really in progress and not one still to be sent.
    ASSERT_TRUE(eventually([&] { return peer.calls("Connect") == 1; }, 10s));
    const auto t0 = Clock::now();
    s->Disconnect();
    const auto took = Clock::now() - t0;
    t.join();
    EXPECT_EQ(r, 0);
    EXPECT_LT(took, 5s);
    release(s);
}

TEST(PelcoUdp, ASenderThatStopsEndsTheStreamWith19AfterTheTimeout) {
    Clip clip(cvn::testing::ClipCodec::MPEG4, 6);
    SoapPeer peer;
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_UDP_UNICAST, sink);
    ASSERT_NE(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 1500), 0);
    RtpSender sender(clip.path, dynamic_cast<PelcoUDPStreamer*>(s)->LocalRtpPort(), {"--loop"});
    // The receive's time-out runs from Start: the sender must be sending by
    // then (its datagrams wait in the bound socket), however slowly a loaded
    // machine starts it.
    ASSERT_TRUE(eventually([&] { return sender.sending(); }, 30s));
    // The sender is killed while the SOAP camera keeps running, so it is the missing media alone
    // that ends the stream.
    expect_silence_ends_with_19(s, sink, *sender.proc);
}

TEST(PelcoUdp, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    SoapPeer peer;
    disconnect_during_connect(TB_PELCO, TT_UDP_UNICAST, peer.url());
}

// Multicast runs in a network namespace of the test's own (the binary runs
// itself again under "unshare -n"), where the group is routed to lo.
constexpr const char* kGroup = "239.255.42.43";

TEST(PelcoUdpMulticast, InOwnNetworkNamespace) {
    // Keeps the run inside the namespace from starting yet another one.
    if (cvn::testing::in_test_netns()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("PelcoUdpMulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    // A zero exit status is not enough, since a skipped test or a filter that matches nothing also
    // gives it. The count shows that the inner test ran and passed; adding a second test to that
    // suite means changing this text.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(PelcoUdpMulticastInside, JoinsTheGroupTheCameraNamesAndDecodesItsFrames) {
    if (!cvn::testing::in_test_netns()) GTEST_SKIP() << "runs inside the namespace only";
    Clip clip(cvn::testing::ClipCodec::MPEG4, 10);
    // The same port goes into the URL the camera names and to the sender, so the streamer receives
    // frames only if it took both group and port from the camera's answer.
    const int port = cvn::testing::free_udp_port();
    SoapPeer peer({"--multicast-url", "rtp://" + std::string(kGroup) + ":" + std::to_string(port) + "/stream"});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_UDP_MULTICAST);
    ASSERT_TRUE(dynamic_cast<PelcoUDPStreamer*>(s)->Multicast());
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    ASSERT_NE(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0) << peer.log();
    RtpSender sender(clip.path, port, {"--host", kGroup});
    ASSERT_TRUE(eventually([&] { return sender.sending(); }, 30s));
    expect_frames_decode(s, sink, clip, "mpeg4");
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    // A multicast Connect names no transport of its own.
    EXPECT_NE(peer.log().find("\"iFrameOnly\": 0, \"transportURL\": null"), std::string::npos) << peer.log();
}

// Port 70000 is above 65535, the highest UDP port, so the join fails on any machine and this test
// needs no network namespace. The event list must hold the one event and nothing else.
TEST(PelcoUdpMulticast, AGroupThatCannotBeJoinedRaises20AndFailsConnect) {
    SoapPeer peer({"--multicast-url", "rtp://239.255.42.43:70000"});
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_UDP_MULTICAST, sink);
    EXPECT_EQ(s->Connect(peer.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    EXPECT_EQ(sink.events, (std::vector<int>{SC_REMOTE_STOP}));
    release(s);
}

// The scheme and anything after the port are optional. A URL without a port gives 0, and an empty
// one gives an empty host and 0.
TEST(PelcoUdpMulticast, TheGroupAndPortAreReadFromTheTransportUrl) {
    struct Row {
        const char* url;
        const char* host;
        int port;
    } rows[] = {{"rtp://239.1.2.3:5004", "239.1.2.3", 5004},
                {"rtp://239.1.2.3:5004/x", "239.1.2.3", 5004},
                {"rtp://239.1.2.3", "239.1.2.3", 0},
                {"239.1.2.3", "239.1.2.3", 0},
                {"", "", 0}};
    for (const Row& r : rows) {
        std::string host;
        // Starts at -1 so that a row expecting 0 passes only if the function sets the port itself.
        int port = -1;
        PelcoUDPStreamer::transport_address(r.url, host, port);
        EXPECT_EQ(host, r.host) << r.url;
        EXPECT_EQ(port, r.port) << r.url;
    }
}

// ---- PelcoREST -------------------------------------------------------------

TEST(PelcoRest, FactoryStreamerPlaysAndDeliversFramesThatDecodeToTheSourcePictures) {
    Clip clip(cvn::testing::ClipCodec::MPEG4, 10);
    RestStub stub(clip.path, cvn::testing::free_udp_port(), {"--piece", "1"});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP);
    auto* rest = dynamic_cast<PelcoREST*>(s);
    ASSERT_NE(rest, nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 3000), 0) << stub.log();
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, TC_MPEG4);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_FALSE(rest->Multicast());
    EXPECT_EQ(rest->RefreshInterval(), 60000);
    expect_frames_decode(s, sink, clip, "mpeg4");
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    const std::string log = stub.log();
    // Without UNICAST and QUALITY: unicast, low quality.
    EXPECT_NE(log.find("\"path\": \"/api/videoOutput.php\", \"query\": {\"action\": \"connect\", \"unicast\": \"1\", "
                       "\"quality\": \"low\"}, \"host\": \"127.0.0.1\", \"connection\": \"Keep-Alive\", "
                       "\"auth\": \"admin:123456\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"path\": \"/api/streamControl.php\", \"query\": {\"action\": \"play\", \"sessionId\": "
                       "\"uuid:6d1f5a7c-2b44-4c9e-9a51-0c3e8f1d2a77\"}"),
              std::string::npos)
        << log;
    // The disconnect answer is not read: the stand-in may log it a moment later.
    EXPECT_TRUE(eventually([&] {
        // Fetches the log afresh on each try; the copy taken above would never show a late entry.
        return stub.log().find("{\"action\": \"disconnect\", \"sessionId\": "
                               "\"uuid:6d1f5a7c-2b44-4c9e-9a51-0c3e8f1d2a77\"}") != std::string::npos;
    }))
        << stub.log();
}

TEST(PelcoRest, ASecondConnectEndsTheFirstSessionFirst) {
    Clip clip(cvn::testing::ClipCodec::MPEG4, 10);
    RestStub stub(clip.path, cvn::testing::free_udp_port(), {});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 3000), 0) << stub.log();
    ASSERT_EQ(s->Start(), 1);
    // The first session must really be receiving, or the second Connect would have no running
    // thread to end.
    ASSERT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    // The same object again: the first session is disconnected on the
    // camera and its receive thread ends before the second begins.
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 3000), 0) << stub.log();
    {
        // The events are shared with the streamer's threads, so they are read under the sink's
        // lock. SC_ENDED must already be there when the second Connect returns.
        std::lock_guard l(sink.m);
        EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    }
    const std::string log = stub.log();
    const auto first = log.find("\"action\": \"connect\"");
    const auto bye = log.find("\"action\": \"disconnect\"");
    // Searching from first + 1 skips the first match. If no disconnect was logged, bye is npos,
    // the largest value, and the comparison below fails as it should.
    const auto second = log.find("\"action\": \"connect\"", first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(bye, second) << log;
    ASSERT_EQ(s->Start(), 1);
    std::size_t before;
    {
        std::lock_guard l(sink.m);
        // The sink still holds the bytes of the first session, so being non-empty proves nothing
        // about the second. Only growth beyond this mark does.
        before = sink.bytes.size();
    }
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > before; }));
    release(s);
}

TEST(PelcoRest, UnicastZeroAndQualityAreAskedFor) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.m4v"), std::string(100, 'x'));
    RestStub stub(d.file("s.m4v"), cvn::testing::free_udp_port(), {});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP);
    ASSERT_NE(s->Connect(stub.url("/?UNICAST=0&QUALITY=high").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000),
              0);
    EXPECT_TRUE(dynamic_cast<PelcoREST*>(s)->Multicast());
    release(s);
    const std::string log = stub.log();
    EXPECT_NE(log.find("\"unicast\": \"0\", \"quality\": \"high\"}"), std::string::npos) << log;
    EXPECT_NE(log.find("\"auth\": \"\""), std::string::npos) << "no user, no authorization: " << log;
}

struct RefreshCase {
    const char* name;
    int seconds;  // -1: the answer names none
    // What RefreshInterval must return, in milliseconds, while the answer names seconds.
    int expectMs;
};

class PelcoRestRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(PelcoRestRefresh, TheIntervalComesFromTheAnswerAndIsNeverBelowOneSecond) {
    const RefreshCase& c = GetParam();
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.m4v"), std::string(100, 'x'));
    RestStub stub(d.file("s.m4v"), cvn::testing::free_udp_port(), {"--refresh", std::to_string(c.seconds)});
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_HTTP, sink);
    // The time-out of 10 s is longer than the 2.5 s sleep below, so a stream that falls silent
    // cannot time out while the refreshes are being counted.
    ASSERT_NE(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 10000), 0);
    EXPECT_EQ(dynamic_cast<PelcoREST*>(s)->RefreshInterval(), c.expectMs);
    // Only the two rows with a one second interval are run live. The others would need a minute or
    // more before their first refresh.
    if (c.expectMs <= 1000) {
        s->Start();
        // At one refresh a second, 2.5 s should hold about two. The limits of 1 and 4 leave room
        // for a slow machine.
        std::this_thread::sleep_for(2500ms);
        const int refreshes = count(stub.log(), "\"refreshSession\"");
        // About one a second; a busy loop would send thousands.
        EXPECT_GE(refreshes, 1);
        EXPECT_LE(refreshes, 4);
        // The refresh request does not ask to keep the connection.
        EXPECT_NE(stub.log().find("\"action\": \"refreshSession\", \"sessionId\": "
                                  "\"uuid:6d1f5a7c-2b44-4c9e-9a51-0c3e8f1d2a77\"}, \"host\": \"127.0.0.1\", "
                                  "\"connection\": \"\""),
                  std::string::npos)
            << stub.log();
    }
    release(s);
}

// An answer without an interval means 450 s, and 0 is raised to 1 s, since refreshing without a
// pause would flood the camera.
INSTANTIATE_TEST_SUITE_P(Intervals, PelcoRestRefresh,
                         ::testing::Values(RefreshCase{"absent_is_450_s", -1, 450000},
                                           RefreshCase{"named_in_seconds", 60, 60000},
                                           RefreshCase{"zero_is_clamped", 0, 1000},
                                           RefreshCase{"one_second", 1, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PelcoRest, ConnectAnswersWithoutTransportOrSessionAreRefused) {
    PelcoREST::ConnectAnswer a;
    // An answer counts only with a host, a port and a session id. The fifth row is refused
    // although it has all three: its host has 19 characters, while a dotted IPv4 address has at
    // most 15.
    struct Row {
        const char* body;
        bool ok;
    } rows[] = {
        {"[transportURL] => rtp://1.2.3.4:5000\n[sessionId] => uuid:abc-def\n", true},
        {"[sessionId] => uuid:abc\n", false},
        {"[transportURL] => rtp://1.2.3.4:5000\n", false},
        {"[transportURL] => rtp://1.2.3.4\n[sessionId] => uuid:abc\n", false},
        {"[transportURL] => rtp://1234567890123456789:5000\n[sessionId] => uuid:abc\n", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(PelcoREST::read_connect_answer(r.body, a), r.ok) << r.body;
    // These lines end in CR LF, and the CR must not stay in the values: it would otherwise end up
    // in the session id sent back to the camera.
    ASSERT_TRUE(PelcoREST::read_connect_answer(
        "[transportURL] => rtp://10.0.0.7:6000\r\n[sessionId] => uuid:12:34\r\n[refreshInterval] => 99999999\r\n", a));
    EXPECT_EQ(a.host, "10.0.0.7");
    EXPECT_EQ(a.port, 6000);
    // Only the first colon splits, so "uuid:12:34" keeps "12:34". The requests put "uuid:" in
    // front again, as the play request logged in the first PelcoREST test shows.
    EXPECT_EQ(a.session, "12:34") << "the text after the first ':' to the end of the line";
    // 99999999 s would be 99,999,999,000 ms, far past the 2,147,483,647 a 32-bit int can hold, so
    // the seconds have to be limited before they are multiplied.
    EXPECT_EQ(a.refreshMs, PelcoREST::kMaxRefreshSeconds * 1000) << "no overflow";
}

TEST(PelcoRest, AFailedPlayStreamsNothingAndRaises19) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.m4v"), std::string(100, 'x'));
    RestStub stub(d.file("s.m4v"), cvn::testing::free_udp_port(), {"--play-status", "500"});
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_HTTP, sink);
    ASSERT_NE(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    EXPECT_EQ(s->Start(), 1);
    // Read right after Start without waiting, so the error must have been raised by the time Start
    // returns. SC_STARTED must not appear, because the stream never began.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_ERROR}));
    release(s);
}

TEST(PelcoRest, AKilledCameraEndsTheStreamWith19AfterTheTimeout) {
    Clip clip(cvn::testing::ClipCodec::MPEG4, 6);
    RestStub stub(clip.path, cvn::testing::free_udp_port(), {});
    FrameSink sink;
    CVN_Tarnel* s = watched(TT_HTTP, sink);
    ASSERT_NE(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 1500), 0);
    expect_silence_ends_with_19(s, sink, *stub.proc);
}

TEST(PelcoRest, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.m4v"), std::string(100, 'x'));
    RestStub stub(d.file("s.m4v"), cvn::testing::free_udp_port(), {"--piece", "1"});
    disconnect_during_connect(TB_PELCO, TT_HTTP, stub.url());
}

// ---- the datagram reader ----------------------------------------------------

TEST(PelcoDatagram, TheFixedHeaderIsCutAndShorterDatagramsAreNotHandedOn) {
    // 0x80 is RTP version 2 with no padding, extension or CSRC entries, and 0x60 is payload type
    // 96. The array is one byte longer than the limit so that the oversized length tried below
    // still lies within it.
    std::uint8_t d[pelco::kMaxDatagram + 1] = {0x80, 0x60};
    pelco::RtpDelivery out;
    // The fixed RTP header has 12 bytes, so 11 is the longest length that is still too short.
    for (int n : {0, 1, 11}) EXPECT_FALSE(pelco::read_datagram(d, n, out)) << n;
    EXPECT_FALSE(pelco::read_datagram(nullptr, 20, out));
    EXPECT_FALSE(pelco::read_datagram(d, pelco::kMaxDatagram + 1, out));
    // A header with nothing after it is accepted and gives a payload of length 0; it is not
    // treated as an error.
    ASSERT_TRUE(pelco::read_datagram(d, 12, out));
    EXPECT_EQ(out.length, 0);
    ASSERT_TRUE(pelco::read_datagram(d, 100, out));
    // Nothing is copied: data points at the header and aux at the payload, both inside the
    // caller's buffer, so a delivery is valid only as long as that buffer is unchanged. The length
    // covers the payload alone, here 100 - 12 = 88.
    EXPECT_EQ(out.data, static_cast<void*>(d));
    EXPECT_EQ(out.aux, static_cast<void*>(d + 12));
    EXPECT_EQ(out.length, 88);
    // Maps the receive loop's last result to the closing event: 0 is a requested stop, while a
    // time-out and a socket error both end the stream as an error.
    EXPECT_EQ(pelco::end_event(0), SC_ENDED);
    EXPECT_EQ(pelco::end_event(cvn::net::CVN_UDP_TIMEOUT), SC_ERROR);
    EXPECT_EQ(pelco::end_event(-1), SC_ERROR);
}

}  // namespace
}  // namespace cvn::tarnel
