// The two streamers without a camera protocol: raw PCM datagrams from
// tests/peers/pcm_udp_sender.py, and local stream files (ffmpeg clips and a
// recording of the RTSP test camera) played back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>


#include "BelroAudioStreamer.h"
#include "clips.h"
#include "framemd5.h"
#include "peers.h"
#include "stdfilestreamer.h"

namespace cvn::tarnel {
namespace {

using namespace std::chrono_literals;
using cvn::testing::TempDir;
using testpeers::eventually;

// Collects what a streamer reports. The callbacks are static functions that get the object back
// through the self pointer, and they run on the streamer's threads, so each access during a run
// needs the mutex. Declare a Sink before the streamer that uses it: locals are destroyed in
// reverse order, so it then outlives the streamer.
struct Sink {
    std::mutex m;
    std::string bytes;
    std::vector<int> lengths;
    std::vector<std::pair<int, int>> events;  // (event, media)
    static int data(void* self, void* aux, void* p, int length) {
        auto* s = static_cast<Sink*>(self);
        std::lock_guard l(s->m);
        EXPECT_EQ(aux, nullptr);
        s->bytes.append(static_cast<const char*>(p), static_cast<std::size_t>(length));
        // The length of each call is kept besides the bytes, because the joined bytes alone can't
        // show where one block ended and the next began.
        s->lengths.push_back(length);
        return 0;
    }
    static int event(void* self, int event, int media) {
        auto* s = static_cast<Sink*>(self);
        std::lock_guard l(s->m);
        s->events.emplace_back(event, media);
        return 0;
    }
    // Returns a copy made under the lock, so the caller can compare it while the streamer goes on
    // writing.
    std::string get() {
        std::lock_guard l(m);
        return bytes;
    }
    std::vector<int> event_codes() {
        std::lock_guard l(m);
        std::vector<int> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
    bool ended() {
        // event_codes() takes the lock itself. The mutex isn't recursive, so this method must not
        // hold it when calling.
        auto e = event_codes();
        return std::find_if(e.begin(), e.end(), [](int c) { return c == SC_ENDED || c == SC_ERROR; }) != e.end();
    }
};

// Owns one streamer for the length of a scope. It may hold null, when the factory builds nothing
// for the pair.
struct Made {
    CVN_Tarnel* s;
    explicit Made(int brand, int transport) : s(CreateTarnel(brand, transport)) {}
    ~Made() {
        if (!s) return;
        // Order matters: Disconnect stops the stream first, then the callbacks are cleared, and
        // only then is the object deleted. Clearing them earlier would change the pointers under a
        // running stream.
        s->Disconnect();
        s->SetAudioRecivedCallback(nullptr, nullptr);
        s->SetVideoRecivedCallback(nullptr, nullptr);
        s->SetStreamControl(nullptr, nullptr);
        DeleteTarnel(s);
    }
};

// Must come before Connect and Start so that the first event isn't lost. Audio and video go to the
// same data callback, so bytes is meaningful only while a single medium is open, as in the tests
// here.
void install(CVN_Tarnel* s, Sink& sink) {
    s->SetStreamControl(&Sink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&Sink::data, &sink);
    s->SetAudioRecivedCallback(&Sink::data, &sink);
}

// True once a socket is bound to the UDP port (the streamer's). Read from
// /proc so that the probe never holds the port itself.
bool udp_port_taken(int port) {
    char hex[16];
    // The kernel lists addresses as hexadecimal IP:PORT in capitals. Port 5004 gives ":138C "; the
    // colon and the trailing blank keep it from matching part of a longer number.
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return cvn::testing::read_file("/proc/net/udp").find(hex) != std::string::npos;
}

std::string make_pcm(const TempDir& dir) {
    const std::string path = dir.file("tone.pcm");
    // One second of a sine tone: 48000 samples in 2 channels of 2 bytes, or 192000 bytes without
    // any header. These numbers match the default query of audio_url().
    auto r = cvn::testing::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1:"
                                       "sample_rate=48000 -ac 2 -f s16le -y " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    return path;
}

std::string audio_url(int port, const std::string& query = "SR=48000&CH=2&BPS=2") {
    return "belro://127.0.0.1:" + std::to_string(port) + "/?" + query;
}

cvn::testing::Process send_pcm(int port, const std::string& file, bool oversize = false) {
    std::vector<std::string> argv = {cvn::testing::python(),
                                     cvn::testing::source_dir() + "/tests/peers/pcm_udp_sender.py",
                                     std::to_string(port), file};
    // With this switch the sender also sends a datagram above the streamer's limit; without it all
    // of them fit.
    if (oversize) argv.push_back("--oversize");
    return cvn::testing::Process(argv);
}

// The transport number must make no difference for this brand, so the same stream runs once for
// each of the five. Every pass builds a new streamer on the same port, which works only if the
// previous one has released it.
TEST(PcmAudioStreamer, DeliversEveryDatagramWholeAndInOrderAndEndsWith18OnDisconnect) {
    TempDir dir;
    const std::string pcm = make_pcm(dir);
    const std::string want = cvn::testing::read_file(pcm);
    ASSERT_FALSE(want.empty());
    const int port = cvn::testing::free_udp_port();
    for (int transport : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(transport);
        Sink sink;
        Made m(TB_BELRO_AUDIO, transport);
        ASSERT_NE(m.s, nullptr);
        install(m.s, sink);
        // The stream address goes in as the second, audio URL; the video URL is empty and only
        // TF_AUDIO is asked for.
        ASSERT_EQ(m.s->Connect("", audio_url(port).c_str(), nullptr, nullptr, TF_AUDIO, 5000), 1);
        EXPECT_EQ(m.s->IsAudioEnabled(), 1);
        EXPECT_EQ(m.s->IsVideoEnabled(), 0);
        _tarnelproperties p;
        m.s->GetProperties(&p);
        EXPECT_EQ(p.audiocodec, TC_PCM);
        // Three 32-bit integers: sample rate, channels and bytes per sample, as taken from SR, CH
        // and BPS in the URL.
        ASSERT_EQ(p.audioformatsize, 12);
        const auto* f = static_cast<const std::int32_t*>(p.audioformat);
        EXPECT_EQ(f[0], 48000);
        EXPECT_EQ(f[1], 2);
        EXPECT_EQ(f[2], 2);
        m.s->Start();
        // UDP doesn't keep datagrams for a port nobody has bound, so sending before this point
        // would lose the beginning of the tone.
        ASSERT_TRUE(eventually([&] { return udp_port_taken(port); }, 5s));
        auto sender = send_pcm(port, pcm);
        // Waiting for "at least" lets surplus bytes through too; the exact comparison below then
        // reports them.
        ASSERT_TRUE(eventually([&] { return sink.get().size() >= want.size(); }, 30s));
        EXPECT_EQ(sender.wait(5000ms), 0);
        EXPECT_EQ(sink.get(), want);
        {
            std::lock_guard l(sink.m);
            // Callbacks of 8192 bytes and of a single byte must both occur: the largest datagram
            // wasn't split, and the smallest wasn't merged with a neighbour.
            EXPECT_NE(std::find(sink.lengths.begin(), sink.lengths.end(), 8192), sink.lengths.end());
            EXPECT_NE(std::find(sink.lengths.begin(), sink.lengths.end(), 1), sink.lengths.end());
        }
        m.s->Disconnect();
        // The events are read without the lock, which relies on Disconnect having ended the
        // callbacks. Exactly two are allowed, one start and one end.
        EXPECT_EQ(sink.events, (std::vector<std::pair<int, int>>{{SC_STARTED, MEDIA_AUDIO}, {SC_ENDED, MEDIA_AUDIO}}));
    }
}

TEST(PcmAudioStreamer, RefusesAUrlWithoutAUsableFormat) {
    // One fault per entry: each of the three keys missing in turn, then zero, negative, too large
    // and non-numeric values. The other values stay plausible, so the refusal can be put down to
    // that one fault.
    const char* queries[] = {
        "CH=2&BPS=2",          "SR=48000&BPS=2",       "SR=48000&CH=2",        "SR=0&CH=2&BPS=2",
        "SR=-8000&CH=1&BPS=2", "SR=8000&CH=0&BPS=2",   "SR=8000&CH=99&BPS=2",  "SR=8000&CH=1&BPS=0",
        "SR=8000&CH=1&BPS=5",  "SR=9999999&CH=1&BPS=2", "SR=abc&CH=1&BPS=2",
    };
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        Sink sink;  // outlives the streamer, whose threads report to it
        Made m(TB_BELRO_AUDIO, 2);
        install(m.s, sink);
        EXPECT_EQ(m.s->Connect("", audio_url(5004, q).c_str(), nullptr, nullptr, TF_AUDIO, 1000), 0);
    }
    Made m(TB_BELRO_AUDIO, 2);
    // The format is complete here, but the URL names neither host nor port.
    EXPECT_EQ(m.s->Connect("", "belro:///?SR=8000&CH=1&BPS=2", nullptr, nullptr, TF_AUDIO, 1000), 0);
    // The streamer that has just refused one URL must still accept a good one. The keys are in
    // lower case, so their case doesn't matter, and one byte per sample is allowed.
    EXPECT_EQ(m.s->Connect("", audio_url(5004, "sr=8000&ch=1&bps=1").c_str(), nullptr, nullptr, TF_AUDIO, 1000), 1);
}

TEST(PcmAudioStreamer, ADatagramLargerThan8192BytesEndsTheStreamWith19) {
    TempDir dir;
    const std::string pcm = make_pcm(dir);
    const int port = cvn::testing::free_udp_port();
    Sink sink;  // outlives the streamer, whose threads report to it
    Made m(TB_BELRO_AUDIO, 2);
    install(m.s, sink);
    ASSERT_EQ(m.s->Connect("", audio_url(port).c_str(), nullptr, nullptr, TF_AUDIO, 5000), 1);
    m.s->Start();
    ASSERT_TRUE(eventually([&] { return udp_port_taken(port); }, 5s));
    auto sender = send_pcm(port, pcm, true);
    ASSERT_TRUE(eventually([&] { return sink.ended(); }, 30s));
    // Start, then error: the stream ends by itself, without a Disconnect and without an additional
    // SC_ENDED.
    EXPECT_EQ(sink.event_codes(), (std::vector<int>{SC_STARTED, SC_ERROR}));
    // All of the ordinary datagrams have been delivered, and not a byte of the oversized one.
    EXPECT_EQ(sink.get(), cvn::testing::read_file(pcm));
}

TEST(PcmAudioStreamer, DisconnectRightAfterStartNeverWaitsOutTheReceiveTimeOut) {
    const int port = cvn::testing::free_udp_port();
    // One streamer serves all 50 rounds, so the test also shows that Connect works again after
    // each Disconnect.
    Made m(TB_BELRO_AUDIO, 2);
    for (int i = 0; i < 50; ++i) {
        Sink sink;
        install(m.s, sink);
        ASSERT_EQ(m.s->Connect("", audio_url(port).c_str(), nullptr, nullptr, TF_AUDIO, 5000), 1);
        const auto t0 = std::chrono::steady_clock::now();
        m.s->Start();
        // Odd rounds give the receiving thread a moment to get into its wait, even rounds
        // disconnect at once, so both sides of the race are tried.
        if (i % 2) std::this_thread::sleep_for(1ms);
        m.s->Disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        // Even a stream cut off this early must report its start and its end, in that order.
        EXPECT_EQ(sink.event_codes(), (std::vector<int>{SC_STARTED, SC_ENDED}));
        m.s->SetStreamControl(nullptr, nullptr);
    }
}

// --- stream files -----------------------------------------------------------

std::string file_url(const std::string& path, const std::string& query) { return "file://" + path + "?" + query; }

// A copy of what the sink held, so that the result of play() doesn't depend on the streamer or its
// lock.
struct Played {
    std::string bytes;
    std::vector<int> events;
    std::vector<int> lengths;
};

// Plays a file until the streamer itself reports an end or an error. A URL that loops over a file
// with content would run into the 20 second limit and fail, so such a test has to drive the
// streamer itself.
Played play(const std::string& url, _tarnelproperties* props = nullptr) {
    Sink sink;  // outlives the streamer, whose threads report to it
    Made m(TB_FILE, 5);
    install(m.s, sink);
    Played out;
    if (m.s->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 1000) != 1) {
        // A refused Connect is recorded as a failure and yields an empty result, so the caller's
        // comparisons fail as well instead of waiting for a stream that never starts.
        ADD_FAILURE() << "Connect failed";
        return out;
    }
    // Read between Connect and Start: the properties must already be settled by the URL, before
    // any data is read.
    if (props) m.s->GetProperties(props);
    m.s->Start();
    EXPECT_TRUE(eventually([&] { return sink.ended(); }, 20s));
    // Callers compare the complete event list, so this Disconnect after the end must not add a
    // second end event.
    m.s->Disconnect();
    std::lock_guard l(sink.m);
    out.bytes = sink.bytes;
    out.events.clear();
    for (auto& e : sink.events) {
        EXPECT_EQ(e.second, MEDIA_VIDEO);
        out.events.push_back(e.first);
    }
    out.lengths = sink.lengths;
    return out;
}

TEST(FileStreamer, PlaysEachFormatBackUnchangedSoItsFramesDecodeToTheSourceMd5s) {
    using cvn::testing::ClipCodec;
    struct Case {
        ClipCodec codec;
        const char* vformat;
        int codecNumber;
        const char* decoder;
    };
    // The spelling of the format names varies on purpose between small, capital and mixed letters;
    // all of them have to be recognised.
    const Case cases[] = {
        {ClipCodec::MJPEG, "mjpeg", TC_JPEG, "mjpeg"},
        {ClipCodec::H264, "H264", TC_H264, "h264"},
        {ClipCodec::MPEG4, "Mpeg4", TC_MPEG4, "mpeg4"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vformat);
        cvn::testing::ClipRecipe r;
        r.codec = c.codec;
        r.frames = 12;
        const std::string clip = cvn::testing::make_clip(dir, r);
        const std::string want = cvn::testing::read_file(clip);
        // More than one block of 2048 bytes, since otherwise the check of the block lengths below
        // would have nothing to test.
        ASSERT_GT(want.size(), 2048u);
        _tarnelproperties p{};
        Played got = play(file_url(clip, std::string("FPS=12&VFORMAT=") + c.vformat), &p);
        EXPECT_EQ(p.streamkind, TSK_BITSTREAM);
        EXPECT_EQ(p.videocodec, c.codecNumber);
        EXPECT_EQ(p.framerate, 12);
        EXPECT_EQ(got.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
        ASSERT_EQ(got.bytes, want);
        // All blocks but the last must be full. Writing i + 1 < size() instead of i < size() - 1
        // avoids the unsigned wrap-around when there are no blocks.
        for (std::size_t i = 0; i + 1 < got.lengths.size(); ++i) EXPECT_EQ(got.lengths[i], 2048);
        auto frames = cvn::testing::split_frames(c.codec, got.bytes);
        // The bytes are already known to be equal; this shows in addition that the file decodes to
        // the same pictures when split into frames.
        EXPECT_EQ(cvn::testing::decode_framemd5(c.decoder, frames).md5, cvn::testing::ffmpeg_framemd5(clip));
    }
}

TEST(FileStreamer, ARecordingOfTheRtspTestCameraPlaysBackFrameForFrame) {
    testpeers::RtspServer camera({"--mounts", "h264"});
    TempDir dir;
    const std::string rec = dir.file("camera.h264");
    // The stream is copied, not encoded again, so the file holds the camera's own frames. The time
    // limit keeps a silent server from hanging the test.
    auto r = cvn::testing::run_command("timeout 60 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i " +
                                       camera.url("h264") + " -c copy -frames:v 30 -f h264 -y " + rec);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string recorded = cvn::testing::read_file(rec);
    const auto recordedFrames = cvn::testing::split_h264(recorded);
    // 30 frames are requested, but 20 are enough to go on: the comparison is with what was
    // recorded, not with a fixed number.
    ASSERT_GE(recordedFrames.size(), 20u);
    _tarnelproperties p{};
    Played got = play(file_url(rec, "VFORMAT=H264"), &p);
    // The URL has no FPS parameter, so this is the default rate.
    EXPECT_EQ(p.framerate, 25);
    EXPECT_EQ(got.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    const auto playedFrames = cvn::testing::split_h264(got.bytes);
    EXPECT_EQ(playedFrames, recordedFrames);
    // One checksum per frame: each frame played back must decode to a picture.
    EXPECT_EQ(cvn::testing::decode_framemd5("h264", playedFrames).md5.size(), recordedFrames.size());
}

TEST(FileStreamer, ALoopedFilePlaysUntilDisconnectWhichGives18) {
    TempDir dir;
    // The content isn't a valid picture, and needn't be: the bytes are passed on without being
    // parsed.
    cvn::testing::write_file(dir.file("a.mjpg"), std::string(5000, 'x'));
    Sink sink;  // outlives the streamer, whose threads report to it
    Made m(TB_FILE, 2);
    install(m.s, sink);
    ASSERT_EQ(m.s->Connect(file_url(dir.file("a.mjpg"), "LOOP=1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 0), 1);
    m.s->Start();
    // Three passes give 15000 bytes, so anything above that proves a fourth one has begun.
    ASSERT_TRUE(eventually([&] { return sink.get().size() > 3 * 5000; }, 10s));
    EXPECT_FALSE(sink.ended());
    m.s->Disconnect();
    EXPECT_EQ(sink.event_codes(), (std::vector<int>{SC_STARTED, SC_ENDED}));
    const std::string got = sink.get();
    // The number of passes depends on timing, so the expected text is built from the length
    // received.
    EXPECT_EQ(got, std::string(got.size(), 'x'));
}

TEST(FileStreamer, ALoopedEmptyFileEndsInsteadOfSpinning) {
    TempDir dir;
    cvn::testing::write_file(dir.file("empty.jpg"), "");
    // If the empty file were reopened forever, play() would fail at its time limit. The expected
    // result is a normal end without any data.
    Played got = play(file_url(dir.file("empty.jpg"), "LOOP=1"));
    EXPECT_EQ(got.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    EXPECT_TRUE(got.bytes.empty());
}

TEST(FileStreamer, ANumberedSeriesReadsEachFileInTurnAndEndsWith19AtTheFirstMissingNumber) {
    TempDir dir;
    // A '.' in a folder name does not cut the name.
    const std::string folder = dir.file("v1.2");
    ASSERT_EQ(cvn::testing::run_command("mkdir " + folder).status, 0);
    std::string want;
    for (int i = 1; i <= 3; ++i) {
        // Lengths of 3001, 3002 and 3003 bytes and the letters b, c and d make the files distinct,
        // so a skipped, repeated or swapped one changes the result.
        std::string body = std::string(3000 + i, static_cast<char>('a' + i));
        char name[32];
        std::snprintf(name, sizeof name, "/cam%03d.jpg", i);
        cvn::testing::write_file(folder + name, body);
        want += body;
    }
    // Number 0 exists but lies before INC_START=1, so its text must not turn up in the output.
    cvn::testing::write_file(folder + "/cam000.jpg", "not part of the series");
    // The pattern takes the place of the extension: cam.jpg becomes cam001.jpg, cam002.jpg and
    // cam003.jpg. cam004.jpg doesn't exist and gives the error. No file named cam.jpg is ever
    // written, so the URL serves as a template only.
    Played got = play(file_url(folder + "/cam.jpg", "INC_EXT=%03d.jpg&INC_START=1"));
    EXPECT_EQ(got.bytes, want);
    EXPECT_EQ(got.events, (std::vector<int>{SC_STARTED, SC_ERROR}));
}

TEST(FileStreamer, AMissingFileEndsWith19) {
    Played got = play("file:///nonexistent/dir/none.jpg");
    // Connect succeeds even though the file is missing, or play() would have failed; the problem
    // shows up after Start, as an event.
    EXPECT_EQ(got.events, (std::vector<int>{SC_STARTED, SC_ERROR}));
}

TEST(FileStreamer, DisconnectBeforeStartEndsTheReaderWithoutAnyEvent) {
    TempDir dir;
    cvn::testing::write_file(dir.file("a.jpg"), "abc");
    Sink sink;  // outlives the streamer, whose threads report to it
    Made m(TB_FILE, 1);
    install(m.s, sink);
    // Repeated on one streamer, so that each round also has to leave it ready for the next
    // Connect.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(m.s->Connect(file_url(dir.file("a.jpg"), "").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 0), 1);
        m.s->Disconnect();
    }
    EXPECT_TRUE(sink.event_codes().empty());
    EXPECT_TRUE(sink.get().empty());
}

TEST(FileStreamer, ConnectRefusesUnusableSettings) {
    TempDir dir;
    cvn::testing::write_file(dir.file("a.jpg"), "abc");
    const std::string a = dir.file("a.jpg");
    // Unusable settings of four kinds: an unknown format, a pattern that isn't exactly one plain
    // integer conversion of modest width, a URL without a path, and a name of 300 characters. Such
    // a pattern would make a printf-style call read arguments that aren't there, or write too
    // much, so it has to be refused before any file is opened.
    const std::string urls[] = {
        file_url(a, "VFORMAT=AVI"),       file_url(a, "INC_EXT=%s"),        file_url(a, "INC_EXT=%d%d"),
        file_url(a, "INC_EXT=%n"),        file_url(a, "INC_EXT=%*d"),       file_url(a, "INC_EXT=%ld"),
        file_url(a, "INC_EXT=abc"),       file_url(a, "INC_EXT=%"),         file_url(a, "INC_EXT=%123d"),
        file_url(a, "INC_EXT=%.123d"),    file_url(a, "INC_EXT=%%"),        file_url(a, "INC_EXT=%08d.jpeg.xy"),
        file_url(a, "INC_EXT=%99999999d"), "file://",                       "file://?VFORMAT=MJPEG",
        "file://" + std::string(300, 'n'),
    };
    for (const std::string& u : urls) {
        SCOPED_TRACE(u);
        Made m(TB_FILE, 5);
        EXPECT_EQ(m.s->Connect(u.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 0), 0);
    }
    Made m(TB_FILE, 5);
    // A file streamer has only video to offer, so a request for audio alone is refused.
    EXPECT_EQ(m.s->Connect(file_url(a, "").c_str(), nullptr, nullptr, nullptr, TF_AUDIO, 0), 0);
    // Key and value are both accepted in small letters, and on a streamer that has just refused a
    // request.
    EXPECT_EQ(m.s->Connect(file_url(a, "vformat=mxpeg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 0), 1);
    _tarnelproperties p;
    m.s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_MXPEG);
    EXPECT_EQ(p.videocodec, TC_MXPEG);
    EXPECT_EQ(p.framerate, 25);
}

TEST(FileStreamer, SeriesNamesComeFromACheckedPatternAndTheLastPathComponent) {
    struct Case {
        const char* name;
        const char* pattern;
        int number;
        const char* want;
    };
    // In the first row ".jpg" is cut off and "%03d.jpg" with 7 appended, giving cam007.jpg. The
    // third name has no extension, so the dot in the folder v1.2 must stay, and 255 in %02x gives
    // ff. A doubled percent sign prints one and uses no number. The last three patterns are
    // refused, which shows as an empty name.
    const Case cases[] = {
        {"/d/cam.jpg", "%03d.jpg", 7, "/d/cam007.jpg"},
        {"/d/v1.2/cam.x.jpg", "_%d.jpg", 12, "/d/v1.2/cam_12.jpg"},
        {"/d/v1.2/cam", "%02x", 255, "/d/v1.2/camff"},
        {"C:\\v.1\\cam.jpg", "%%%u", 3, "C:\\v.1\\cam%3"},
        {"cam.jpg", "%-3i|", -1, "cam-1 |"},
        {"/d/cam.jpg", "%s", 1, ""},
        {"/d/cam.jpg", "%d%d", 1, ""},
        {"/d/cam.jpg", "%hhd", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(stdfilestreamer::numbered_name(c.name, c.pattern, c.number), c.want);
    }
    // The pattern is valid, but 250 + 8 characters are too many, and an overlong name is refused
    // rather than cut short.
    EXPECT_EQ(stdfilestreamer::numbered_name(std::string(250, 'a'), "%08d", 1), "");
    // The query is cut off, the scheme is recognised in capitals too, and a URL with another
    // scheme gives an empty path.
    EXPECT_EQ(stdfilestreamer::path_of_url("file:///tmp/a.jpg?FPS=5"), "/tmp/a.jpg");
    EXPECT_EQ(stdfilestreamer::path_of_url("FILE://C:/a.jpg"), "C:/a.jpg");
    EXPECT_EQ(stdfilestreamer::path_of_url("http://x/a.jpg"), "");
}

}  // namespace
}  // namespace cvn::tarnel
