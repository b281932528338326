// The ZTE back end: commands on ".gch" pages run between a form login that
// sets the session cookie and a logout; other URLs are one plain GET.
#pragma once

#include "LoginCamera.h"

#include <string>
#include <string_view>

namespace cvn::brisel {

// The session id of a Set-Cookie value: the text after "sessionid=" up to a
// blank or CR, at most 15 characters; empty when absent or unusable.
std::string ZTESessionId(std::string_view set_cookie);

class CZTE : public CLoginCamera {
private:
    bool PassesThrough(const char* url) const override;
    int Run(const UrlComponents& c, const char* url) override;
};

}  // namespace cvn::brisel
