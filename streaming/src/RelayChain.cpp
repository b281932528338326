/*
 * Builds a nested request from the camera outwards. The host list is consumed from its right end,
 * and each pass wraps the URL made by the pass before into a Base64 record, so the first host's
 * record contains all the later hops. What the last pass leaves in url and requestPath describes
 * the first host.
 */
#include "RelayChain.h"

#include <CBase64Codec.h>

#include "text.h"

namespace cvn::tarnel {

std::string relay_record(const std::string& url, const std::string& user, const std::string& password, int brand,
                         const std::string& proxy, bool audio) {
    std::string r = url + '\n' + user + '\n' + password + '\n' + std::to_string(brand) + '\n' + proxy;
    // Appended as a char, since a string literal holding just a NUL would add nothing.
    r += '\0';
    r += audio ? '1' : '0';
    return r;
}

RelayChain build_relay_chain(const std::string& list, const RelayRequest& q) {
    UrlParts camera = split_url(q.cameraUrl);
    const bool http = camera.has_scheme && (iequals(camera.scheme, "http") || iequals(camera.scheme, "snaphttp"));
    const std::string scheme = http ? "http" : "rhttp";
    std::string codec;
    if (q.cameraUrl.find("h264") != std::string::npos) codec = "&forcecodec=h264";
    else if (q.cameraUrl.find("h263") != std::string::npos) codec = "&forcecodec=h263";
    else if (q.cameraUrl.find("h265") != std::string::npos) codec = "&forcecodec=h265";

    RelayChain chain;
    std::string rest = list;
    std::string url = q.cameraUrl;
    bool last = true;  // the first record built is for the last host
    while (true) {
        // For "a|b:81" the first pass takes b:81 and wraps the camera's URL; the second takes a,
        // wraps the URL of b:81, finds no bar and ends the loop.
        const std::size_t bar = rest.rfind('|');
        const std::string host = bar == std::string::npos ? rest : rest.substr(bar + 1);
        rest = bar == std::string::npos ? std::string() : rest.substr(0, bar);
        std::string record = last ? relay_record(url, q.user, q.password, q.brand, q.proxy, q.audio)
                                  : relay_record(url, "", "", 2, q.proxy, q.audio);
        CBase64Codec codec64;
        codec64.SetInput(record.data(), static_cast<int>(record.size()));
        codec64.Encode();
        std::string text = codec64.Encoded();
        if (text.size() > kRelayRecordTextMax) text.clear();
        chain.requestPath = "/dispatcher.cgi?" + text + codec;
        // The muting suffix goes into the URL, and so into the next record, but not into
        // requestPath.
        url = scheme + "://" + host + chain.requestPath + (q.muted ? "&audio=0" : "");
        last = false;
        if (bar == std::string::npos) break;
    }
    chain.firstUrl = url;
    UrlParts first = split_url(url);
    chain.host = first.host.empty() ? url : std::string(first.host);
    int port = 0;
    chain.port = (!first.port.empty() && parse_int(first.port, &port)) ? port : 0;
    return chain;
}

}  // namespace cvn::tarnel
