// Single-picture streamers: the generic poller against lighttpd (keep-alive
// and per-picture, Basic) on an injected clock, and the Pelco login and
// chunked pictures against a camera stand-in.
#include <gtest/gtest.h>

#include <mutex>

#include "GenericSPJPEGStreamer.h"
#include "PelcoJPEG.h"
#include "httppeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace std::chrono_literals;
using testpeers::FakeClock;
using testpeers::eventually;

// What the streamer hands out, as bytes.
struct ByteSink {
    // The callbacks write these fields while the test body reads them, so every method of the sink
    // takes this lock.
    std::mutex m;
    std::string bytes;
    int calls = 0;
    std::vector<int> events;
    // Static so that it fits a plain function pointer; self is the sink that install() registered.
    // The bytes are appended with no mark between pictures, so tests tell pictures apart by
    // multiples of kPicture.size().
    static int video(void* self, void* aux, void* data, int length) {
        auto* s = static_cast<ByteSink*>(self);
        std::lock_guard l(s->m);
        EXPECT_EQ(aux, nullptr);
        s->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        ++s->calls;
        return 0;
    }
    static int event(void* self, int event, int media) {
        auto* s = static_cast<ByteSink*>(self);
        std::lock_guard l(s->m);
        s->events.push_back(event);
        return 0;
    }
    std::size_t size() {
        std::lock_guard l(m);
        return bytes.size();
    }
    std::string get() {
        std::lock_guard l(m);
        return bytes;
    }
    // Tells only whether the event has come, not how often or in what order, and may be asked
    // while the stream runs.
    bool has_event(int e) {
        std::lock_guard l(m);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// A template because one test holds a GenericSPJPEGStreamer pointer and the others the base class.
// Tests call it before Connect, so no early event or picture is missed.
template <class S>
void install(S* s, ByteSink& sink) {
    s->SetStreamControl(&ByteSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&ByteSink::video, &sink);
}

template <class S>
void finish(S* s) {
    // The stream is stopped while the callbacks are still set, because a test looks for SC_ENDED
    // after this returns. They are cleared before the delete since the sink is a local of the
    // test.
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

const std::string kPicture = [] {
    std::string p("\xFF\xD8", 2);
    // The body bytes run from 0 to 250, so 0xFF occurs only in the two markers and no false end of
    // picture can appear inside. With the markers a picture is 30004 bytes.
    for (int i = 0; i < 30000; ++i) p += static_cast<char>(i * 7 % 251);
    return p + std::string("\xFF\xD9", 2);
}();

struct RateCase {
    const char* name;
    const char* query;
    // The longest wait expected between pictures, in milliseconds: 1000 / 5 = 200 for fps=5. A
    // missing, zero or negative rate gives 40, and a rate above 1000 still waits 1 and not 0.
    int period;
};

class PollerRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PollerRate, PollsOnePicturePerPeriodOfTheClock) {
    const RateCase& c = GetParam();
    testpeers::FakeClock clock;
    cvn::testpeers::Lighttpd server("u", "p");
    server.add_file("/open/pic.jpg", kPicture);
    // The cast gives access to GetPerPicture and SetClock, and shows which class the factory makes
    // for this brand.
    auto* s = dynamic_cast<GenericSPJPEGStreamer*>(CreateTarnel(TB_BOSCH, TT_HTTP_JPEG));
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->GetPerPicture());
    // Set before Start, so that the polling pauses are on the fake clock and end only when the
    // test advances it.
    s->SetClock(&clock);
    ByteSink sink;
    install(s, sink);
    ASSERT_NE(s->Connect(server.url(std::string("/open/pic.jpg") + c.query).c_str(), nullptr, nullptr, nullptr,
                         TF_VIDEO, 5000),
              0);
    s->Start();
    // Round n waits for n pictures, then for the n-th wait on the clock. Only then is the poller
    // known to be pausing, so the exact size shows that it did not run ahead. Advancing by one
    // period lets picture n + 1 come: with fps=5, 30004 bytes, advance 200, then 60008 bytes.
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(eventually([&] { return sink.size() >= n * kPicture.size(); })) << n << server.error_log();
        ASSERT_TRUE(clock.wait_for_waits(n));
        EXPECT_EQ(sink.size(), n * kPicture.size()) << "no picture before the clock moved";
        clock.advance(c.period);
    }
    for (int w : clock.waits()) {
        EXPECT_LE(w, c.period);
        // A wait may be up to 50 shorter than the period, but never below 1: 150 to 200 for a
        // period of 200, 1 to 40 for 40, and exactly 1 for 1.
        EXPECT_GE(w, std::max(1, c.period - 50));
    }
    // The loop compares sizes only; this compares content.
    EXPECT_EQ(sink.get().substr(0, kPicture.size()), kPicture);
    finish(s);
    EXPECT_TRUE(sink.has_event(SC_STARTED));
    EXPECT_TRUE(sink.has_event(SC_ENDED));
}

INSTANTIATE_TEST_SUITE_P(Rates, PollerRate,
                         ::testing::Values(RateCase{"fps5", "?fps=5", 200}, RateCase{"default", "", 40},
                                           RateCase{"fps0", "?fps=0", 40}, RateCase{"negative", "?fps=-3", 40},
                                           RateCase{"above1000", "?fps=5000", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
    const char* name;
    int brand;
    const char* path;
};
class PollerAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(PollerAuth, PicturesBehindBasicArrive) {
    cvn::testpeers::Lighttpd server("cam", "secret");
    server.add_file("/basic/pic.jpg", kPicture);
    CVN_Tarnel* s = CreateTarnel(GetParam().brand, TT_HTTP_JPEG);
    ByteSink sink;
    install(s, sink);
    ASSERT_NE(s->Connect(server.url(GetParam().path).c_str(), nullptr, "cam", "secret", TF_VIDEO, 5000), 0);
    s->Start();
    // Three pictures show that the login holds beyond the first request. The test is for at least
    // that many, because this streamer runs on the real clock and more may have come.
    EXPECT_TRUE(eventually([&] { return sink.size() >= 3 * kPicture.size(); })) << server.error_log();
    finish(s);
}

INSTANTIATE_TEST_SUITE_P(Modes, PollerAuth,
                         ::testing::Values(AuthCase{"keepalive_after_401", TB_BOSCH, "/basic/pic.jpg?fps=50"},
                                           AuthCase{"per_picture", TB_SPJPEG, "/basic/pic.jpg?fps=50"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Poller, WrongCredentialsEndTheStreamWithAnError) {
    cvn::testpeers::Lighttpd server("cam", "secret");
    server.add_file("/basic/pic.jpg", kPicture);
    CVN_Tarnel* s = CreateTarnel(TB_BOSCH, TT_HTTP_JPEG);
    ByteSink sink;
    install(s, sink);
    // Connect succeeds even with the wrong password; the refusal shows up later, as an event.
    ASSERT_NE(s->Connect(server.url("/basic/pic.jpg").c_str(), nullptr, "cam", "nope", TF_VIDEO, 5000), 0);
    s->Start();
    EXPECT_TRUE(eventually([&] { return sink.has_event(SC_ERROR); }));
    // The body of the refusal must not reach the video callback as if it were a picture.
    EXPECT_EQ(sink.size(), 0u);
    finish(s);
}

// tests/peers/pelco_stub.py on a port the system picks.
struct PelcoStub {
    // Declared before proc and so destroyed after it: the directory with the stub's files outlives
    // the process object.
    cvn::testing::TempDir dir;
    std::unique_ptr<cvn::testing::Process> proc;
    int port = -1;
    explicit PelcoStub(std::vector<std::string> extra) {
        cvn::testing::write_file(dir.file("pic.jpg"), kPicture);
        std::vector<std::string> argv = {cvn::testing::python(),
                                         cvn::testing::source_dir() + "/tests/peers/pelco_stub.py",
                                         "--port", "0", "--port-file", dir.file("port"), "--picture",
                                         dir.file("pic.jpg"), "--log", dir.file("requests.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        // With --port 0 the number is known only once the stub has written it to the port file, so
        // no URL can be built before this returns.
        port = cvn::testing::wait_for_port_file(dir.file("port"), *proc, 10s);
        // A fatal assertion cannot be used in a constructor, so a failed start is recorded and the
        // test goes on with a useless port.
        EXPECT_GT(port, 0) << cvn::testing::read_file(dir.file("err.log"));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string requests() const { return cvn::testing::read_file(dir.file("requests.log")); }
};

struct PelcoCase {
    const char* name;
    std::vector<std::string> args;
};
class Pelco : public ::testing::TestWithParam<PelcoCase> {};

TEST_P(Pelco, LogsInAndDeliversWholePicturesWithTheSessionCookies) {
    PelcoStub stub(GetParam().args);
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP_JPEG);
    ASSERT_NE(dynamic_cast<PelcoJPEG*>(s), nullptr);
    ByteSink sink;
    install(s, sink);
    // The space, '&' and '=' in the credentials would break the form body if sent as they are; the
    // log must show them encoded.
    ASSERT_NE(s->Connect(stub.url("/stream?FPS=50").c_str(), nullptr, "op er", "p&ss=1", TF_VIDEO, 5000), 0);
    s->Start();
    ASSERT_TRUE(eventually([&] { return sink.size() >= 3 * kPicture.size(); })) << stub.requests();
    finish(s);
    const std::string got = sink.get();
    // Checked after finish(), when no more bytes come. Each whole picture must match at its exact
    // offset, so one lost or extra byte fails all that follow; an incomplete picture at the end is
    // ignored.
    for (std::size_t i = 0; i + kPicture.size() <= got.size(); i += kPicture.size())
        ASSERT_EQ(got.compare(i, kPicture.size(), kPicture), 0) << "picture at " << i;
    const std::string log = stub.requests();
    EXPECT_NE(log.find("\"body\": \"username=op+er&password=p%26ss%3D1\""), std::string::npos) << log;
    // The path given to Connect was /stream, yet the picture is asked for at /jpeg. A path that is
    // already /jpeg keeps its query, as the 404 test below shows.
    EXPECT_NE(log.find("\"path\": \"/jpeg\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"cookie\": \"PHPSESSID=sess456; authos-token=tok123\""), std::string::npos) << log;
}

// 30004 is no multiple of 3, 1000 or 4096, so chunks of these sizes leave a shorter last one: 30
// times 1000 and then 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Pelco,
    ::testing::Values(PelcoCase{"content_length", {}}, PelcoCase{"content_length_bytewise", {"--piece", "1"}},
                      PelcoCase{"chunked", {"--chunk", "4096"}},
                      PelcoCase{"chunked_bytewise", {"--chunk", "1000", "--piece", "1"}},
                      PelcoCase{"short_chunks_in_one_read", {"--chunk", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PelcoLogin, A404LoginCountsAsLoggedInWithoutCookies) {
    PelcoStub stub({"--no-login"});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP_JPEG);
    ByteSink sink;
    install(s, sink);
    ASSERT_NE(s->Connect(stub.url("/jpeg?id=2").c_str(), nullptr, "u", "p", TF_VIDEO, 5000), 0);
    s->Start();
    ASSERT_TRUE(eventually([&] { return sink.size() >= kPicture.size(); }));
    finish(s);
    const std::string log = stub.requests();
    // The search covers the whole log, so a cookie header in any logged request would fail it.
    EXPECT_EQ(log.find("cookie"), std::string::npos) << log;
    EXPECT_NE(log.find("\"path\": \"/jpeg?id=2\""), std::string::npos) << log;
}

TEST(PelcoLogin, AChunkAboveTheLimitEndsTheStreamWithAnError) {
    PelcoStub stub({"--oversized-chunk"});
    CVN_Tarnel* s = CreateTarnel(TB_PELCO, TT_HTTP_JPEG);
    ByteSink sink;
    install(s, sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, "u", "p", TF_VIDEO, 5000), 0);
    s->Start();
    EXPECT_TRUE(eventually([&] { return sink.has_event(SC_ERROR); }));
    // The chunk must be refused before any part of it is handed out.
    EXPECT_EQ(sink.size(), 0u);
    finish(s);
}

TEST(PelcoLogin, FormBodyEncodesEveryReservedCharacter) {
    EXPECT_EQ(PelcoJPEG::login_body("a b", "x&y=z%"), "username=a+b&password=x%26y%3Dz%25");
    const std::string longName(300, 'n');
    // "username=" is 9 characters, "&password=" is 10 and the password 1, so 320 in all; the
    // letters of the name need no encoding.
    EXPECT_EQ(PelcoJPEG::login_body(longName, "p").size(), 9 + 300 + 10 + 1) << "no fixed-size body";
}

}  // namespace
}  // namespace cvn::tarnel
