// The streamer base: URL splitting, settings, callbacks, ONVIF translation.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <oskel_fake.h>

#include <cvnkit/tarnel.h>
#include "text.h"

using namespace cvn::tarnel;
namespace fake = cvn::oskel::fake;

namespace {

// Exposes what Connect stored and records what OnConnect saw.
class Probe : public CVN_Tarnel {
public:
    int connects = 0;
    // Starts as true so that the later check for false passes only if OnConnect really ran and
    // found the event unset.
    bool doneWhileConnecting = true;
    // Starts as false, so a callback change that never reaches the hook cannot pass as one made
    // under the lock.
    bool lockHeldInCallbackChange = false;
    int callbackChanges = 0;
    // What OnConnect hands back. With 1 here the tests expect Connect to return 1, so a 0 from
    // Connect means it failed before or without the protocol step.
    int result = 1;

    int OnConnect() override {
        ++connects;
        doneWhileConnecting = m_connectDone.is_set();
        return result;
    }
    void OnCallBackChange() override {
        ++callbackChanges;
        // A recursive lock held by this thread can be taken again; held by
        // nobody it could be taken by another thread.
        std::atomic<bool> other{false};
        // The attempt has to come from a second thread, because try_lock on this one would succeed
        // on a recursive lock it already owns. If the second thread does get the lock it gives it
        // back at once, so the lock is not left owned by a thread that has ended.
        std::thread t([&] {
            if (m_callbackLock.try_lock()) {
                other = true;
                m_callbackLock.unlock();
            }
        });
        // The thread writes to a local through a reference, so it must have finished before the
        // value is read and the local goes away.
        t.join();
        lockHeldInCallbackChange = !other;
    }

    using CVN_Tarnel::_get_int_uri_param;
    using CVN_Tarnel::_get_uri_param;
    using CVN_Tarnel::_geturl;
    using CVN_Tarnel::_makehostfromurl;
    using CVN_Tarnel::_makelocationfromurl;
    using CVN_Tarnel::_makepathfromurl;
    using CVN_Tarnel::m_audioHost;
    using CVN_Tarnel::m_audioMuted;
    using CVN_Tarnel::m_audioPath;
    using CVN_Tarnel::m_audioPort;
    using CVN_Tarnel::m_brand;
    using CVN_Tarnel::m_dispatcherBrand;
    using CVN_Tarnel::m_dispatcherList;
    using CVN_Tarnel::m_flags;
    using CVN_Tarnel::m_password;
    using CVN_Tarnel::m_proxy;
    using CVN_Tarnel::m_timeout;
    using CVN_Tarnel::m_user;
    using CVN_Tarnel::m_videoCallback;
    using CVN_Tarnel::m_videoContext;
    using CVN_Tarnel::m_videoHost;
    using CVN_Tarnel::m_videoPath;
    using CVN_Tarnel::m_videoPort;
    using CVN_Tarnel::m_videoScheme;
    using CVN_Tarnel::m_audioCallback;
    using CVN_Tarnel::m_connectDone;
    using CVN_Tarnel::m_controlCallback;
};

// Runs _geturl for one part of the URL: 0 is the host, 1 the path, 2 the port and 3 the scheme.
// The buffer is filled with 'X' so that an empty result proves a terminator was written. For size
// 0 one byte is still allocated to give a valid pointer, and the buffer is not read back.
std::string part(int which, const char* url, int size = 1024) {
    std::vector<char> out(size > 0 ? size : 1, 'X');
    Probe::_geturl(which, url, out.data(), size);
    return size > 0 ? std::string(out.data()) : std::string();
}

}  // namespace

// Copies would share locks, events and sockets bit for bit.
static_assert(!std::is_copy_constructible_v<CVN_Tarnel>);
static_assert(!std::is_copy_assignable_v<CVN_Tarnel>);

TEST(TarnelBase, FreshObjectHasZeroPropertiesAndDefaultCallbacks) {
    Probe p;
    _tarnelproperties props;
    // The struct starts out filled with 0xAB, so the zeros compared below can only come from
    // GetProperties. Comparing with memcmp includes padding bytes, which means the whole struct
    // has to be cleared and not just its named fields.
    std::memset(&props, 0xAB, sizeof props);
    EXPECT_EQ(p.GetProperties(&props), 0);
    _tarnelproperties zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&props, &zero, sizeof props), 0);
    EXPECT_EQ(p.GetProperties(nullptr), -1);
    EXPECT_EQ(p.m_videoCallback, &CVN_Tarnel::DefaultDataRecivedCallback);
    EXPECT_EQ(p.m_audioCallback, &CVN_Tarnel::DefaultDataRecivedCallback);
    EXPECT_EQ(p.m_controlCallback, nullptr);
    // The default callback must cope with null pointers even when the length says 5, and answers
    // 0.
    EXPECT_EQ(CVN_Tarnel::DefaultDataRecivedCallback(nullptr, nullptr, nullptr, 5), 0);
    EXPECT_EQ(p.IsAudioEnabled(), 0);
    EXPECT_EQ(p.IsVideoEnabled(), 0);
    EXPECT_EQ(p.m_brand, 0);
}

TEST(TarnelBase, BaseConnectsNothing) {
    CVN_Tarnel base;
    // The plain base has no protocol behind it, so even a well-formed URL gives 0 from Connect,
    // while Start still reports 1.
    EXPECT_EQ(base.Connect("rtsp://127.0.0.1/x", nullptr, nullptr, nullptr, 3, 1000), 0);
    EXPECT_EQ(base.Start(), 1);
    // Disconnect has to be callable after a Connect that failed.
    base.Disconnect();
}

TEST(TarnelBase, UrlParts) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        const char* port;
        const char* scheme;
    };
    // Each row gives the URL and then the expected host, path, port and scheme, with an empty
    // string for a part the URL lacks. In the row with credentials the last '@' before the path
    // ends them, so "p@ss:w" stays whole and "cam" is the host. With nothing between "//" and the
    // next '/', the host falls back to the entire URL while the path is still split off.
    const Case cases[] = {
        {"rtsp://cam.example:8080/axis-media/media.amp?videocodec=h264&fps=5", "cam.example",
         "/axis-media/media.amp?videocodec=h264&fps=5", "8080", "rtsp"},
        {"http://10.0.0.9", "10.0.0.9", "", "", "http"},
        {"http://10.0.0.9:81", "10.0.0.9", "", "81", "http"},
        {"just-a-name", "just-a-name", "", "", ""},
        // Credentials in the URL never become host or path.
        {"rtsp://user:p@ss:w@cam:554/live", "cam", "/live", "554", "rtsp"},
        // A colon in the path is no port.
        {"rtsp://cam/a:123/b", "cam", "/a:123/b", "", "rtsp"},
        // The path is the whole rest of the URL, whatever bytes it holds.
        {"rtsp://cam/x\xC7y/z", "cam", "/x\xC7y/z", "", "rtsp"},
        {"rtsp:///nohost", "rtsp:///nohost", "/nohost", "", "rtsp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(part(0, c.url), c.host);
        EXPECT_EQ(part(1, c.url), c.path);
        EXPECT_EQ(part(2, c.url), c.port);
        EXPECT_EQ(part(3, c.url), c.scheme);
    }
    // The size counts the terminator: with 4 bytes, "/abcdef" is cut to the three characters
    // "/ab".
    EXPECT_EQ(part(1, "rtsp://cam/abcdef", 4), "/ab");
    // A part number outside 0 to 3 gives an empty string, and so does a null URL.
    EXPECT_EQ(part(7, "rtsp://cam/abcdef"), "");
    EXPECT_EQ(part(0, nullptr), "");
    part(0, "rtsp://cam/", 0);  // no room: nothing written
}

TEST(TarnelBase, ATimeOutOfZeroOrLessIsTheClientsTenSecondDefault) {
    // Every streamer family waits the same: never "no wait", never "for ever".
    for (int timeout : {0, -1, -30000}) {
        // A new object for each value, so that a time-out stored by the previous round cannot
        // satisfy the check.
        Probe p;
        ASSERT_EQ(p.Connect("rtsp://cam/live", nullptr, nullptr, nullptr, 2, timeout), 1);
        EXPECT_EQ(p.m_timeout, 10000) << timeout;
    }
}

TEST(TarnelBase, ConnectSplitsUrlsAndStoresSettings) {
    Probe p;
    // The flags carry a bit above the low 16 on purpose: 0x10003 is 65539, and masking with 0xFFFF
    // leaves the 3 expected below.
    ASSERT_EQ(p.Connect("rtsp://cam:8554/live?x=1", "rtsp://mic:9000/audio", "admin", "secret",
                        0x10003, 2500),
              1);
    EXPECT_EQ(p.m_videoHost, "cam");
    EXPECT_EQ(p.m_videoPort, 8554);
    EXPECT_EQ(p.m_videoPath, "/live?x=1");
    EXPECT_EQ(p.m_videoScheme, "rtsp");
    EXPECT_EQ(p.m_audioHost, "mic");
    EXPECT_EQ(p.m_audioPort, 9000);
    EXPECT_EQ(p.m_audioPath, "/audio");
    EXPECT_EQ(p.m_user, "admin");
    EXPECT_EQ(p.m_password, "secret");
    EXPECT_EQ(p.m_flags, 3);  // low 16 bits only
    EXPECT_EQ(p.m_timeout, 2500);
    // The connect-done event must be unset while OnConnect runs. It is set again once Connect
    // returns, which the null URL test checks.
    EXPECT_FALSE(p.doneWhileConnecting);

    // No audio URL, null credentials; the muted flag from before is cleared.
    ASSERT_EQ(p.Connect("rtsp://cam/live", "mute", nullptr, nullptr, 2, 1000), 1);
    // The word "mute" in place of an audio URL sets the flag and is not split as a host name. The
    // host, path and port left by "mic:9000" must be emptied too, or the second connection would
    // inherit the first one's audio source.
    EXPECT_EQ(p.m_audioMuted, 1);
    EXPECT_EQ(p.m_audioHost, "");
    EXPECT_EQ(p.m_audioPath, "");
    EXPECT_EQ(p.m_audioPort, 0);
    EXPECT_EQ(p.m_user, "");
    EXPECT_EQ(p.m_password, "");
    // A URL without a port is stored as port 0. No default for the scheme is filled in at this
    // level.
    EXPECT_EQ(p.m_videoPort, 0);
    ASSERT_EQ(p.Connect("rtsp://cam/live", nullptr, nullptr, nullptr, 2, 1000), 1);
    EXPECT_EQ(p.m_audioMuted, 0);
}

TEST(TarnelBase, NullUrlFailsWithoutReachingTheProtocol) {
    Probe p;
    // Credentials and flags are valid here, so the missing URL alone is what makes Connect return
    // 0.
    EXPECT_EQ(p.Connect(nullptr, nullptr, "u", "p", 2, 1000), 0);
    EXPECT_EQ(p.connects, 0);
    // The connect-done event is set again whatever the outcome.
    EXPECT_TRUE(p.m_connectDone.is_set());
}

TEST(TarnelBase, ProxyTurnsThePathIntoTheAbsoluteUrl) {
    Probe p;
    // This call clears the proxy, so it has to come before SetHTTPProxy. In the other order the
    // connection would go straight to the camera.
    p.SetStreamControl(nullptr, nullptr);
    p.SetHTTPProxy("proxy.local:3128");
    ASSERT_EQ(p.Connect("rhttp://u:pw@cam.example:8081/mjpg/video.mjpg?res=1", nullptr, "u", "pw", 2, 1000), 1);
    // With a proxy set, the stored host and port are those to dial, namely the proxy's. The
    // camera's own address survives only inside the stored path.
    EXPECT_EQ(p.m_videoHost, "proxy.local");
    EXPECT_EQ(p.m_videoPort, 3128);
    EXPECT_EQ(p.m_videoScheme, "rhttp");
    // The absolute URL is written with "http" although the stored scheme stays "rhttp", and the
    // "u:pw@" part is dropped from it.
    EXPECT_EQ(p.m_videoPath, "http://cam.example:8081/mjpg/video.mjpg?res=1");
    // These helpers take the absolute URL in the stored path apart again: the host keeps its port,
    // the path starts at the first '/' after the host, and the location runs from the scheme up to
    // and including that '/'.
    EXPECT_EQ(p._makehostfromurl(), "cam.example:8081");
    EXPECT_EQ(p._makepathfromurl(), "/mjpg/video.mjpg?res=1");
    EXPECT_EQ(p._makelocationfromurl(), "http://cam.example:8081/");

    // Other schemes keep their URL, without the credentials.
    ASSERT_EQ(p.Connect("rtsp://u:pw@cam/live", nullptr, "u", "pw", 2, 1000), 1);
    EXPECT_EQ(p.m_videoPath, "rtsp://cam/live");
    // The proxy was not set again for this second Connect, so the setting has to outlast a
    // connection.
    EXPECT_EQ(p.m_videoPort, 3128);

    p.SetHTTPProxy("proxyonly");
    ASSERT_EQ(p.Connect("rtsp://cam/live", nullptr, nullptr, nullptr, 2, 1000), 1);
    EXPECT_EQ(p.m_videoHost, "proxyonly");
    // As with a camera URL, a proxy given without a port is stored as port 0.
    EXPECT_EQ(p.m_videoPort, 0);

    // An IPv6 proxy keeps its brackets; its port follows the ']'.
    p.SetHTTPProxy("[::1]:3128");
    ASSERT_EQ(p.Connect("rtsp://cam/live", nullptr, nullptr, nullptr, 2, 1000), 1);
    EXPECT_EQ(p.m_videoHost, "[::1]");
    EXPECT_EQ(p.m_videoPort, 3128);
}

TEST(TarnelBase, StoredPathHelpersWithoutProxy) {
    Probe p;
    ASSERT_EQ(p.Connect("rtsp://cam:554/media?src=rtsp://other/x", nullptr, nullptr, nullptr, 2, 1000), 1);
    // A query naming another URL does not make the path absolute.
    EXPECT_EQ(p._makehostfromurl(), "cam");
    // The stored path is relative here, so there is no absolute URL to take apart. The host helper
    // gives the bare name without ":554", and the other two fall back to "/".
    EXPECT_EQ(p._makepathfromurl(), "/");
    EXPECT_EQ(p._makelocationfromurl(), "/");
}

TEST(TarnelBase, StreamControlClearsRelayListAndProxy) {
    Probe p;
    p.SetDispatcher("relay1:8000|relay2", 7);
    p.SetHTTPProxy("proxy:80");
    EXPECT_EQ(p.m_dispatcherList, "relay1:8000|relay2");
    EXPECT_EQ(p.m_dispatcherBrand, 7);
    // The count is taken after the first two setters, so the check below measures SetStreamControl
    // alone, whatever they added.
    int before = p.callbackChanges;
    p.SetStreamControl(nullptr, nullptr);
    EXPECT_EQ(p.m_dispatcherList, "");
    EXPECT_EQ(p.m_proxy, "");
    EXPECT_EQ(p.callbackChanges, before + 1);
    EXPECT_TRUE(p.lockHeldInCallbackChange);
    // A null proxy means no proxy and is stored as an empty string.
    p.SetHTTPProxy(nullptr);
    EXPECT_EQ(p.m_proxy, "");
}

TEST(TarnelBase, CallbackSettersStoreNullAsNull) {
    Probe p;
    int ctx = 0;
    // Null replaces the default callback that a new object starts with and does not bring it back,
    // so code that calls the pointer must expect null. The context is stored all the same.
    p.SetVideoRecivedCallback(nullptr, &ctx);
    EXPECT_EQ(p.m_videoCallback, nullptr);
    EXPECT_EQ(p.m_videoContext, &ctx);
    p.SetAudioRecivedCallback(nullptr, nullptr);
    EXPECT_EQ(p.m_audioCallback, nullptr);
    // One change for each setter: the hook runs on every call, even when the new callback is null.
    EXPECT_EQ(p.callbackChanges, 2);
    EXPECT_TRUE(p.lockHeldInCallbackChange);
}

TEST(TarnelBase, QueryParameters) {
    char out[256];
    std::strcpy(out, "unchanged");
    const char* uri = "/video?Resolution=640x480&Res=1&fps=25&empty=&FPSMAX=30";
    // Names are compared without regard to case, so "resolution" finds "Resolution".
    EXPECT_EQ(Probe::_get_uri_param(uri, "resolution", out, sizeof out), 1);
    EXPECT_STREQ(out, "640x480");
    // A prefix of a longer name matches: the first such parameter wins.
    EXPECT_EQ(Probe::_get_uri_param(uri, "res", out, sizeof out), 1);
    EXPECT_STREQ(out, "640x480");
    std::strcpy(out, "unchanged");
    // A parameter with an empty value counts as found but leaves the buffer alone. A caller that
    // relies on the return value alone would read whatever was there before.
    EXPECT_EQ(Probe::_get_uri_param(uri, "empty", out, sizeof out), 1);
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(Probe::_get_uri_param(uri, "missing", out, sizeof out), 0);
    EXPECT_EQ(Probe::_get_uri_param("/noquery", "fps", out, sizeof out), 0);
    char small[4];
    // Four bytes hold three characters and the terminator, so "640x480" is cut to "640" and the
    // call still reports success.
    EXPECT_EQ(Probe::_get_uri_param(uri, "Resolution", small, sizeof small), 1);
    EXPECT_STREQ(small, "640");

    int v = -7;
    // "fps" gives 25 because it stands before "FPSMAX" in the query. By the prefix rule above, the
    // reverse order would have given 30.
    EXPECT_EQ(Probe::_get_int_uri_param(uri, "fps", &v), 1);
    EXPECT_EQ(v, 25);
    v = -7;
    // A missing parameter leaves the integer as it was, so a caller can put its default there
    // beforehand.
    EXPECT_EQ(Probe::_get_int_uri_param(uri, "nothere", &v), 0);
    EXPECT_EQ(v, -7);
}

class Onvif : public ::testing::Test {
protected:
    // The fake keeps its behaviour and its record outside the test object, so without a reset the
    // call counts of one test would leak into the next.
    void SetUp() override { fake::reset(); }
};

TEST_F(Onvif, TranslatedUrlReplacesTheOnvifAddress) {
    fake::set_behaviour(fake::Behaviour::ReturnUrl, "rtsp://10.1.2.3:554/stream1");
    Probe p;
    p.SetStreamControl(nullptr, nullptr);
    p.SetHTTPProxy("proxy:8080");
    // The "/onvifvideo" address is translated before the protocol is reached. The translator must
    // be given the original URL, credentials, time-out and proxy unchanged, which the record below
    // confirms.
    ASSERT_EQ(p.Connect("http://10.1.2.3/onvifvideo?profile=1", nullptr, "admin", "pw", 2, 4000), 1);
    auto r = fake::record();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.user, "admin");
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(r.timeout, 4000);
    EXPECT_EQ(r.proxy, "proxy:8080");
    EXPECT_EQ(r.url, "http://10.1.2.3/onvifvideo?profile=1");
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(p.m_videoPath, "rtsp://10.1.2.3:554/stream1");  // through the proxy
    // The scheme comes from the translated URL and no longer from the "http" that was passed in.
    EXPECT_EQ(p.m_videoScheme, "rtsp");
}

TEST_F(Onvif, NoTranslationFailsTheConnection) {
    fake::set_behaviour(fake::Behaviour::ReturnNothing);
    Probe p;
    // Without a translated URL there is nothing to connect to, so Connect returns 0 and OnConnect
    // is not called.
    EXPECT_EQ(p.Connect("http://cam/onvifvideo?x", nullptr, nullptr, nullptr, 2, 1000), 0);
    EXPECT_EQ(p.connects, 0);
    EXPECT_TRUE(p.m_connectDone.is_set());
    auto r = fake::record();
    // The translator object must be released on the failure path as well.
    EXPECT_EQ(r.created, r.deleted);
}

TEST_F(Onvif, DisconnectAbortsARunningTranslation) {
    fake::set_behaviour(fake::Behaviour::BlockUntilAbort);
    Probe p;
    // Starts at -1, which is neither success nor failure, so the final 0 must have come from
    // Connect.
    std::atomic<int> result{-1};
    // Connect blocks, so it needs its own thread. Its time-out of 60 s is far beyond the 2 s
    // allowed below, so a prompt return can only be the work of Disconnect.
    std::thread t([&] { result = p.Connect("http://cam/onvifvideo?x", nullptr, nullptr, nullptr, 2, 60000); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Disconnect must not come before the translation is blocked, or the test would not exercise
    // the abort. The wait gives up after 5 s.
    while (fake::record().blocked == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(fake::record().blocked, 1);
    auto t0 = std::chrono::steady_clock::now();
    p.Disconnect();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(p.connects, 0);
    auto r = fake::record();
    // At least one abort is required and more are accepted, while creation and deletion must each
    // happen exactly once.
    EXPECT_GE(r.aborts, 1);
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.deleted, 1);
}

TEST(TarnelText, CredentialsNeverReachLogs) {
    // The password itself contains '@', so the cut has to be made at the last '@' before the path.
    // Stopping at the first would leave "t@cam" in the log.
    EXPECT_EQ(url_without_credentials("rtsp://admin:s3cr@t@cam:554/live"), "rtsp://cam:554/live");
    // An '@' after the first '/' belongs to the path and must stay.
    EXPECT_EQ(url_without_credentials("rtsp://cam/a@b"), "rtsp://cam/a@b");
    EXPECT_EQ(url_without_credentials("nothing"), "nothing");
}

TEST(TarnelText, Numbers) {
    int v = 0;
    std::size_t used = 0;
    EXPECT_TRUE(parse_int(" 060;x", &v, &used));
    EXPECT_EQ(v, 60);  // decimal, never octal
    // The count includes the skipped blank: one space and three digits make 4, which points at the
    // ';' where parsing stopped.
    EXPECT_EQ(used, 4u);
    EXPECT_TRUE(parse_int("-12", &v));
    EXPECT_EQ(v, -12);
    EXPECT_FALSE(parse_int("x1", &v));
    // 99999999999 does not fit a 32-bit int, and the call must fail instead of wrapping or
    // clamping the value.
    EXPECT_FALSE(parse_int("99999999999", &v));
    EXPECT_FALSE(parse_int("", &v));
}
