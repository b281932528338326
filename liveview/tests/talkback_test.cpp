// Talk-back end to end: SDL's disk driver plays a tone file as the
// microphone (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILEIN), the control sends
// it to tests/peers/talkback_sink.py as mu-law, and ffmpeg's decode of what
// the sink got holds the same tone. Around it: when talk-back starts
// (AudioTransmitURL before Play, Mute off and on), the 5 s retries against
// a camera that refuses, and Stop while the transmitter still connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "harness.h"
#include "httppeers.h"
#include "talkback_send.h"
#include "tone.h"

#include <jorvel.h>
#include <cvnkit/quillon.h>
#include <cvnkit/platform/tick.h>

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;
using cvn::testpeers::TalkbackSink;

namespace {

// Runs the control in a test host and watches talk-back from the camera's side. The host tests set
// properties, keep the window messages moving and judge the result by the sink's log and received
// audio, or by how long a call held the window thread. The fixture supplies the microphone tone
// and gives each test its own camera and host. The last two tests leave the control out and drive
// EncodeAndSend directly, with RecordingTransmitter noting each piece it is offered.
constexpr const char* kUser = "operator";
// The @ and : are separators in a URL and in a user:password pair, so a careless join or split
// would change what arrives.
constexpr const char* kPassword = "Talk-s3cr@t:9";
// Matched as plain text, space after the colon included, so the sink must keep writing its log in
// this form.
constexpr const char* kRequest = "\"event\": \"request\"";
constexpr const char* kEnd = "\"event\": \"end\"";

// Tests the condition before pumping, so one that already holds costs no time. The wait is made of
// 20 ms pumps because the control needs this thread's messages handled while the sink is being
// watched; a plain sleep would hold them up.
bool pump_until(Host& host, const std::function<bool()>& done, int timeoutMs) {
    const std::uint64_t end = cvn::platform::GetTickCount64() + static_cast<std::uint64_t>(timeoutMs);
    while (!done()) {
        if (cvn::platform::GetTickCount64() > end) return false;
        host.pump(20);
    }
    return true;
}

std::string text(Host& host, const std::string& name) {
    std::string out;
    host.get(name).to_string(&out);
    return out;
}

// Request times (seconds, from the sink's log) in order.
std::vector<double> request_times(const std::string& log) {
    std::vector<double> out;
    for (std::size_t at = 0; (at = log.find(kRequest, at)) != std::string::npos; ++at) {
        // Takes the first time after the event name, so the sink must write the time behind the
        // event in the same record. The 8 skipped below is the length of the searched text,
        // quotes, colon and space included.
        const std::size_t t = log.find("\"time\": ", at);
        if (t != std::string::npos) out.push_back(std::atof(log.c_str() + t + 8));
    }
    return out;
}

class SorbinTalkBack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        // One tone for the whole binary: SDL reads the variables when it
        // opens the capture device.
        static cvn::testing::TempDir dir;
        // 30 seconds at 8000 samples a second make 240000 samples, or 480000 bytes in the file,
        // since each sample takes two.
        const auto tone = cvn::testing::sine_pcm16(1000, 8000, 30.0);
        cvn::testing::write_file(dir.file("mic.raw"),
                                 std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", dir.file("mic.raw").c_str(), 1);
        // The disk driver chosen above serves playback as well, so sound the control plays needs a
        // file of its own here.
        setenv("SDL_DISKAUDIOFILE", dir.file("speaker.raw").c_str(), 1);
    }
    void SetUp() override {
        camera_ = std::make_unique<Camera>();
        host_ = std::make_unique<Host>();
        host_->set("MediaUserName", Variant(std::string(kUser)));
        host_->set("MediaPassword", Variant(std::string(kPassword)));
    }
    // The host goes first, while its camera still exists. A sink declared in a test body is
    // already gone by now, so a test that ends without Stop has its host shut down after the sink.
    void TearDown() override { host_.reset(); }

    std::unique_ptr<Camera> camera_;
    std::unique_ptr<Host> host_;
};

}  // namespace

TEST_F(SorbinTalkBack, TheMicrophoneToneArrivesAtTheCameraAsMulaw) {
    TalkbackSink sink;
    Host& host = *host_;
    LogCapture logs;
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.play(camera_->url("h264"));
    // Mu-law takes one byte a sample, so 16000 bytes are two seconds of sound.
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(1).size() >= 16000; }, 15000)) << sink.log();
    host.sorbin()->Stop();
    // The end event is awaited before the body is read below, so the file holds the whole
    // transmission.
    ASSERT_TRUE(pump_until(host, [&] { return sink.count(kEnd) == 1; }, 5000)) << sink.log();

    const std::string log = sink.log();
    EXPECT_NE(log.find("\"type\": \"audio/basic\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"target\": \"/axis-cgi/audio/transmit.cgi\""), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("\"user\": \"") + kUser + "\", \"password\": \"" + kPassword + "\""),
              std::string::npos)
        << log;

    cvn::testing::TempDir dir;
    cvn::testing::write_file(dir.file("got.ul"), sink.body(1));
    // ffmpeg knows nothing of the encoder under test, so an encoding error cannot be cancelled out
    // by a matching decoding error.
    auto r = cvn::testing::run_command("ffmpeg -nostdin -v error -y -f mulaw -ar 8000 -ac 1 -i " + dir.file("got.ul") +
                                       " -f s16le " + dir.file("got.s16"));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto pcm = cvn::testing::read_pcm16_file(dir.file("got.s16"));
    ASSERT_GE(pcm.size(), 16000u);
    // Skips the first half second, where the start could disturb the tone, and keeps samples 4000
    // to 11999, exactly one second.
    const std::vector<std::int16_t> second(pcm.begin() + 4000, pcm.begin() + 12000);
    EXPECT_GT(cvn::testing::tone_share(second, 8000, 1000), 0.9);
    EXPECT_GT(cvn::testing::rms(second), 5000);
    EXPECT_EQ(cvn::testing::strongest_tone(second, 8000, {300, 440, 1000, 2000, 3000}), 1000);

    EXPECT_EQ(logs.text().find(kPassword), std::string::npos) << "the password reached the log";
    const char* traceFile = std::getenv("CVN_TRACE_FILE");
    ASSERT_TRUE(traceFile);
    const std::string trace = cvn::testing::read_file(traceFile);
    // Finding this line first shows that the trace was written and read; an empty file would pass
    // the password test below for nothing.
    EXPECT_NE(trace.find("AudioThreadFin"), std::string::npos);
    EXPECT_EQ(trace.find(kPassword), std::string::npos) << "the password reached a trace line";
}

TEST_F(SorbinTalkBack, AudioTransmitUrlBeforePlayStartsNothingUntilPlay) {
    TalkbackSink sink;
    Host& host = *host_;
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.pump(1500);
    EXPECT_EQ(sink.count(kRequest), 0u);
    EXPECT_EQ(text(host, "AudioTransmitURL"), sink.url());
    host.play(camera_->url("h264"));
    ASSERT_TRUE(pump_until(host, [&] { return sink.count(kRequest) == 1; }, 10000)) << sink.log();
    // One more second gives a doubled start time to show up as a second request.
    host.pump(1000);
    EXPECT_EQ(sink.count(kRequest), 1u);
}

TEST_F(SorbinTalkBack, WithoutAMediaUrlNothingStartsAndNothingWaits) {
    TalkbackSink sink;
    Host& host = *host_;
    host.sorbin()->Play();  // no MediaURL: no connection thread, no connect event
    // The clock covers all three property changes. Each could start talk-back, and without a
    // connection none of them may wait for one.
    const std::uint64_t start = cvn::platform::GetTickCount64();
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.set("AudioTransmitMute", Variant(true));
    host.set("AudioTransmitMute", Variant(false));
    EXPECT_LT(cvn::platform::GetTickCount64() - start, 1000u);
    host.pump(1000);
    EXPECT_EQ(sink.count(kRequest), 0u);
}

// The volume set before talk-back starts is the capture source's from the
// first block on; a change while it runs follows at once.
TEST_F(SorbinTalkBack, TransmitVolumeScalesTheMicrophoneFromTheFirstBlock) {
    TalkbackSink sink;
    Host& host = *host_;
    // Set before the URL and Play, so that even the first block has to carry volume 0.
    host.set("TransmitVolume", Variant(LONG{0}));
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.play(camera_->url("h264"));
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(1).size() >= 4000; }, 10000)) << sink.log();
    // Half a second of sound; a single byte other than 0xFF in it fails the test.
    const std::string silent = sink.body(1).substr(0, 4000);
    EXPECT_EQ(silent.find_first_not_of('\xFF'), std::string::npos) << "volume 0 sends silence (0xFF)";
    host.set("TransmitVolume", Variant(LONG{100}));
    // Sound already on its way still has the old volume, so the first 4000 bytes after the change
    // are dropped. With 6000 bytes received at the change, the wait runs to 18000 and the bytes
    // from 10000 on are judged. Three quarters of them should differ from 0xFF, and two thirds are
    // asked for.
    const std::size_t from = sink.body(1).size();
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(1).size() >= from + 12000; }, 10000)) << sink.log();
    const std::string loud = sink.body(1).substr(from + 4000);
    // A 1 kHz sine sampled at 8 kHz is exactly 0 in two samples of eight.
    EXPECT_GT(std::count_if(loud.begin(), loud.end(), [](char c) { return c != '\xFF'; }),
              static_cast<long>(loud.size() * 2 / 3));
    EXPECT_EQ(host.get("TransmitVolume").lVal, 100);
}

TEST_F(SorbinTalkBack, MuteOnThenOffRestartsExactlyOnce) {
    TalkbackSink sink;
    Host& host = *host_;
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.play(camera_->url("h264"));
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(1).size() >= 2000; }, 10000)) << sink.log();
    host.set("AudioTransmitMute", Variant(true));
    ASSERT_TRUE(pump_until(host, [&] { return sink.count(kEnd) == 1; }, 5000)) << sink.log();
    // Leaves time for an unwanted restart to reach the sink before the requests are counted.
    host.pump(500);
    EXPECT_EQ(sink.count(kRequest), 1u) << "muted talk-back stays off";
    host.set("AudioTransmitMute", Variant(false));
    // Body 2 belongs to the second request, so data in it shows that the restart sends sound and
    // not just a request.
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(2).size() >= 2000; }, 10000)) << sink.log();
    // Mute off while talk-back runs changes nothing.
    host.set("AudioTransmitMute", Variant(false));
    // Two requests against one end mean the second transmission is still the running one.
    host.pump(1500);
    EXPECT_EQ(sink.count(kRequest), 2u) << sink.log();
    EXPECT_EQ(sink.count(kEnd), 1u) << sink.log();
}

TEST_F(SorbinTalkBack, ACameraThatRefusesIsAskedAgainEveryFiveSecondsUntilStop) {
    TalkbackSink sink("refuse");
    Host& host = *host_;
    host.set("AudioTransmitURL", Variant(sink.url()));
    host.play(camera_->url("h264"));
    // Three requests have two gaps between them; at the 7.5 s allowed below they take 15 s, which
    // fits the 16 s here.
    ASSERT_TRUE(pump_until(host, [&] { return sink.count(kRequest) >= 3; }, 16000)) << sink.log();
    const std::vector<double> times = request_times(sink.log());
    ASSERT_GE(times.size(), 3u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // The times are taken at the sink, so a gap may come out a little under five seconds.
        EXPECT_GE(times[i] - times[i - 1], 4.9) << "retry " << i;
        EXPECT_LE(times[i] - times[i - 1], 7.5) << "retry " << i;
    }
    EXPECT_EQ(text(host, "AudioTransmitURL"), sink.url());
    host.sorbin()->Stop();
    const std::size_t stopped = sink.count(kRequest);
    // Longer than the retry interval, so a retry left pending by Stop would be counted.
    host.pump(6000);
    EXPECT_EQ(sink.count(kRequest), stopped) << "asked again after Stop";
}

TEST_F(SorbinTalkBack, StopWhileTheTransmitterStillConnectsEndsAtOnce) {
    cvn::testpeers::BlackHole hole;
    // With no port to connect to, the connect could fail at once and Stop would have nothing to
    // interrupt.
    ASSERT_NE(hole.port(), 0);
    Host& host = *host_;
    host.set("AudioTransmitURL", Variant("http://127.0.0.1:" + std::to_string(hole.port()) + "/transmit"));
    // The delays let Stop fall at different stages, from straight after Play to 400 ms into the
    // attempt. The URL stays set, so each Play starts talk-back anew.
    for (int delayMs : {0, 20, 150, 400}) {
        SCOPED_TRACE(delayMs);
        host.play(camera_->url("h264"));
        host.pump(delayMs);
        // Read after the pump, so the delay does not count towards the limit.
        const std::uint64_t start = cvn::platform::GetTickCount64();
        host.sorbin()->Stop();
        EXPECT_LT(cvn::platform::GetTickCount64() - start, 2000u);
    }
    // A new URL while connecting stops the old talk-back the same way.
    host.play(camera_->url("h264"));
    host.pump(200);
    const std::uint64_t start = cvn::platform::GetTickCount64();
    host.set("AudioTransmitURL", Variant(std::string()));
    EXPECT_LT(cvn::platform::GetTickCount64() - start, 2000u);
    host.sorbin()->Stop();
}

// Credentials written into AudioTransmitURL are percent-encoded there
// (RFC 3986 section 3.2.1); the camera gets them decoded. MediaUserName,
// when set, wins (the other tests).
TEST_F(SorbinTalkBack, CredentialsOfTheUrlArriveDecoded) {
    TalkbackSink sink;
    Host& host = *host_;
    // The fixture's user name would win over the one in the URL, so both properties are emptied
    // first.
    host.set("MediaUserName", Variant(std::string()));
    host.set("MediaPassword", Variant(std::string()));
    const std::string url = sink.url();
    // The substr(7) below cuts off exactly these seven characters to put the credentials between
    // scheme and host.
    ASSERT_EQ(url.rfind("http://", 0), 0u);
    // Here %40 stands for @, %3A for : and %25 for %, which gives cam@user and pa:ss% at the sink.
    // Left unencoded, the @ would end the credentials too early.
    host.set("AudioTransmitURL", Variant("http://cam%40user:pa%3Ass%25@" + url.substr(7)));
    host.play(camera_->url("h264"));
    ASSERT_TRUE(pump_until(host, [&] { return sink.count(kRequest) == 1; }, 10000)) << sink.log();
    host.sorbin()->Stop();
    EXPECT_NE(sink.log().find("\"user\": \"cam@user\", \"password\": \"pa:ss%\""), std::string::npos)
        << sink.log();
}

// A connection thread that has not made its streamer within the network
// time-out (held up before its connect event) does not hold the window
// thread longer: Play returns, the line says why talk-back waits, and
// talk-back starts with the retry once the streamer is there.
TEST_F(SorbinTalkBack, AConnectionThreadHeldUpBlocksTheWindowThreadNoLongerThanTheNetworkTimeout) {
    TalkbackSink sink;
    Host& host = *host_;
    LogCapture logs;
    host.set("NetworkTimeout", Variant(LONG{1000}));
    host.set("AudioTransmitURL", Variant(sink.url()));
    // The hold of 4000 ms is longer than the time-out of 1000 ms, and it has to be in place before
    // Play starts the connection thread.
    set_connect_hold(4000);
    host.set("MediaURL", Variant(camera_->url("h264")));
    const std::uint64_t start = cvn::platform::GetTickCount64();
    host.sorbin()->Play();
    const std::uint64_t took = cvn::platform::GetTickCount64() - start;
    set_connect_hold(0);
    // The lower limit shows that Play did wait for the streamer; the upper one, well under the
    // 4000 ms hold, shows that the time-out ended the wait.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 2500u);
    EXPECT_NE(logs.text().find("talk-back to http://127.0.0.1:"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("not started: the connection had no streamer after 1000 ms"), std::string::npos)
        << logs.text();
    // The first try gives up after about 1 s and the retry follows five seconds later, at about 6
    // s, when the 4 s hold is over.
    ASSERT_TRUE(pump_until(host, [&] { return sink.body(1).size() >= 2000; }, 12000)) << sink.log();
    host.sorbin()->Stop();
}

// A transmitter that keeps what it is given (the piece sizes are not
// visible at the camera).
class RecordingTransmitter : public cvn::jorvel::CVN_IJorvel {
public:
    int Connect(const char*) override { return 0; }
    int Send(const void* data, int size) override {
        // Noted before the answer is chosen, so a piece that is dropped or fails still counts as
        // offered.
        sizes.push_back(size);
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        // Without scripted results a piece is accepted whole. Otherwise each call uses up one
        // result from the front, and once they run out pieces are accepted again.
        return results.empty() ? size : next();
    }
    void Disconnect() override {}
    void SetCredentials(const char*, const char*) override {}
    int next() {
        const int r = results.front();
        results.erase(results.begin());
        return r;
    }
    std::vector<int> sizes;
    std::string bytes;
    std::vector<int> results;
};

TEST(TalkBackSend, BlocksOfAnySizeAreEncodedInPiecesThatFitTheOutputBuffer) {
    for (int carried : {0, 1, 100, 159}) {
        for (int block : {0, 1, 160, 4000, 4096, 4097, 10000, 65536}) {
            SCOPED_TRACE(::testing::Message() << carried << " carried, block of " << block);
            // A new encoder for each pair, because it keeps input that does not fill a unit and
            // would pass it on to the next pair.
            std::unique_ptr<cvn::quillon::CVN_Quillon, void (*)(cvn::quillon::CVN_Quillon*)> encoder(
                cvn::quillon::CreateQuillon(cvn::quillon::ENC_G711_MULAW), cvn::quillon::DeleteQuillon);
            ASSERT_EQ(encoder->Initialize({16, 1, 8000}), 0);
            RecordingTransmitter tx;
            struct {
                unsigned char out[kTalkOutputBytes];
                // Lies directly behind the output buffer, so a write past the end changes these
                // bytes.
                unsigned char canary[64];
            } buffers;
            std::memset(buffers.canary, 0x5A, sizeof buffers.canary);
            std::vector<unsigned char> pcm(static_cast<std::size_t>(carried + block), 0);
            // The first call leaves its bytes in the encoder for the second to complete. When both
            // sizes are 0 the vector is empty and its pointer may be null, so a block of no bytes
            // has to be accepted too.
            ASSERT_EQ(EncodeAndSend(*encoder, tx, pcm.data(), carried, buffers.out), TalkSend::Sent);
            ASSERT_EQ(EncodeAndSend(*encoder, tx, pcm.data() + carried, block, buffers.out), TalkSend::Sent);
            for (int size : tx.sizes) EXPECT_LE(size, kTalkOutputBytes);
            // The encoder works in units of 160 PCM bytes, 80 samples, which become 80 mu-law
            // bytes; a remainder stays inside. 100 carried and a block of 4097 make 4197 bytes, 26
            // full units, so 2080 bytes are sent. With 159 carried, a block of 1 completes the
            // first unit.
            EXPECT_EQ(tx.bytes.size(), static_cast<std::size_t>((carried + block) / 160 * 80));
            for (unsigned char c : buffers.canary) ASSERT_EQ(c, 0x5A) << "written past the output buffer";
        }
    }
}

TEST(TalkBackSend, ADroppedPieceDropsTheBlockAndAFailureIsReported) {
    std::unique_ptr<cvn::quillon::CVN_Quillon, void (*)(cvn::quillon::CVN_Quillon*)> encoder(
        cvn::quillon::CreateQuillon(cvn::quillon::ENC_G711_MULAW), cvn::quillon::DeleteQuillon);
    ASSERT_EQ(encoder->Initialize({16, 1, 8000}), 0);
    unsigned char out[kTalkOutputBytes];
    // Encodes to 6000 bytes, which must need more than one piece for the cases with two sends to
    // work.
    std::vector<unsigned char> pcm(12000, 0);
    struct Case {
        std::vector<int> results;
        TalkSend outcome;
        std::size_t sends;
    };
    const Case cases[] = {
        {{cvn::jorvel::JORVEL_DROPPED}, TalkSend::Dropped, 1},
        {{2000, cvn::jorvel::JORVEL_DROPPED}, TalkSend::Dropped, 2},
        {{2000, cvn::jorvel::JORVEL_FAILED}, TalkSend::Failed, 2},
        {{-7}, TalkSend::Failed, 1},
    };
    // The sends include the piece that got the bad answer. A call that went on after it would have
    // further pieces accepted and recorded, and the count would be too high. 2000 passes as a
    // normal answer, while -7 shows that a bare negative number counts as a failure.
    for (const Case& c : cases) {
        RecordingTransmitter tx;
        tx.results = c.results;
        EXPECT_EQ(EncodeAndSend(*encoder, tx, pcm.data(), 12000, out), c.outcome);
        EXPECT_EQ(tx.sizes.size(), c.sends);
    }
    RecordingTransmitter tx;
    // The encoder accepts 8-bit input, yet the block is then skipped: nothing reaches the
    // transmitter, and the outcome differs from both a drop and a failure.
    ASSERT_EQ(encoder->Initialize({8, 1, 8000}), 0);
    EXPECT_EQ(EncodeAndSend(*encoder, tx, pcm.data(), 12000, out), TalkSend::Skipped);
    EXPECT_TRUE(tx.sizes.empty());
}
