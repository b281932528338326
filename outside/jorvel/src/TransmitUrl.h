// The parts of a talk-back URL the transmitter connects with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::jorvel {

struct TransmitUrl {
    std::string host;
    int port = 80;
    std::string path = "/";  // query included
    std::string user;        // percent-decoded
    std::string password;    // percent-decoded
    bool credentials = false;
};

// http://[user[:password]@]host[:port][/path]; the scheme in any case.
// nullopt for another scheme, an empty host, a bad port, a bad percent
// escape in the credentials or CR, LF or NUL anywhere.
std::optional<TransmitUrl> ParseTransmitUrl(std::string_view url);

// RFC 3986 percent-encoding of everything but the unreserved characters:
// the form of a user name or password inside a URL's userinfo.
std::string PercentEncode(std::string_view text);

}  // namespace cvn::jorvel
