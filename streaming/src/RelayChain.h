// The request chain through relay hosts: each host is asked for
// "/dispatcher.cgi?" + Base64 of a record naming the next hop (or the
// camera), its credentials, a brand value, the proxy and the audio wish.
#pragma once

#include <string>

namespace cvn::tarnel {

struct RelayRequest {
    std::string cameraUrl;
    std::string user, password;  // the camera's; only the last host gets them
    int brand = 0;               // for the last host; the others get 2
    std::string proxy;
    bool audio = false;
    bool muted = false;  // adds "&audio=0" to the URLs of the hops
};

struct RelayChain {
    std::string host;         // first relay host
    int port = 0;             // 0 when the entry names none
    std::string requestPath;  // "/dispatcher.cgi?" + record + codec suffix
    std::string firstUrl;     // the whole relay URL of the first host
};

// Base64 texts longer than this are sent empty (the host refuses them).
inline constexpr std::size_t kRelayRecordTextMax = 1024;

// The record in its stream form: five lines joined by '\n', the fifth
// followed by a NUL byte, then one digit ("%s\n%s\n%s\n%d\n%s%c%d" with
// the NUL as the character); the NUL stays in the string.
std::string relay_record(const std::string& url, const std::string& user, const std::string& password, int brand,
                         const std::string& proxy, bool audio);
// The chain for a '|'-separated host list (host or host:port each).
RelayChain build_relay_chain(const std::string& list, const RelayRequest& request);

}  // namespace cvn::tarnel
