// Request writer: serialisation, Content-Length upkeep, Base64 bodies,
// Basic and Digest authorization, and refusal of injected line breaks.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"
#include "scriptedclient.h"

using namespace cvn::net;

namespace {

std::string text(CVN_HTTPRequest& r) {
    int n = r.GetRequest(nullptr, 0);
    EXPECT_GE(n, 0);
    if (n < 0) return "<refused>";
    std::string s(static_cast<size_t>(n), '\0');
    EXPECT_EQ(r.GetRequest(s.data(), n), 0);
    return s;
}

// The value of one header line of a written request, "" when absent.
std::string header(const std::string& req, const std::string& name) {
    std::string key = "\r\n" + name + ": ";
    size_t p = req.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return req.substr(p, req.find("\r\n", p) - p);
}

// name=value items of a Digest Authorization value (quotes and escapes removed).
std::map<std::string, std::string> digest_items(const std::string& value) {
    std::map<std::string, std::string> out;
    EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
    size_t i = 7;
    while (i < value.size()) {
        size_t eq = value.find('=', i);
        std::string name = value.substr(i, eq - i);
        i = eq + 1;
        std::string v;
        if (value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\') ++i;
                v += value[i];
            }
            ++i;
        } else {
            while (i < value.size() && value[i] != ',') v += value[i++];
        }
        out[name] = v;
        if (i < value.size()) {
            EXPECT_EQ(value[i], ',') << "no blanks between the items: " << value;
            ++i;
        }
    }
    return out;
}

// A digest of the text as hex, computed here without the library's helpers.
std::string hexdigest(const EVP_MD* md, const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, md, nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}
std::string md5hex(const std::string& s) { return hexdigest(EVP_md5(), s); }
std::string sha256hex(const std::string& s) { return hexdigest(EVP_sha256(), s); }

TEST(HttpRequest, DefaultRequest) {
    CVN_HTTPRequest r;
    EXPECT_EQ(r.GetRequest(nullptr, 0), 18);
    EXPECT_EQ(text(r), "GET / HTTP/1.0\r\n\r\n");
    char small[10];
    EXPECT_EQ(r.GetRequest(small, sizeof small), 18) << "a short buffer gets the size";
    CVN_HTTPRequest rtsp("RTSP/1.0");
    rtsp.SetCommand("OPTIONS");
    rtsp.SetUri("rtsp://cam/x");
    rtsp.AddHeader("CSeq", 1);
    EXPECT_EQ(text(rtsp), "OPTIONS rtsp://cam/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_STREQ(rtsp.GetCommand(), "OPTIONS");
    EXPECT_STREQ(rtsp.GetUri(), "rtsp://cam/x");
}

TEST(HttpRequest, ContentLengthUpkeepAndBase64Body) {
    CVN_HTTPRequest r;
    r.SetCommand("POST");
    r.AddHeader("Accept", "*/*");
    r.SetContent("0123456789", 10);
    std::string t = text(r);
    EXPECT_EQ(t, "POST / HTTP/1.0\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n0123456789");

    r.base64content = 1;
    t = text(r);
    EXPECT_EQ(header(t, "Content-Length"), "16");
    EXPECT_EQ(t.substr(t.find("\r\n\r\n") + 4), "MDEyMzQ1Njc4OQ==");

    // The length we wrote goes when the body goes; the peer would wait for it.
    r.SetContent(nullptr, 0);
    EXPECT_EQ(text(r), "POST / HTTP/1.0\r\nAccept: */*\r\n\r\n");

    // A length the caller set stays (the persistent tunnel announces 32767).
    CVN_HTTPRequest tunnel;
    tunnel.autocontentlength = 0;
    tunnel.AddHeader("Content-Length", "32767");
    tunnel.base64content = 1;
    tunnel.SetContent("abc", 3);
    EXPECT_EQ(header(text(tunnel), "Content-Length"), "32767");
    tunnel.autocontentlength = 1;
    tunnel.SetContent(nullptr, 0);
    EXPECT_EQ(header(text(tunnel), "Content-Length"), "32767");
}

TEST(HttpRequest, ContentOnlyWritesAndSendsTheBodyAlone) {
    CVN_HTTPRequest r;
    r.AddHeader("X-A", "1");
    r.base64content = 1;
    r.contentonly = 1;
    r.SetContent("hello", 5);
    EXPECT_EQ(text(r), "aGVsbG8=");
    cvn::nettest::ScriptedClient c;
    EXPECT_EQ(r.SendRequest(&c), 0);
    EXPECT_EQ(c.sent, "aGVsbG8=");
}

TEST(HttpRequest, HeadersReplaceByNameAnyCaseAndEmptyValuesAreNotWritten) {
    CVN_HTTPRequest r;
    r.AddHeader("Accept", "a");
    r.AddHeader("Session", "1");
    r.AddHeader("ACCEPT", "b");
    r.AddHeader("", "ignored");
    r.AddHeader(static_cast<const char*>(nullptr), "ignored");
    r.AddHeader("X-Null", static_cast<const char*>(nullptr));
    r.AddHeader(L"X-Wide", L"w\u00e9");
    r.AddHeader(u"X-Utf16", u"\U0001F600");
    EXPECT_EQ(text(r), "GET / HTTP/1.0\r\nAccept: b\r\nSession: 1\r\nX-Wide: w\xc3\xa9\r\n"
                       "X-Utf16: \xf0\x9f\x98\x80\r\n\r\n");
    r.AddHeader("session", "");
    EXPECT_EQ(header(text(r), "Session"), "");
    r.Reset();
    EXPECT_EQ(text(r), "GET / HTTP/1.0\r\n\r\n");
}

TEST(HttpRequest, AddRequestAppendsTheOtherRequestsText) {
    CVN_HTTPRequest inner("RTSP/1.0");
    inner.SetCommand("PLAY");
    inner.AddHeader("CSeq", 4);
    CVN_HTTPRequest outer;
    outer.SetCommand("POST");
    outer.AddRequest(&inner);
    outer.AddRequest(nullptr);
    std::string t = text(outer);
    EXPECT_EQ(t.substr(t.find("\r\n\r\n") + 4), "PLAY / RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(header(t, "Content-Length"), "28");
}

TEST(HttpRequest, LineBreaksFromOutsideAreRefused) {
    struct Case {
        const char* what;
        void (*set)(CVN_HTTPRequest&);
    };
    const Case cases[] = {
        {"command", [](CVN_HTTPRequest& r) { r.SetCommand("GET / HTTP/1.0\r\nX-Evil: 1\r\n"); }},
        {"uri", [](CVN_HTTPRequest& r) { r.SetUri("/a\nHost: evil"); }},
        {"version", [](CVN_HTTPRequest& r) { r.SetVersion("HTTP/1.0\r"); }},
        {"value", [](CVN_HTTPRequest& r) { r.AddHeader("Session", "1\r\nAuthorization: x"); }},
        {"name with colon", [](CVN_HTTPRequest& r) { r.AddHeader("X-A: b\r\nX", "c"); }},
        {"name with blank", [](CVN_HTTPRequest& r) { r.AddHeader("X A", "c"); }},
        {"Digest user name", [](CVN_HTTPRequest& r) {
             r.SetAuthorizationType("Digest realm=\"r\", nonce=\"n\"");
             r.SetAuthorization("u\r\nX-Evil: 1", "p");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CVN_HTTPRequest r;
        c.set(r);
        EXPECT_EQ(r.GetRequest(nullptr, 0), -1);
        cvn::nettest::ScriptedClient client;
        EXPECT_EQ(r.SendRequest(&client), -1);
        EXPECT_EQ(client.sent, "") << "nothing of a refused request goes out";
    }
    // The body may hold anything.
    CVN_HTTPRequest r;
    r.SetContent("a\r\nb", 4);
    EXPECT_GT(r.GetRequest(nullptr, 0), 0);
}

TEST(HttpRequest, SendRequestNeedsAConnectedClient) {
    CVN_HTTPRequest r;
    EXPECT_EQ(r.SendRequest(nullptr), -1);
    CVN_TCPClient unconnected;
    EXPECT_EQ(r.SendRequest(&unconnected), -1);
    cvn::nettest::ScriptedClient c;
    EXPECT_EQ(r.SendRequest(&c), 0);
    EXPECT_EQ(c.sent, "GET / HTTP/1.0\r\n\r\n");
}

TEST(HttpRequest, TunnelledRequestsAreNotDumpedToTheLog) {
    // The RTSP request inside a Base64 body carries its own Authorization
    // line, which the log's masking cannot see once encoded.
    cvn::nettest::secret_credentials("tunnel-user", "tunnel-pw");
    CVN_HTTPRequest inner("RTSP/1.0");
    inner.SetCommand("PLAY");
    inner.SetAuthorization("tunnel-user", "tunnel-pw");
    CVN_HTTPRequest post;
    post.SetCommand("POST");
    post.base64content = 1;
    post.AddRequest(&inner);
    post.SetAuthorization("tunnel-user", "tunnel-pw");
    for (int contentonly : {0, 1}) {
        post.contentonly = contentonly;
        cvn::nettest::ScriptedClient c;
        ASSERT_EQ(post.SendRequest(&c), 0);
        std::string body = c.sent.substr(contentonly ? 0 : c.sent.find("\r\n\r\n") + 4);
        ASSERT_GT(body.size(), 40u);
        const std::string log = cvn::nettest::captured_log();
        EXPECT_EQ(log.find(body.substr(0, 24)), std::string::npos);
        EXPECT_EQ(log.find(body.substr(body.size() - 24)), std::string::npos);
        if (!contentonly) {
            EXPECT_NE(log.find("POST / HTTP/1.0"), std::string::npos);
        }
    }
}

TEST(HttpRequest, BasicAuthorization) {
    CVN_HTTPRequest r;
    r.SetAuthorization("abc", "");
    EXPECT_EQ(header(text(r), "Authorization"), "Basic YWJjOg==");
    cvn::nettest::secret_credentials("Aladdin", "open sesame");
    r.SetAuthorization("Aladdin", "open sesame");
    EXPECT_EQ(header(text(r), "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // A long password is no problem.
    std::string longpw(3000, 'p');
    r.SetAuthorization("u", longpw.c_str());
    EXPECT_EQ(header(text(r), "Authorization").size(), 6 + 4 * ((2 + longpw.size() + 2) / 3));
    r.SetAuthorization(nullptr, "x");
    EXPECT_EQ(header(text(r), "Authorization"), "");
    // Other schemes change nothing; Basic challenge keeps Basic.
    r.SetAuthorizationType("Bearer realm=\"x\"");
    r.SetAuthorizationType("BASIC realm=\"x\"");
    r.SetAuthorization("abc", "");
    EXPECT_EQ(header(text(r), "Authorization"), "Basic YWJjOg==");
}

TEST(Digest, Rfc2617Vector) {
    // RFC 2617 §3.5.
    DigestChallenge ch;
    ASSERT_TRUE(ParseDigestChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        ch));
    EXPECT_EQ(ch.realm, "testrealm@host.com");
    EXPECT_EQ(ch.qop, "auth");
    EXPECT_EQ(ch.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    std::string out;
    ASSERT_TRUE(DigestResponse(ch, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "00000001",
                               "0a4f113b", "", out));
    EXPECT_EQ(out, "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, Rfc7616VectorsForMd5AndSha256) {
    // RFC 7616 §3.9.1.
    struct Case {
        const char* algorithm;
        const char* response;
    } cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        DigestChallenge ch;
        ASSERT_TRUE(ParseDigestChallenge(std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                                     "algorithm=") + c.algorithm +
                                             ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                             "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                                         ch));
        std::string out;
        ASSERT_TRUE(DigestResponse(ch, "Mufasa", "Circle of Life", "GET", "/dir/index.html", "00000001",
                                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "", out));
        EXPECT_EQ(out, c.response);
    }
}

TEST(Digest, Sha256ChallengesAreAnsweredWithSha256) {
    struct Case {
        const char* challenge;
        bool sess;
    } cases[] = {
        {"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256", false},
        {"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=\"sha-256\"", false},
        {"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256-sess", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        CVN_HTTPRequest r("RTSP/1.0");
        r.SetCommand("DESCRIBE");
        r.SetUri("rtsp://h/s");
        r.SetAuthorizationType(c.challenge);
        r.SetAuthorization("user", "pw");
        auto items = digest_items(header(text(r), "Authorization"));
        ASSERT_EQ(items["response"].size(), 64u) << "a SHA-256 digest";
        std::string ha1 = sha256hex("user:cam:pw");
        if (c.sess) ha1 = sha256hex(ha1 + ":n1:" + items["cnonce"]);
        EXPECT_EQ(items["response"], sha256hex(ha1 + ":n1:" + items["nc"] + ":" + items["cnonce"] + ":auth:" +
                                               sha256hex("DESCRIBE:rtsp://h/s")));
        EXPECT_TRUE(items["algorithm"] == "SHA-256" || items["algorithm"] == "sha-256" ||
                    items["algorithm"] == "SHA-256-sess")
            << items["algorithm"];
    }
    // An algorithm we do not know is no challenge of ours: nothing is sent.
    CVN_HTTPRequest r;
    r.SetAuthorizationType("Digest realm=\"cam\", nonce=\"n1\", algorithm=SHA-512-256");
    r.SetAuthorization("user", "pw");
    EXPECT_EQ(header(text(r), "Authorization").rfind("Basic ", 0), 0u) << "the scheme stays as it was";
}

TEST(Digest, TheStrongestChallengeOfferedIsChosen) {
    struct Case {
        const char* name;
        std::vector<std::string> values;  // WWW-Authenticate headers
        int scheme;                       // 0 none, 1 Basic, 2 Digest
        const char* nonce;                // of the Digest challenge chosen
    } cases[] = {
        {"none", {}, 0, ""},
        {"bearer", {"Bearer realm=\"x\""}, 0, ""},
        {"basic", {"Basic realm=\"x\""}, 1, ""},
        {"basic then md5", {"Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"md5\""}, 2, "md5"},
        {"md5 then sha", {"Digest realm=\"x\", nonce=\"md5\", algorithm=MD5",
                          "Digest realm=\"x\", nonce=\"sha\", algorithm=SHA-256"}, 2, "sha"},
        {"sha then md5 in one header",
         {"Digest realm=\"x\", nonce=\"sha\", algorithm=SHA-256, Digest realm=\"x\", nonce=\"md5\""}, 2, "sha"},
        {"md5 and basic in one header", {"Basic realm=\"a, b\", Digest realm=\"x\", nonce=\"md5\", qop=auth"}, 2,
         "md5"},
        {"unknown algorithm, then basic", {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512-256", "Basic realm=x"},
         1, ""},
        {"token68 scheme, then digest", {"Negotiate abc==, Digest nonce=\"d\", realm=\"x\""}, 2, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string chosen;
        EXPECT_EQ(ChooseChallenge(c.values, chosen), c.scheme);
        if (c.scheme == 2) {
            DigestChallenge ch;
            ASSERT_TRUE(ParseDigestChallenge(chosen, ch)) << chosen;
            EXPECT_EQ(ch.nonce, c.nonce);
        } else if (c.scheme == 1) {
            EXPECT_EQ(chosen.rfind("Basic", 0), 0u) << chosen;
        } else {
            EXPECT_TRUE(chosen.empty());
        }
    }
    // The request writer takes the strongest of a list in one header too.
    CVN_HTTPRequest r;
    r.SetAuthorizationType("Basic realm=\"x\", Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256");
    r.SetAuthorization("u", "p");
    EXPECT_EQ(digest_items(header(text(r), "Authorization"))["response"].size(), 64u);
}

TEST(Digest, ParametersInAnyOrder) {
    const char* challenges[] = {
        "Digest realm=\"cams\", nonce=\"abc123\", qop=\"auth\", opaque=\"op\", algorithm=MD5",
        "Digest nonce=\"abc123\", realm=\"cams\", algorithm=MD5, opaque=\"op\", qop=\"auth\"",
        "Digest qop=auth,opaque=op,algorithm=\"MD5\",nonce=abc123,realm=cams",
        "digest   opaque = \"op\" ,  qop=\"auth-int, auth\" , realm=\"cams\",nonce=\"abc123\",algorithm=MD5",
        "DIGEST stale=FALSE, algorithm=MD5, REALM=\"cams\", Nonce=\"abc123\", QOP=\"auth\", OPAQUE=\"op\"",
    };
    for (const char* c : challenges) {
        SCOPED_TRACE(c);
        DigestChallenge ch;
        ASSERT_TRUE(ParseDigestChallenge(c, ch));
        EXPECT_EQ(ch.realm, "cams");
        EXPECT_EQ(ch.nonce, "abc123");
        EXPECT_EQ(ch.qop, "auth");
        EXPECT_EQ(ch.opaque, "op");
        EXPECT_EQ(ch.algorithm, "MD5");

        CVN_HTTPRequest r("RTSP/1.0");
        r.SetCommand("DESCRIBE");
        r.SetUri("rtsp://127.0.0.1/stream");
        r.SetAuthorizationType(c);
        r.SetAuthorization("user", "pw");
        auto items = digest_items(header(text(r), "Authorization"));
        EXPECT_EQ(items["realm"], "cams");
        EXPECT_EQ(items["nonce"], "abc123");
        EXPECT_EQ(items["opaque"], "op") << "RFC 7616 requires opaque back";
        EXPECT_EQ(items["qop"], "auth");
        EXPECT_EQ(items["nc"], "00000001");
        EXPECT_EQ(items["uri"], "rtsp://127.0.0.1/stream");
        std::string ha1 = md5hex("user:cams:pw");
        std::string ha2 = md5hex("DESCRIBE:rtsp://127.0.0.1/stream");
        EXPECT_EQ(items["response"],
                  md5hex(ha1 + ":abc123:00000001:" + items["cnonce"] + ":auth:" + ha2));
    }
    // Quoted values keep commas and escaped quotes.
    DigestChallenge ch;
    ASSERT_TRUE(ParseDigestChallenge("Digest nonce=\"n,1\", realm=\"a \\\"b\\\" c\"", ch));
    EXPECT_EQ(ch.nonce, "n,1");
    EXPECT_EQ(ch.realm, "a \"b\" c");
    EXPECT_FALSE(ParseDigestChallenge("Basic realm=\"x\"", ch));
    // stale=true (any case, quoted or not) marks an expired nonce.
    for (const auto& [c, stale] : {std::pair{"Digest realm=r, nonce=n, stale=true", true},
                                   std::pair{"Digest stale=\"TRUE\", realm=r, nonce=n", true},
                                   std::pair{"Digest realm=r, nonce=n, stale=false", false},
                                   std::pair{"Digest realm=\"stale=true\", nonce=n", false}}) {
        ASSERT_TRUE(ParseDigestChallenge(c, ch)) << c;
        EXPECT_EQ(ch.stale, stale) << c;
    }
    // Broken text never runs away.
    for (const char* junk : {"Digest", "Digest ,,,", "Digest =\"x\"", "Digest realm", "Digest realm=\"open",
                             "Digest \"\"=, realm=r", "Digest realm=r Basic x=y"}) {
        SCOPED_TRACE(junk);
        EXPECT_TRUE(ParseDigestChallenge(junk, ch));
    }
}

TEST(Digest, CountsUpAndRestartsWithEachChallenge) {
    CVN_HTTPRequest r;
    r.SetAuthorizationType("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    r.SetAuthorization("u", "p");
    auto first = digest_items(header(text(r), "Authorization"));
    r.SetAuthorization("u", "p");
    auto second = digest_items(header(text(r), "Authorization"));
    EXPECT_EQ(first["nc"], "00000001");
    EXPECT_EQ(second["nc"], "00000002");
    EXPECT_EQ(first["cnonce"].size(), 32u);
    EXPECT_NE(first["cnonce"], second["cnonce"]);
    r.SetAuthorizationType("Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"");
    r.SetAuthorization("u", "p");
    EXPECT_EQ(digest_items(header(text(r), "Authorization"))["nc"], "00000001");
    // Reset keeps the scheme and challenge.
    r.Reset();
    r.SetAuthorization("u", "p");
    EXPECT_EQ(digest_items(header(text(r), "Authorization"))["nc"], "00000002");
}

TEST(Digest, WithoutQopAnswersTheShortForm) {
    CVN_HTTPRequest r("RTSP/1.0");
    r.SetCommand("DESCRIBE");
    r.SetUri("rtsp://h/s");
    r.SetAuthorizationType("Digest realm=\"GStreamer RTSP Server\", nonce=\"0123\"");
    r.SetAuthorization("user", "pw");
    std::string v = header(text(r), "Authorization");
    auto items = digest_items(v);
    EXPECT_EQ(items.size(), 5u) << v;
    EXPECT_EQ(items["response"], md5hex(md5hex("user:GStreamer RTSP Server:pw") + ":0123:" +
                                        md5hex("DESCRIBE:rtsp://h/s")));
    EXPECT_EQ(v.rfind("Digest username=\"user\",realm=", 0), 0u);
}

TEST(Digest, AuthIntHashesTheBodyAsSent) {
    CVN_HTTPRequest r;
    r.SetCommand("POST");
    r.SetUri("/cgi");
    r.base64content = 1;
    r.SetContent("body", 4);
    r.SetAuthorizationType("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"");
    r.SetAuthorization("u", "p");
    auto items = digest_items(header(text(r), "Authorization"));
    EXPECT_EQ(items["qop"], "auth-int");
    std::string ha2 = md5hex("POST:/cgi:" + md5hex("Ym9keQ=="));
    EXPECT_EQ(items["response"],
              md5hex(md5hex("u:r:p") + ":n:" + items["nc"] + ":" + items["cnonce"] + ":auth-int:" + ha2));
}

TEST(Digest, Md5SessIsNamedAndHashedOverTheRawFirstDigest) {
    CVN_HTTPRequest r;
    r.SetAuthorizationType("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess");
    r.SetAuthorization("u", "p");
    auto items = digest_items(header(text(r), "Authorization"));
    EXPECT_EQ(items["algorithm"], "MD5-sess");
    unsigned char raw[16];
    unsigned int len = 0;
    EVP_Digest("u:r:p", 5, raw, &len, EVP_md5(), nullptr);
    std::string ha1 = md5hex(std::string(reinterpret_cast<char*>(raw), 16) + ":n:" + items["cnonce"]);
    EXPECT_EQ(items["response"], md5hex(ha1 + ":n:" + items["nc"] + ":" + items["cnonce"] + ":auth:" +
                                        md5hex("GET:/")));
}

TEST(Digest, AlgorithmIsNamedOnceAndOnlyWhenTheChallengeNamedIt) {
    struct Case {
        const char* challenge;
        const char* algorithm;  // as written back; null: not written
    };
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\"", nullptr},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", nullptr},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5", "MD5"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5\", qop=\"auth\"", "md5"},
        {"Digest realm=\"r\", algorithm=MD5, nonce=\"n\", algorithm=MD5", "MD5"},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess, algorithm=MD5", "MD5-sess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        CVN_HTTPRequest r("RTSP/1.0");
        r.SetCommand("DESCRIBE");
        r.SetUri("rtsp://h/s");
        r.SetAuthorizationType(c.challenge);
        for (int round = 0; round < 2; ++round) {  // and again for the next request
            r.SetAuthorization("u", "p");
            std::string v = header(text(r), "Authorization");
            size_t count = 0;
            for (size_t at = v.find("algorithm="); at != std::string::npos; at = v.find("algorithm=", at + 1)) ++count;
            EXPECT_EQ(count, c.algorithm ? 1u : 0u) << v;
            if (c.algorithm) EXPECT_EQ(digest_items(v)["algorithm"], c.algorithm) << v;
        }
    }
}

TEST(Digest, QuotesInTheUserNameAreEscaped) {
    CVN_HTTPRequest r;
    r.SetAuthorizationType("Digest realm=\"r\\\"q\", nonce=\"n\"");
    r.SetAuthorization("a\"b\\c", "p");
    std::string v = header(text(r), "Authorization");
    EXPECT_NE(v.find("username=\"a\\\"b\\\\c\""), std::string::npos) << v;
    EXPECT_NE(v.find("realm=\"r\\\"q\""), std::string::npos) << v;
    auto items = digest_items(v);
    EXPECT_EQ(items["username"], "a\"b\\c");
    EXPECT_EQ(items["response"], md5hex(md5hex("a\"b\\c:r\"q:p") + ":n:" + md5hex("GET:/")));
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [in, want] : cases) {
        char out[16] = {};
        int n = Base64Encode(in, static_cast<int>(std::strlen(in)), out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want);
    }
    const unsigned char bin[] = {0xfb, 0xff, 0x00};
    char out[8];
    ASSERT_EQ(Base64Encode(bin, 3, out), 4);
    EXPECT_EQ(std::string(out, 4), "+/8A");
    unsigned char d[16];
    for (int i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(i * 17);
    char hex[33];
    _UCharToDigestHexStr(d, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
}

}  // namespace
