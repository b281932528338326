// The recorder tool end to end: clips made with ffmpeg and a live loopback
// RTSP test camera recorded, read back through the recording object, and
// decoded to ffmpeg's own per-frame MD5s of the source.
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kalvor.h>

#include "framemd5.h"
#include "peers.h"
#include "recording.h"
#include "tamsek.h"
#include "tessel.h"
#include "tessel_writer.h"
#include "tone.h"

using namespace cvn::tessel;
using namespace cvn::kalvor;
using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;
using cvn::testing::TempDir;

namespace {

constexpr long long kStartMs = 1700000000000LL;  // 2023-11-14 22:13:20 UTC
constexpr FileTime kStart = cvn::kUnixEpochFileTime + kStartMs * kTicksPerMillisecond;

std::int32_t open_rec(CRecDSC& rec, const std::string& dsc) {
    std::int32_t error = -1;
    rec.OpenMode(0);
    rec.Open(dsc, error);
    return error;
}

std::string frame_bytes(const CRecDSC& rec, std::int32_t i, FileTime* date = nullptr, std::uint8_t* flag = nullptr) {
    std::vector<std::uint8_t> bytes;
    std::int32_t length = 0;
    FileTime d = 0;
    std::uint8_t f = 0;
    EXPECT_EQ(rec.GetFrame(i, bytes, length, d, f), TSL_OK) << "frame " << i;
    if (date) *date = d;
    if (flag) *flag = f;
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> frames_of(const CRecDSC& rec) {
    std::vector<std::string> frames;
    for (std::int32_t i = 1; i <= rec.FrameCount(); ++i) frames.push_back(frame_bytes(rec, i));
    return frames;
}

// The player's decoder set-up: codecs with a configuration set up from
// frame 0, the others from frame 1; then frame 1 decodes to a picture.
void expect_player_setup_decodes(const CRecDSC& rec, int kalvor_format, bool from_config) {
    cvn::kalvor::CVN_Kalvor* d = cvn::kalvor::CreateKalvor(kalvor_format);
    ASSERT_NE(d, nullptr);
    const std::string config = frame_bytes(rec, from_config ? 0 : 1);
    if (from_config) {
        EXPECT_FALSE(config.empty()) << "frame 0 holds the configuration";
    }
    ASSERT_EQ(d->Initialize(reinterpret_cast<const unsigned char*>(config.data()), static_cast<int>(config.size()),
                            KLR_COLOR_BGR, 0, 0),
              KLR_SUCCESS);
    BITMAPINFO bi{};
    d->GetBitmapInfo(&bi);
    std::vector<unsigned char> picture(bi.bmiHeader.biSizeImage);
    ASSERT_FALSE(picture.empty());
    d->SetOutputBuffer(picture.data(), static_cast<int>(picture.size()));
    d->SetPitch(0);
    const std::string f1 = frame_bytes(rec, 1);
    EXPECT_EQ(d->Decode(reinterpret_cast<const unsigned char*>(f1.data()), static_cast<int>(f1.size())), KLR_SUCCESS);
    cvn::kalvor::DeleteDecoder(d);
}

struct CodecCase {
    const char* name;
    ClipCodec clip;
    std::uint8_t codec;        // VideoCodec
    const char* decoder;       // libavcodec decoder of decode_framemd5
    int kalvor;                // KalvorFormats the player sets up
    bool from_config;          // the player initialises with frame 0
    int key_of_7;              // KeyFrameOf(7) with a key frame every 5 frames
};

const CodecCase kCodecs[] = {
    {"h264", ClipCodec::H264, TSL_VC_H264, "h264", KLR_FORMAT_H264, true, 6},
    {"h265", ClipCodec::H265, TSL_VC_H265, "hevc", KLR_FORMAT_H265, true, 6},
    {"mpeg4", ClipCodec::MPEG4, TSL_VC_MPEG4, "mpeg4", KLR_FORMAT_MPEG4, true, 6},
    {"h263", ClipCodec::H263, TSL_VC_H263, "h263", KLR_FORMAT_H263, false, 6},
    {"mjpeg", ClipCodec::MJPEG, TSL_VC_JPEG, "mjpeg", KLR_FORMAT_JPEG, false, 7},
};

class RecorderClip : public ::testing::TestWithParam<CodecCase> {};

}  // namespace

TEST_P(RecorderClip, RecordsAClipThatDecodesToFfmpegsFrameMd5s) {
    const CodecCase& c = GetParam();
    TempDir dir;
    ClipRecipe recipe;
    recipe.codec = c.clip;
    recipe.frames = 12;
    recipe.width = c.clip == ClipCodec::H263 ? 176 : 160;
    recipe.height = c.clip == ClipCodec::H263 ? 144 : 120;
    recipe.extra = c.clip == ClipCodec::H265 ? "-x265-params keyint=5:min-keyint=5:scenecut=0:log-level=none" : "-g 5";
    const auto fx = cvn::testing::make_recording(dir, recipe, {"--start-ms", std::to_string(kStartMs), "--name", "Gate"});

    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    EXPECT_EQ(rec.VideoCodec(), c.codec);
    EXPECT_EQ(rec.RecName(), "Gate");
    ASSERT_EQ(rec.FrameCount(), 12);
    EXPECT_EQ(rec.StartDate(), kStart);
    for (std::int32_t i = 1; i <= 12; ++i) {
        std::int32_t length = 0;
        FileTime date = 0;
        std::uint8_t flag = 0;
        ASSERT_EQ(rec.GetFrameInfo(i, length, date, flag), TSL_OK);
        EXPECT_EQ(date, kStart + (i - 1) * 40 * kTicksPerMillisecond) << "frame " << i << " at 25 frames a second";
        EXPECT_GT(length, 0);
        const std::int32_t key = rec.KeyFrameOf(i);
        EXPECT_LE(key, i);
        EXPECT_GE(key, 1);
    }
    EXPECT_EQ(rec.KeyFrameOf(7), c.key_of_7);

    const auto md5 = cvn::testing::decode_framemd5(c.decoder, frames_of(rec));
    EXPECT_EQ(md5.errors, 0);
    EXPECT_EQ(md5.md5, cvn::testing::ffmpeg_framemd5(fx.clip));
    expect_player_setup_decodes(rec, c.kalvor, c.from_config);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderClip, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recorder, RefusesAStreamWithBFramesWithAClearMessage) {
    for (ClipCodec codec : {ClipCodec::H264, ClipCodec::MPEG4}) {
        TempDir dir;
        ClipRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 10;
        recipe.b_frames = 2;
        const std::string clip = cvn::testing::make_clip(dir, recipe);
        const auto res = cvn::testing::run_recorder({"-i", clip, "-o", dir.file("b.dsc")});
        EXPECT_EQ(res.status, 2) << res.out;
        EXPECT_NE(res.out.find("has B-frames"), std::string::npos) << res.out;
        CRecDSC rec;
        EXPECT_EQ(open_rec(rec, dir.file("b.dsc")), TSL_ERR_OPEN) << "no description is left behind";
    }
}

namespace {

struct KeyTable {
    explicit KeyTable(const char* password) : handle(cvn::tamsek::InitCRCTable(cvn::tamsek::GetKey(password))) {}
    ~KeyTable() { cvn::tamsek::CloseCRCTable(handle); }
    std::int32_t handle;
};

}  // namespace

TEST(Recorder, SignsWithThePasswordFromTheEnvironmentWhenNoOptionGivesOne) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = 3;
    ::setenv("TESSEL_WATERMARK_PASSWORD", "from-env", 1);
    const auto fx = cvn::testing::make_recording(dir, recipe, {"--watermark"});
    ::unsetenv("TESSEL_WATERMARK_PASSWORD");
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    ASSERT_TRUE(rec.Watermark());
    const KeyTable table("from-env");
    ASSERT_EQ(rec.FrameCount(), 3);
    for (std::int32_t i = 1; i <= rec.FrameCount(); ++i) {
        std::vector<std::uint8_t> raw;
        std::int32_t length = 0;
        FileTime date = 0;
        std::uint8_t flag = 0;
        ASSERT_EQ(rec.GetRawFrame(i, raw, length, date, flag), TSL_OK);
        EXPECT_EQ(cvn::tamsek::GetCRC(raw.data(), static_cast<std::uint32_t>(raw.size()), table.handle), 0) << i;
    }
}

TEST(Recorder, RefusesABadCommandLineAndAMissingInput) {
    TempDir dir;
    const struct { std::vector<std::string> args; int status; const char* says; } rows[] = {
        {{"-o", dir.file("x.dsc")}, 1, "-i and -o are required"},
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc")}, 2, "cannot open"},
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc"), "--audio-codec", "opus"}, 1, "unknown audio codec"},
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc"), "--event", "nocolon"}, 1, "MS:TEXT"},
        // No built-in password: a watermark needs one given.
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc"), "--watermark"}, 1, "--watermark needs a password"},
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc"), "--watermark", "--watermark-password", ""}, 1,
         "--watermark needs a password"},
        {{"-i", dir.file("none.h264"), "-o", dir.file("x.dsc"), "--watermark-password", "pw"}, 1,
         "only used with --watermark"},
        {{"-i", "rtsp://127.0.0.1:1/x", "-o", dir.file("x.dsc"), "--transport", "sctp"}, 1, "tcp or udp"},
        // Asked for its usage, it prints it where a pager reads it.
        {{"--help"}, 0, "--transport T"},
        {{"-h"}, 0, "Exit status:"},
    };
    ::unsetenv("TESSEL_WATERMARK_PASSWORD");
    for (const auto& r : rows) {
        const auto res = cvn::testing::run_recorder(r.args);
        EXPECT_EQ(res.status, r.status) << res.out;
        EXPECT_NE(res.out.find(r.says), std::string::npos) << res.out;
    }
}

TEST(Recorder, WritesAudioSegmentsEventTextsAndAWatermark) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TempDir dir;
    const std::string wav = dir.file("tone.wav");
    const auto made = cvn::testing::run_command("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                                                "-ac 1 -c:a pcm_s16le " + wav);
    ASSERT_EQ(made.status, 0) << made.out;
    // ffmpeg's own codes of the same samples, and the samples themselves.
    const struct { const char* file; const char* options; } refs[] = {
        {"ref.ul", "-f mulaw"},
        {"ref.g726", "-c:a g726 -b:a 24k -f g726"},
        {"ref.g726le", "-c:a g726le -b:a 32k -f g726le"},
        {"ref.pcm", "-f s16le"},
    };
    for (const auto& r : refs)
        ASSERT_EQ(cvn::testing::run_command("ffmpeg -loglevel error -i " + wav + " " + r.options + " " + dir.file(r.file)).status, 0)
            << r.file;

    struct Row {
        const char* codec;
        std::vector<std::string> more;  // further recorder options
        std::string input;              // the WAV, or a raw file of codes copied unchanged
        std::uint16_t format;
        std::string reference;
    };
    const Row rows[] = {
        {"g711u", {}, wav, TSL_AC_CODES8, dir.file("ref.ul")},
        {"g726-24", {}, wav, static_cast<std::uint16_t>(TSL_AC_CODES3 | TSL_AF_MSB_FIRST), dir.file("ref.g726")},
        {"g726-32", {"--audio-lsb-first"}, wav, TSL_AC_CODES4, dir.file("ref.g726le")},
        {"g726-24", {}, dir.file("ref.g726"), static_cast<std::uint16_t>(TSL_AC_CODES3 | TSL_AF_MSB_FIRST),
         dir.file("ref.g726")},
        // 16-bit samples (bits 9-10: 2 bytes), one channel, 8000 Hz (rate code 0).
        {"pcm", {}, wav, static_cast<std::uint16_t>(TSL_AC_PCM | 1 << 9), dir.file("ref.pcm")},
    };
    // One clip, recorded once per row.
    ClipRecipe recipe;
    recipe.frames = 10;
    const std::string clip = cvn::testing::make_clip(dir, recipe);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.codec) + " from " + r.input);
        std::vector<std::string> args = {"--start-ms", std::to_string(kStartMs), "--audio", r.input, "--audio",
                                         r.input + "@2000", "--audio-codec", r.codec, "--event", "120:door open",
                                         "--event", "40:motion", "--watermark", "--watermark-password", "recorder-pw"};
        args.insert(args.end(), r.more.begin(), r.more.end());
        const auto fx = cvn::testing::record_clip(clip, recipe.rate, dir.file("rec" + std::to_string(++n) + ".dsc"), args);
        CRecDSC rec;
        ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
        ASSERT_TRUE(rec.HasAudio());
        EXPECT_EQ(rec.AudioFormat(), r.format);
        const std::string reference = cvn::testing::read_file(r.reference);
        ASSERT_FALSE(reference.empty());
        for (int segment = 0; segment < 2; ++segment) {
            ASSERT_EQ(rec.AudioPositionAtUTC(kStart + segment * 2000 * kTicksPerMillisecond), segment);
            std::vector<std::uint8_t> codes;
            std::int32_t got = 0;
            bool end = false;
            rec.ReadAudio(codes, 1 << 20, got, end);
            EXPECT_TRUE(end);
            EXPECT_EQ(std::string(codes.begin(), codes.end()), reference) << "segment " << segment;
        }
        EXPECT_EQ(rec.NextAudioSegment(), -1);

        ASSERT_TRUE(rec.HasTexts());
        ASSERT_EQ(rec.LoadTexts(), 2);
        std::string text;
        FileTime date = 0;
        std::int32_t unused = 0;
        ASSERT_EQ(rec.GetText(0, text, date, unused), TSL_OK);
        EXPECT_EQ(text, "motion");
        EXPECT_EQ(date, kStart + 40 * kTicksPerMillisecond);
        ASSERT_EQ(rec.GetText(1, text, date, unused), TSL_OK);
        EXPECT_EQ(text, "door open");

        ASSERT_TRUE(rec.Watermark());
        const KeyTable table("recorder-pw"), other("another");
        for (std::int32_t i = 1; i <= rec.FrameCount(); ++i) {
            std::vector<std::uint8_t> raw;
            std::int32_t length = 0;
            std::uint8_t flag = 0;
            ASSERT_EQ(rec.GetRawFrame(i, raw, length, date, flag), TSL_OK);
            const std::string f = frame_bytes(rec, i);
            ASSERT_EQ(raw.size(), f.size() + 4);
            EXPECT_EQ(cvn::tamsek::GetCRC(raw.data(), static_cast<std::uint32_t>(raw.size()), table.handle), 0) << i;
            EXPECT_EQ(cvn::tamsek::GetCRC(raw.data(), static_cast<std::uint32_t>(raw.size()), other.handle),
                      cvn::tamsek::TAMSEK_MISMATCH) << i;
        }
    }
}

TEST(Recorder, MuLawAudioDecodesBackToTheRecordedTone) {
    TempDir dir;
    const std::string wav = dir.file("tone.wav");
    ASSERT_EQ(cvn::testing::run_command("ffmpeg -loglevel error -f lavfi -i sine=frequency=1000:sample_rate=8000:duration=1 "
                                        "-ac 1 -c:a pcm_s16le " + wav).status, 0);
    ClipRecipe recipe;
    recipe.frames = 5;
    const auto fx = cvn::testing::make_recording(dir, recipe, {"--audio", wav});
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    std::vector<std::uint8_t> codes;
    std::int32_t got = 0;
    bool end = false;
    ASSERT_EQ(rec.ReadAudio(codes, 8000, got, end), 8000);
    cvn::testing::write_file(dir.file("codes.ul"), std::string(codes.begin(), codes.end()));
    ASSERT_EQ(cvn::testing::run_command("ffmpeg -loglevel error -f mulaw -ar 8000 -ac 1 -i " + dir.file("codes.ul") +
                                        " -f s16le " + dir.file("back.pcm")).status, 0);
    const auto samples = cvn::testing::read_pcm16_file(dir.file("back.pcm"));
    EXPECT_EQ(cvn::testing::strongest_tone(samples, 8000, {440, 1000, 2000}), 1000);
}

// Mounts of tests/peers/rtsp_server.py recorded live over RTSP on loopback.
struct LiveCase {
    const char* mount;
    std::uint8_t codec;
    const char* decoder;
    int kalvor;
    bool from_config;
};

const LiveCase kLive[] = {
    {"h264v", TSL_VC_H264, "h264", KLR_FORMAT_H264, true},
    {"h264slices", TSL_VC_H264, "h264", KLR_FORMAT_H264, true},
    {"h265", TSL_VC_H265, "hevc", KLR_FORMAT_H265, true},
    {"mpeg4", TSL_VC_MPEG4, "mpeg4", KLR_FORMAT_MPEG4, true},
    {"mjpeg", TSL_VC_JPEG, "mjpeg", KLR_FORMAT_JPEG, false},
    {"h263", TSL_VC_H263, "h263", KLR_FORMAT_H263, false},
};

class RecorderLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(RecorderLive, RecordsALoopbackRtspCameraIntoARecordingTesselOpens) {
    const LiveCase& c = GetParam();
    cvn::tarnel::testpeers::RtspServer camera({"--mounts", c.mount});
    TempDir dir;
    const std::string dsc = dir.file("live.dsc");
    const auto res = cvn::testing::run_recorder(
        {"-i", camera.url(c.mount), "-o", dsc, "--frames", "20", "--timeout", "20", "--event", "500:live"});
    ASSERT_EQ(res.status, 0) << res.out;
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, dsc), TSL_OK);
    EXPECT_EQ(rec.VideoCodec(), c.codec);
    ASSERT_EQ(rec.FrameCount(), 20);
    std::uint8_t flag = 0;
    FileTime first = 0, last = 0;
    frame_bytes(rec, 1, &first, &flag);
    EXPECT_TRUE(flag & TSL_FRAME_KEY) << "a recording starts with a key frame";
    frame_bytes(rec, 20, &last);
    // 19 frame intervals of the camera's 15 frames a second, give or take
    // the step libavformat makes when the first RTCP sender report maps RTP
    // time to wall time.
    const double span = static_cast<double>(last - first) / kTicksPerSecond;
    EXPECT_GT(span, 0.5);
    EXPECT_LT(span, 3.0);
    FileTime previous = first;
    for (std::int32_t i = 2; i <= 20; ++i) {
        FileTime date = 0;
        frame_bytes(rec, i, &date);
        // One frame per picture: a picture sent as several slices is one
        // frame, not one per slice sharing a date.
        EXPECT_GT(date, previous) << "frame " << i;
        previous = date;
    }
    const auto md5 = cvn::testing::decode_framemd5(c.decoder, frames_of(rec));
    EXPECT_EQ(md5.errors, 0);
    EXPECT_EQ(md5.md5.size(), 20u);
    expect_player_setup_decodes(rec, c.kalvor, c.from_config);
    EXPECT_TRUE(rec.HasTexts());
}

INSTANTIATE_TEST_SUITE_P(Mounts, RecorderLive, ::testing::ValuesIn(kLive),
                         [](const auto& info) { return std::string(info.param.mount); });

namespace {

// The recorder on a live camera as a child process, until it ends.
struct LiveRecorder {
    TempDir dir;
    std::string dsc = dir.file("live.dsc");
    std::unique_ptr<cvn::testing::Process> proc;

    LiveRecorder(const std::string& url, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {cvn::testing::recorder_path(), "-i", url, "-o", dsc};
        argv.insert(argv.end(), more.begin(), more.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out"),
                                                       dir.file("err"));
    }
    std::string output() const { return cvn::testing::read_file(dir.file("err")); }
    // Waits until the frame file has grown past its header and a few frames.
    bool recording() const {
        return cvn::tarnel::testpeers::eventually(
            [&] { return cvn::testing::read_file(dir.file("live.frames")).size() > 2000; }, std::chrono::seconds(20));
    }
};

// Slice NAL units (types 1 to 5) of an Annex B H.264 frame.
std::size_t h264_slices(const std::string& frame) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < frame.size(); ++i) {
        if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) continue;
        const int type = static_cast<unsigned char>(frame[i + 3]) & 0x1F;
        if (type >= 1 && type <= 5) ++n;
        i += 2;
    }
    return n;
}

// A live H.264 recording holds whole pictures only: each frame decodes
// without an error, one picture per frame. A picture short of its later
// slices still decodes (concealed), so the slices are counted too: the
// camera's encoder cuts every picture alike.
void expect_whole_pictures(const std::string& dsc) {
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, dsc), TSL_OK);
    ASSERT_GT(rec.FrameCount(), 0);
    const auto frames = frames_of(rec);
    const auto md5 = cvn::testing::decode_framemd5("h264", frames);
    EXPECT_EQ(md5.errors, 0);
    EXPECT_EQ(md5.md5.size(), frames.size()) << "one picture per frame";
    const std::size_t slices = h264_slices(frames.front());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(h264_slices(frames[i]), slices) << "frame " << i + 1;
}

}  // namespace

TEST(LiveRecording, SigtermEndsALiveRecordingWithAWholeRecording) {
    cvn::tarnel::testpeers::RtspServer camera({"--mounts", "h264v"});
    LiveRecorder recorder(camera.url("h264v"), {"--timeout", "20"});
    ASSERT_TRUE(recorder.recording()) << recorder.output();
    recorder.proc->signal(SIGTERM);
    ASSERT_EQ(recorder.proc->wait(std::chrono::seconds(20)), 0) << recorder.output();
    expect_whole_pictures(recorder.dsc);
}

TEST(LiveRecording, ACameraThatStopsSendingEndsTheRecordingAfterTheTimeOut) {
    cvn::tarnel::testpeers::RtspServer camera({"--mounts", "h264v"});
    LiveRecorder recorder(camera.url("h264v"), {"--timeout", "3"});
    ASSERT_TRUE(recorder.recording()) << recorder.output();
    camera.signal(SIGUSR2);  // frozen: the connection stays up, no packet leaves
    const auto began = std::chrono::steady_clock::now();
    // A recording that was to run until stopped lost its stream.
    ASSERT_EQ(recorder.proc->wait(std::chrono::seconds(30)), 3) << recorder.output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
    EXPECT_NE(recorder.output().find("read ended: no video for 3 s: the stream was lost after"), std::string::npos)
        << recorder.output();
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, recorder.dsc), TSL_OK);
    EXPECT_GT(rec.FrameCount(), 0);
}

// A camera that serves RTP over UDP only answers the SETUP for interleaved
// TCP with 461, or, as some do, with 400 Bad Request: the recorder asks
// again for UDP and says so; a camera that serves TCP is recorded over TCP,
// and --transport keeps the recorder to the one named. Credentials in the
// URL never reach the recorder's messages.
TEST(LiveRecording, ACameraThatRefusesTcpIsRecordedOverUdpAndTheRecorderSaysWhich) {
    struct Row {
        std::vector<std::string> camera;  // beside the mount
        std::vector<std::string> recorder;
        const char* says;
        const char* refusal;  // nullptr: none said
    };
    const Row rows[] = {
        {{"--protocols", "udp"}, {}, "RTP over UDP", "461 Unsupported transport"},
        {{"--refuse-tcp-with", "400"}, {}, "RTP over UDP", "400 Bad Request"},
        {{"--protocols", "tcp"}, {}, "RTP over TCP", nullptr},
        {{}, {"--transport", "udp"}, "RTP over UDP", nullptr},
        {{}, {"--transport", "tcp"}, "RTP over TCP", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says + std::string(" ") + (row.refusal ? row.refusal : "-"));
        // A pipeline per client: the server's shared one is still being
        // taken down from the refused session when the second one asks
        // (503 Service Unavailable).
        std::vector<std::string> camera_args = {"--mounts", "h264", "--no-shared"};
        camera_args.insert(camera_args.end(), row.camera.begin(), row.camera.end());
        cvn::tarnel::testpeers::RtspServer camera(camera_args);
        TempDir dir;
        const std::string dsc = dir.file("live.dsc");
        std::string url = camera.url("h264");
        url.insert(url.find("://") + 3, "viewer:s3cret@");
        std::vector<std::string> args = {"-i", url, "-o", dsc, "--frames", "20", "--timeout", "20"};
        args.insert(args.end(), row.recorder.begin(), row.recorder.end());
        const auto res = cvn::testing::run_recorder(args);
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_NE(res.out.find(row.says), std::string::npos) << res.out;
        if (row.refusal) EXPECT_NE(res.out.find(row.refusal), std::string::npos) << res.out;
        else EXPECT_EQ(res.out.find("refuses"), std::string::npos) << res.out;
        EXPECT_EQ(res.out.find("s3cret"), std::string::npos) << res.out;
        CRecDSC rec;
        ASSERT_EQ(open_rec(rec, dsc), TSL_OK);
        EXPECT_EQ(rec.FrameCount(), 20);
        EXPECT_EQ(cvn::testing::decode_framemd5("h264", frames_of(rec)).errors, 0);
    }
}

// --transport tcp keeps to TCP: a camera that refuses it is not asked again
// for UDP, and the recorder says why it cannot open the stream.
TEST(LiveRecording, WithTheTransportNamedARefusedSetupIsNotTriedOverTheOther) {
    cvn::tarnel::testpeers::RtspServer camera({"--mounts", "h264", "--protocols", "udp", "--no-shared"});
    TempDir dir;
    const auto res = cvn::testing::run_recorder(
        {"-i", camera.url("h264"), "-o", dir.file("live.dsc"), "--frames", "5", "--timeout", "10", "--transport", "tcp"});
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.out.find("cannot open"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("trying UDP"), std::string::npos) << res.out;
    EXPECT_EQ(cvn::tarnel::testpeers::count(camera.log(), "client_port"), 0) << camera.log();
}

// The camera goes away in the middle of a recording asked for 25 s: the
// recorder ends at once with the frames received, says when the stream was
// lost and exits 3, and the picture that was arriving when the connection
// broke is not stored (each stored frame decodes without an error).
TEST(LiveRecording, ACameraKilledMidRecordingIsALostStreamOverTcpAndOverUdp) {
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        cvn::tarnel::testpeers::RtspServer camera({"--mounts", "h264slices"});
        LiveRecorder recorder(camera.url("h264slices"), {"--duration", "25", "--timeout", "3", "--transport", transport});
        ASSERT_TRUE(recorder.recording()) << recorder.output();
        camera.kill();
        const int status = recorder.proc->wait(std::chrono::seconds(30));
        EXPECT_EQ(status, 3) << recorder.output();
        EXPECT_NE(recorder.output().find("the stream was lost"), std::string::npos) << recorder.output();
        EXPECT_NE(recorder.output().find(" s\n"), std::string::npos) << recorder.output();
        expect_whole_pictures(recorder.dsc);
    }
}

// Credentials in the URL, in its user information or in its query, never
// reach the recorder's messages, also when the camera cannot be reached: a
// loopback port bound without a listener refuses the connection.
TEST(LiveRecording, TheRecordersMessagesNameTheCameraWithoutItsCredentials) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    struct Row {
        std::string url, shown;
    };
    const Row rows[] = {
        {"rtsp://admin:s3cret@" + host + "/live", "rtsp://" + host + "/live"},
        {"rtsp://admin:s3c@r/et@" + host + "/live", "rtsp://" + host + "/live"},
        {"rtsp://" + host + "/live?user=admin&Password=s3cret&ch=1",
         "rtsp://" + host + "/live?user=admin&Password=***&ch=1"},
        {"rtsp://" + host + "/live?pwd=s3cret", "rtsp://" + host + "/live?pwd=***"},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto res = cvn::testing::run_recorder({"-i", row.url, "-o", dir.file("none.dsc"), "--timeout", "5"});
        EXPECT_EQ(res.status, 2) << res.out;
        EXPECT_NE(res.out.find("cannot open " + row.shown + ":"), std::string::npos) << res.out;
        EXPECT_EQ(res.out.find("s3c"), std::string::npos) << res.out;
    }
    ::close(sock);
}

// The camera's video stalls while its audio goes on. The audio neither
// holds the recording open past the video's time-out nor past --duration,
// which counts wall-clock time from the first packet. The video runs 3 s
// from the camera's first packet: whatever of it the stream information
// reads take, a key frame (one a second) is left to start the recording.
TEST(LiveRecording, WithTheVideoSilentAndTheAudioFlowingTheTimeOutAndTheDurationStillEndTheRecording) {
    struct Row {
        const char* what;
        std::vector<std::string> options;
        const char* says;  // nullptr: a quiet end
        int at_most_s;     // after the start
        int status;        // 3: the stream was lost
    };
    const Row rows[] = {
        {"the time-out", {"--timeout", "3"}, "read ended: no video for 3 s", 15, 3},
        {"the duration", {"--timeout", "60", "--duration", "5"}, nullptr, 15, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cvn::tarnel::testpeers::RtspServer camera({"--mounts", "h264", "--video-stops-after", "3"});
        const auto began = std::chrono::steady_clock::now();
        LiveRecorder recorder(camera.url("h264"), row.options);
        const int status = recorder.proc->wait(std::chrono::seconds(40));
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(status, row.status) << recorder.output();
        EXPECT_LT(took, std::chrono::seconds(row.at_most_s)) << recorder.output();
        if (row.says) EXPECT_NE(recorder.output().find(row.says), std::string::npos) << recorder.output();
        else EXPECT_EQ(recorder.output().find("read ended"), std::string::npos) << recorder.output();
        CRecDSC rec;
        ASSERT_EQ(open_rec(rec, recorder.dsc), TSL_OK);
        EXPECT_GT(rec.FrameCount(), 5);
    }
}
