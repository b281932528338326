// The URL reader and the percent escape pair every URL splitter of the kit
// stands on: one table of URLs with their parts, one of escapes.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <urltext.h>

namespace {

TEST(UrlText, UrlsSplitIntoSchemeUserInfoHostPortAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* host_text;
        const char* port;  // nullptr: no port given
        const char* path;
    };
    const Case cases[] = {
        {"rtsp://cam/live", true, "rtsp", "", "", "cam", "cam", nullptr, "/live"},
        {"HTTP://10.0.0.9:8080", true, "HTTP", "", "", "10.0.0.9", "10.0.0.9", "8080", ""},
        // Reserved characters in the userinfo escaped: they stay encoded here.
        {"rtsp://us%40er:p%40ss%3Aw@cam:554/x", true, "rtsp", "us%40er", "p%40ss%3Aw", "cam", "cam", "554", "/x"},
        // An unescaped '@' in the password: the last '@' ends the userinfo.
        {"rtsp://root:p@ss@cam/x", true, "rtsp", "root", "p@ss", "cam", "cam", nullptr, "/x"},
        {"rtsp://[::1]:8554/h264", true, "rtsp", "", "", "::1", "[::1]", "8554", "/h264"},
        {"rtsp://[::1]/h264", true, "rtsp", "", "", "::1", "[::1]", nullptr, "/h264"},
        {"http://u:p@[fe80::1%25eth0]:80/?q", true, "http", "u", "p", "fe80::1%25eth0", "[fe80::1%25eth0]", "80", "/?q"},
        {"rtsp://[::1]:/x", true, "rtsp", "", "", "::1", "[::1]", "", "/x"},
        // The query and fragment end the authority; a ':' in the path is no port.
        {"http://cam?x=1", true, "http", "", "", "cam", "cam", nullptr, "?x=1"},
        {"rtsp://cam/a:123/b#f", true, "rtsp", "", "", "cam", "cam", nullptr, "/a:123/b#f"},
        // A bad '%' is the caller's to judge: the reader keeps it as written.
        {"rtsp://u:%zz@cam/", true, "rtsp", "u", "%zz", "cam", "cam", nullptr, "/"},
        {"rtsp:///nohost", true, "rtsp", "", "", "", "", nullptr, "/nohost"},
        {"just-a-name", false, "", "", "", "", "", nullptr, ""},
        {"://cam/", false, "", "", "", "", "", nullptr, ""},
        {"rtsp://[::1/x", false, "", "", "", "", "", nullptr, ""},
        {"rtsp://[::1]x/", false, "", "", "", "", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto v = cvn::read_url(c.url);
        ASSERT_EQ(v.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(v->scheme, c.scheme);
        EXPECT_EQ(v->user, c.user);
        EXPECT_EQ(v->password, c.password);
        EXPECT_EQ(v->host, c.host);
        EXPECT_EQ(v->host_text, c.host_text);
        EXPECT_EQ(v->hostport, std::string(c.host_text) + (c.port ? std::string(":") + c.port : ""));
        EXPECT_EQ(v->ip_literal, v->host != v->host_text);
        EXPECT_EQ(v->has_port, c.port != nullptr);
        if (c.port) {
            EXPECT_EQ(v->port, c.port);
        }
        EXPECT_EQ(v->path, c.path);
    }
}

TEST(UrlText, TheAuthorityEndsWhereTheCallerSays) {
    // "/" only: a '?' before the first '/' belongs to the authority.
    const auto v = cvn::read_url("http://cam?x=1/y", "/");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->authority, "cam?x=1");
    EXPECT_EQ(v->path, "/y");
}

TEST(UrlText, PortsAreOneToFiveDigitsUpTo65535) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"554", 554}, {"0", 0}, {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
        {"8a", std::nullopt}, {"000080", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cvn::read_port(text), want) << text;
}

TEST(UrlText, PercentEscapesDecodeStrictlyOrLenientlyAndEncodeAllButUnreserved) {
    struct Case {
        const char* text;
        std::optional<std::string> strict;
        std::string lenient;
    };
    const Case cases[] = {
        {"p%40ss%3Aw%2Frd", "p@ss:w/rd", "p@ss:w/rd"},
        {"a%2fb%2Fc", "a/b/c", "a/b/c"},
        {"us%20er", "us er", "us er"},
        {"50%off", std::nullopt, "50%off"},
        {"%4", std::nullopt, "%4"},
        {"%", std::nullopt, "%"},
        {"p%40ss%zz", std::nullopt, "p@ss%zz"},
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cvn::percent_decode(c.text), c.strict);
        EXPECT_EQ(cvn::percent_decode_lenient(c.text), c.lenient);
    }
    EXPECT_EQ(cvn::percent_encode("p@ss:w/rd %~-._"), "p%40ss%3Aw%2Frd%20%25~-._");
    // The HTML form variant: "-_.*" stay, a blank is '+', '~' is escaped.
    EXPECT_EQ(cvn::percent_encode("a b*~&=", "-_.*", true), "a+b*%7E%26%3D");
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    EXPECT_EQ(cvn::percent_decode(cvn::percent_encode(every)), every);
}

TEST(UrlText, ALoggedUrlShowsNoUserInfoAndNoQueryPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://admin:secret@cam:554/live", "rtsp://cam:554/live"},
        {"rtsp://admin:s3cr@t@cam:554/live", "rtsp://cam:554/live"},
        {"rtsp://u:top@secret@h/", "rtsp://h/"},
        {"rtsp://a:topsecret@h/x", "rtsp://h/x"},
        {"rtsp://u:p@[::1]:8554/x", "rtsp://[::1]:8554/x"},
        {"rtsp://u:%zz@cam/", "rtsp://cam/"},
        // A password with an unescaped '/', '?' or '@' reaches to the last '@'.
        {"rtsp://admin:p@/x@cam/live", "rtsp://cam/live"},
        {"rtsp://admin:s3c@r/et@cam:1/live", "rtsp://cam:1/live"},
        {"rtsp://admin:pa/ss@cam/live", "rtsp://cam/live"},
        {"rtsp://admin:123/ss@cam/live", "rtsp://cam/live"},
        {"rtsp://admin:pa?ss@cam/live", "rtsp://cam/live"},
        {"http://u:p@[::1/x", "http://[::1/x"},
        // A bare host keeps an '@' in its path.
        {"rtsp://cam/a@b", "rtsp://cam/a@b"},
        {"rtsp://[::1]/a@b", "rtsp://[::1]/a@b"},
        {"rtsp://cam/live", "rtsp://cam/live"},
        {"nothing", "nothing"},
        // Query parameters naming a password, in any case.
        {"http://cam/query.cgi?pwd=secret&x=1&Password=abc", "http://cam/query.cgi?pwd=***&x=1&Password=***"},
        {"rtsp://h/live?user=admin&Password=s3cret&ch=1", "rtsp://h/live?user=admin&Password=***&ch=1"},
        {"http://h/?passwd=topsecret", "http://h/?passwd=***"},
        {"rtsp://u:p@h/x?PWD=&a=b", "rtsp://h/x?PWD=***&a=b"},
        {"cam/x?user=u&pass=p", "cam/x?user=u&pass=***"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(cvn::shown_url(url), shown) << url;
        EXPECT_EQ(cvn::shown_url(url).find("secret"), std::string::npos) << url;
    }
}

TEST(UrlText, AnIpv6HostGoesBackIntoBrackets) {
    EXPECT_EQ(cvn::url_host("::1"), "[::1]");
    EXPECT_EQ(cvn::url_host("cam.example"), "cam.example");
    EXPECT_EQ(cvn::url_host("10.0.0.9"), "10.0.0.9");
}

}  // namespace
