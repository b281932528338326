// The Cisco back end: commands on ".xml" pages run inside a session of
// "/System.xml" (login with the credentials, the session id from the
// reply's sessionID header, logout); other commands go out alone.
#pragma once

#include "LoginCamera.h"

namespace cvn::brisel {

class CCisco : public CLoginCamera {
private:
    int Run(const UrlComponents& c, const char* url) override;
};

}  // namespace cvn::brisel
