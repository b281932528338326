// MediaURL, Brand, Dispatcher and AudioReceiveURL into what a streamer is
// created and connected with.
#include "url_mapping.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <cvnkit/tarnel.h>

#include <cvnkit/sorbin.h>

using namespace cvn::sorbin;

namespace {

SplitUrlParts split(const std::string& url) {
    SplitUrlParts p;
    EXPECT_TRUE(SplitUrl(url, &p)) << url;
    return p;
}

TEST(SplitUrl, PartsOfAUrl) {
    SplitUrlParts p = split("rtsp://user:secret@cam.example:8554/h264?profile=1");
    EXPECT_EQ(p.scheme, "rtsp");
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "secret");
    EXPECT_EQ(p.host, "cam.example");
    EXPECT_EQ(p.port, 8554);
    EXPECT_EQ(p.path, "/h264?profile=1");

    p = split("http://10.0.0.1");
    EXPECT_EQ(p.host, "10.0.0.1");
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(p.user, "");

    p = split("rtsp://[::1]:554/x");
    EXPECT_EQ(p.host, "[::1]");
    EXPECT_EQ(p.port, 554);
}

TEST(SplitUrl, PasswordsWithAtSlashAndQuestionMark) {
    struct Case {
        const char* url;
        const char* password;
        const char* host;
        const char* path;
    } cases[] = {
        {"rtsp://admin:p@ss@cam:554/live", "p@ss", "cam", "/live"},
        {"rtsp://admin:a@b@c@cam/live", "a@b@c", "cam", "/live"},
        {"rtsp://admin:pa/ss@cam/live", "pa/ss", "cam", "/live"},
        {"rtsp://admin:pa?ss@cam:8554/live", "pa?ss", "cam", "/live"},
        {"rtsp://admin:p@/x@cam/live", "p@/x", "cam", "/live"},
    };
    for (const Case& c : cases) {
        SplitUrlParts p = split(c.url);
        EXPECT_EQ(p.user, "admin") << c.url;
        EXPECT_EQ(p.password, c.password) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
    }
}

TEST(SplitUrl, RefusesWhatDoesNotFit) {
    SplitUrlParts p;
    EXPECT_FALSE(SplitUrl("", &p));
    EXPECT_FALSE(SplitUrl("no scheme here", &p));
    EXPECT_FALSE(SplitUrl("rtsp://host:99999/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp://host:12a/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp:///path", &p));
    // Each part has the capacity of its buffer.
    EXPECT_FALSE(SplitUrl("rtsp://" + std::string(256, 'h') + "/x", &p));
    EXPECT_TRUE(SplitUrl("rtsp://" + std::string(255, 'h') + "/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp://" + std::string(128, 'u') + ":p@h/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp://u:" + std::string(128, 'p') + "@h/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp://u:" + std::string(100, 'p') + "@" + std::string(40, 'q') + "@h/x", &p));
    EXPECT_FALSE(SplitUrl(std::string(32, 's') + "://h/x", &p));
    EXPECT_FALSE(SplitUrl("rtsp://h/" + std::string(2047, 'x'), &p));  // the whole URL is too long
    EXPECT_TRUE(SplitUrl("rtsp://h/" + std::string(2030, 'x'), &p));
    EXPECT_TRUE(p.host == "h");
    // A failed split leaves nothing behind.
    EXPECT_FALSE(SplitUrl("rtsp://u:p@", &p));
    EXPECT_TRUE(p.host.empty() && p.user.empty() && p.password.empty());
}

TEST(ChooseTransport, SchemeTable) {
    struct Case {
        const char* url;
        bool dispatcher;
        int transport;  // 0: fails
        bool snapshot;
        const char* scheme;
    } cases[] = {
        {"http://cam/mjpg", false, cvn::tarnel::TT_HTTP_JPEG, false, "http"},
        {"rtpu://cam/x", false, cvn::tarnel::TT_UDP_UNICAST, false, "rtpu"},
        {"rtpm://cam/x", false, cvn::tarnel::TT_UDP_MULTICAST, false, "rtpm"},
        {"rtsp://cam/x", false, cvn::tarnel::TT_RTSP_TCP, false, "rtsp"},
        {"RTSP://cam/x", false, cvn::tarnel::TT_RTSP_TCP, false, "rtsp"},
        {"rhttp://cam/x", false, cvn::tarnel::TT_HTTP, false, "rhttp"},
        {"file://clip", false, cvn::tarnel::TT_HTTP, false, "file"},
        {"snaphttp://cam/pic.jpg", false, cvn::tarnel::TT_HTTP_JPEG, true, "http"},
        {"snaphttp://cam/pic.jpg", true, cvn::tarnel::TT_HTTP_JPEG, true, "snaphttp"},
        {"SNAPhttp://cam/pic.jpg", false, 0, false, ""},
        {"rtsp://cam/x", true, cvn::tarnel::TT_HTTP, false, "rtsp"},
        {"http://cam/x", true, cvn::tarnel::TT_HTTP_JPEG, false, "http"},
        {"ftp://cam/x", false, 0, false, ""},
        // 16 characters or more before any ':' count as "http".
        {"camera-without-scheme", false, cvn::tarnel::TT_HTTP_JPEG, false, "http"},
        {"short-no-scheme", false, 0, false, ""},
    };
    for (const Case& c : cases) {
        auto t = ChooseTransport(c.url, c.dispatcher);
        if (c.transport == 0) {
            EXPECT_FALSE(t) << c.url;
            continue;
        }
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->transport, c.transport) << c.url;
        EXPECT_EQ(t->snapshot, c.snapshot) << c.url;
        EXPECT_EQ(t->scheme, c.scheme) << c.url;
    }
}

// A URL that can name no camera is refused before any connection, naming
// the part that is wrong and never the password; one that can passes.
TEST(CheckMediaUrl, NamesThePartThatIsWrong) {
    using cvn::ConnectCause;
    const struct {
        std::string url;
        bool relay;
        ConnectCause cause;
        std::string text;  // cvn::failure_text
    } rows[] = {
        {"rtsp://cam/live", false, ConnectCause::NoCause, "no failure"},
        {"snaprtsp://u:p@cam:8554/live", false, ConnectCause::NoCause, "no failure"},
        {"rtsp://[::1]:554/live", false, ConnectCause::NoCause, "no failure"},
        {"file:///var/streams/one.str", false, ConnectCause::NoCause, "no failure"},
        {"foo://cam/live", true, ConnectCause::NoCause, "no failure"},
        {"foo://cam/live", false, ConnectCause::BadUrl, "foo://cam/live: not a camera URL: unknown scheme \"foo\""},
        {"not a url", false, ConnectCause::BadUrl, "not a url: not a camera URL: no \"://\" after a scheme"},
        {"rtsp://u:secret@cam:99999/x", false, ConnectCause::BadPort, "rtsp://cam:99999/x: bad port 99999"},
        {"rtsp://cam:0/x", false, ConnectCause::BadPort, "rtsp://cam:0/x: bad port 0"},
        {"rtsp://cam:8a/x", false, ConnectCause::BadPort, "rtsp://cam:8a/x: bad port 8a"},
        {"rtsp:///x", false, ConnectCause::BadUrl, "rtsp:///x: not a camera URL: no host"},
        {"rtsp://[::1/x", false, ConnectCause::BadUrl, "rtsp://[::1/x: not a camera URL: unreadable host and port"},
        {"rtsp://cam/" + std::string(3000, 'p'), false, ConnectCause::BadUrl,
         "rtsp://cam/" + std::string(109, 'p') + "...: not a camera URL: a URL of 3011 characters is above the "
                                                 "2047-character limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const cvn::ConnectFailure f = CheckMediaUrl(row.url, row.relay);
        EXPECT_EQ(f.cause, row.cause);
        EXPECT_EQ(cvn::failure_text(f), row.text);
        EXPECT_EQ(cvn::failure_text(f).find("secret"), std::string::npos);
        if (f) EXPECT_TRUE(cvn::is_final(f));
    }
}

TEST(ConnectUrl, NeverCarriesCredentials) {
    SplitUrlParts p = split("rtsp://admin:p@ss@cam:8554/live?x=1");
    EXPECT_EQ(ConnectUrl("rtsp", p), "rtsp://cam:8554/live?x=1");
    p = split("http://u:p@cam/a");
    EXPECT_EQ(ConnectUrl("http", p), "http://cam/a");
}

TEST(StreamerBrand, BrandTable) {
    struct Case {
        int brand;
        const char* url;
        int transport;
        int code;
    } cases[] = {
        {CB_AXIS, "rtsp://c/x", 3, 6},
        {CB_PANASONIC, "http://c/x", 5, 9},
        {CB_SONY, "http://c/x", 5, 8},
        {CB_BOSCH, "http://c/video?x", 5, 36},
        {CB_BOSCH, "rtsp://c/x", 3, 7},
        {CB_MOBOTIX, "http://c/x", 5, 10},
        {CB_FILE, "file://c", 4, 12},
        {CB_PELCO, "rtsp://c/x", 3, 36},
        {CB_PELCO, "http://c/x", 5, 11},
        {CB_PELCO, "rtsp://c/?x", 3, 11},
        {CB_VIVOTEK, "http://c/cgi-bin/video.jpg", 5, 39},
        {CB_VIVOTEK, "rtsp://c/x", 3, 14},
        {CB_ACTI, "rtsp://c/x", 3, 15},
        {CB_CISCO, "rtsp://c/x", 3, 16},
        {CB_DLINK, "http://c/dgh264.raw", 4, 8},
        {CB_DLINK, "http://c/stream.cgi", 4, 8},
        {CB_DLINK, "rtsp://c/x", 3, 37},
        {CB_ARECONT, "rtsp://c/x", 3, 38},
        {CB_3S, "rtsp://c/x", 3, 41},
        {CB_ONVIF, "rtsp://c/x", 3, 41},
        {CB_LILIN, "rtsp://c/x", 3, 42},
        {CB_CANON, "rtsp://c/x", 3, 36},
        {CB_HIKVISION, "rtsp://c/x", 3, 36},
        {99, "rtsp://c/x", 3, 36},
    };
    for (const Case& c : cases) EXPECT_EQ(StreamerBrand(c.brand, c.url, c.transport, false), c.code) << c.brand;
    EXPECT_EQ(StreamerBrand(CB_AXIS, "rtsp://c/x", 3, true), 44);
}

TEST(MainAudioUrl, Forms) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"belro://host:5000/a", "belro"},
        {"BELRO://host", "BELRO"},
        {"rtsp://u:p@cam/audio", "http://cam/audio"},
        {"rtsp://cam/audio tail", "http://cam/audio"},
        // The user info ends at the authority's last '@'; an '@' in the path
        // stays, and so does a bracketed IPv6 host.
        {"rtsp://u:p@ss@cam/audio", "http://cam/audio"},
        {"rtsp://u:p w@cam:8554/audio", "http://cam:8554/audio"},
        {"rtsp://cam/a@b", "http://cam/a@b"},
        {"rtsp://u:p@[::1]:8554/audio", "http://[::1]:8554/audio"},
        {"no-separator", ""},
        {"http://cam/" + std::string(3000, 'a'), ""},
    };
    for (const auto& [url, audio] : cases) EXPECT_EQ(MainAudioUrl(url), audio) << url;
    EXPECT_TRUE(IsBelroScheme("Belro://x"));
    EXPECT_FALSE(IsBelroScheme("http://x"));
}

}  // namespace
