// Real servers accept our Basic and Digest answers after exactly one 401:
// lighttpd's mod_auth over HTTP and GStreamer's RTSP server over RTSP.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httppeers.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "operator";
// Holds a double quote and a space, so a client that escaped or cut the password before encoding
// or hashing it would be refused.
const std::string kPassword = "s3cr\"et pass";

// A status of -1 means that sending the request or receiving the reply failed, so a check for any
// real status also catches a broken exchange.
struct Reply {
    int status = -1;
    std::string challenge;
    std::string body;
    // Finds only headers whose names were passed to exchange, spelled the same way; any other name
    // gives an empty string.
    std::string header(const char* name) const { return headers.count(name) ? headers.at(name) : ""; }
    std::map<std::string, std::string> headers;
};

// Sends the request on the client and reads the reply with its body.
Reply exchange(CVN_TCPClient& client, CVN_HTTPRequest& req, CVN_HTTPResponse& resp,
               std::initializer_list<const char*> names = {}) {
    Reply r;
    if (req.SendRequest(&client) != 0) return r;
    if (resp.ReceiveResponse(&client) != 0) return r;
    r.status = resp.GetStatus();
    r.challenge = resp.GetResponseHeader("WWW-Authenticate");
    for (const char* n : names) r.headers[n] = resp.GetResponseHeader(n);
    int len = resp.GetResponseHeaderInt("Content-Length");
    // A negative length is recorded as a failure and then treated as an empty body, so the read
    // loop is skipped.
    EXPECT_GE(len, 0);
    std::string body(static_cast<size_t>(len > 0 ? len : 0), '\0');
    int got = 0;
    // ReceiveData may return less than asked for. The body is read to its full length because on a
    // kept connection the next reply starts right behind it.
    while (got < len) {
        int n = resp.ReceiveData(body.data() + got, len - got);
        if (n <= 0) break;
        got += n;
    }
    // After an early end the string is cut to the bytes received, so a short body fails the
    // comparison instead of being padded with zeros.
    body.resize(static_cast<size_t>(got));
    r.body = body;
    return r;
}

class Lighttpd : public ::testing::Test {
protected:
    void SetUp() override {
        cvn::nettest::secret_credentials(kUser, "lighttpd-pw-1");
        server_ = std::make_unique<cvn::testpeers::Lighttpd>(kUser, "lighttpd-pw-1");
        server_->add_file("/basic/index.html", "basic ok\n");
        server_->add_file("/digest/index.html", "digest ok\n");
        port_ = server_->port();
    }

    // GET of path: 401 first, then the answer to the challenge.
    void fetch_after_one_401(const char* path, const char* scheme, const char* body) {
        // The same request object is sent three times: without credentials, with the right
        // password and with a wrong one. The challenge set on it after the first reply serves both
        // later attempts.
        CVN_HTTPRequest req("HTTP/1.1");
        req.SetUri(path);
        req.AddHeader("Host", ("127.0.0.1:" + std::to_string(port_)).c_str());
        // The server closes after each reply, which is why the client connects again before every
        // further attempt.
        req.AddHeader("Connection", "close");
        CVN_HTTPResponse resp;
        CVN_TCPClient c;
        ASSERT_EQ(c.Connect("127.0.0.1", port_, 5000, nullptr), 0);
        Reply first = exchange(c, req, resp);
        ASSERT_EQ(first.status, 401);
        // rfind from position 0 can match only at the start, so this checks that the challenge
        // begins with the scheme name.
        EXPECT_EQ(first.challenge.rfind(scheme, 0), 0u) << first.challenge;

        // The challenge is set before the credentials, because it decides whether they are
        // answered as Basic or Digest and, for Digest, supplies the nonce.
        req.SetAuthorizationType(first.challenge.c_str());
        req.SetAuthorization(kUser.c_str(), "lighttpd-pw-1");
        ASSERT_EQ(c.Connect("127.0.0.1", port_, 5000, nullptr), 0);
        Reply second = exchange(c, req, resp);
        EXPECT_EQ(second.status, 200) << server_->error_log();
        EXPECT_EQ(second.body, body);

        // A wrong password is refused: the server really checks.
        req.SetAuthorization(kUser.c_str(), "wrong");
        ASSERT_EQ(c.Connect("127.0.0.1", port_, 5000, nullptr), 0);
        EXPECT_EQ(exchange(c, req, resp).status, 401);
    }

    int port_ = 0;
    std::unique_ptr<cvn::testpeers::Lighttpd> server_;
};

TEST_F(Lighttpd, BasicAfterOne401) { fetch_after_one_401("/basic/index.html", "Basic", "basic ok\n"); }

TEST_F(Lighttpd, DigestAfterOne401) { fetch_after_one_401("/digest/index.html", "Digest", "digest ok\n"); }

// The parameter is the authentication mode handed to the server; the request code is the same for
// both and follows whatever challenge comes back.
class GstRtspServer : public ::testing::TestWithParam<const char*> {};

TEST_P(GstRtspServer, DescribeAfterOne401) {
    const std::string mode = GetParam();
    cvn::nettest::secret_credentials(kUser, kPassword);
    cvn::testing::TempDir dir;
    // Port 0 leaves the choice of port to the system, and the test learns it from the port file.
    // The temporary directory also holds the server's output, which is shown if no port appears.
    cvn::testing::Process server({cvn::testing::python(),
                                  cvn::testing::source_dir() + "/tests/peers/rtsp_server.py",
                                  "--port", "0", "--port-file", dir.file("port"), "--mounts", "h264", "--auth", mode,
                                  "--user", kUser, "--password", kPassword},
                                 {}, dir.file("out.log"), dir.file("err.log"));
    const int port = cvn::testing::wait_for_port_file(dir.file("port"), server, 20s);
    ASSERT_GT(port, 0) << cvn::testing::read_file(dir.file("err.log"));

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264";
    // Unlike the HTTP test, all three requests use this one connection, so each reply has to be
    // read completely before the next request.
    CVN_TCPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", port, 5000, nullptr), 0);
    CVN_HTTPRequest req("RTSP/1.0");
    CVN_HTTPResponse resp;
    req.SetCommand("DESCRIBE");
    req.SetUri(url.c_str());
    req.AddHeader("CSeq", 1);
    req.AddHeader("Accept", "application/sdp");
    Reply first = exchange(c, req, resp);
    ASSERT_EQ(first.status, 401);

    req.SetAuthorizationType(first.challenge.c_str());
    // The reply must echo 2, so this value has to take the place of the earlier 1 and not be sent
    // beside it.
    req.AddHeader("CSeq", 2);
    req.SetAuthorization(kUser.c_str(), kPassword.c_str());
    Reply second = exchange(c, req, resp, {"CSeq", "Content-Base"});
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.header("CSeq"), "2");
    // The control values checked below, such as "stream=0", are relative and resolve against this
    // base, so the closing slash matters.
    EXPECT_EQ(second.header("Content-Base"), url + "/");

    SDP sdp;
    ASSERT_EQ(sdp.LoadSDP(second.body.data(), static_cast<int>(second.body.size())), 0);
    EXPECT_STREQ(sdp.GetVideoControl(), "stream=0");
    EXPECT_STREQ(sdp.GetAudioControl(), "stream=1");
    // The payload type comes first, then the encoding and its clock rate: 96 is a dynamic type,
    // while 0 for the audio is the static number of PCMU.
    EXPECT_STREQ(sdp.GetVideoFormat(), "96 H264/90000");
    EXPECT_STREQ(sdp.GetAudioFormat(), "0 PCMU/8000");
    // SDP separates H.264 parameter sets with commas, so a comma shows that more than one came
    // through.
    EXPECT_NE(std::string(sdp.GetVideoPropsPrmsSet()).find(','), std::string::npos);

    // The next request on the same connection answers the same challenge
    // with the next nonce count.
    req.SetCommand("OPTIONS");
    req.AddHeader("CSeq", 3);
    req.AddHeader("Accept", "");
    // The credentials are set again after the command changes, because a Digest answer is hashed
    // over the method: the one made for DESCRIBE would not fit OPTIONS.
    req.SetAuthorization(kUser.c_str(), kPassword.c_str());
    EXPECT_EQ(exchange(c, req, resp).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Auth, GstRtspServer, ::testing::Values("digest", "basic"));

}  // namespace
