// Response reader fed in random splits: the first 8 bytes seed where the
// stream is cut, the rest is the stream. Checks that the bytes the client
// returns afterwards are the stream with exactly one header taken out, and
// runs the header lookups and the Digest answer to whatever challenge came.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cvnkit/wirrel.h>

#include "../tests/scriptedclient.h"

namespace {

std::vector<std::string> split(const std::string& s, std::uint64_t seed) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        size_t n = 1 + (seed >> 33) % 97;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t seed;
    std::memcpy(&seed, data, 8);
    const std::string stream(reinterpret_cast<const char*>(data) + 8, size - 8);

    cvn::nettest::ScriptedClient client(split(stream, seed));
    cvn::net::CVN_HTTPResponse resp;
    if (resp.ReceiveResponse(&client) != 0) return 0;

    (void)resp.GetStatus();
    for (const char* name : {"CSeq", "Content-Length", "Session", "Transport", "content-base", "Public", ""})
        (void)resp.GetResponseHeader(name);
    (void)resp.GetResponseHeaderInt("Content-Length");

    cvn::net::CVN_HTTPRequest req("RTSP/1.0");
    req.SetCommand("DESCRIBE");
    req.SetUri("rtsp://127.0.0.1/stream");
    req.SetAuthorizationType(resp.GetResponseHeader("WWW-Authenticate"));
    req.SetAuthorization("user", "password");
    int n = req.GetRequest(nullptr, 0);
    if (n > 0) {
        std::string out(static_cast<size_t>(n), '\0');
        if (req.GetRequest(out.data(), n) != 0) std::abort();
    }

    // What the client hands out now is the stream minus one header.
    const std::string rest = client.drain();
    if (rest.size() >= stream.size()) std::abort();
    size_t p = 0;
    while (p < rest.size() && rest[p] == stream[p]) ++p;
    size_t q = 0;
    while (q < rest.size() - p && rest[rest.size() - 1 - q] == stream[stream.size() - 1 - q]) ++q;
    if (p + q != rest.size()) std::abort();
    return 0;
}
