// The Canon back end: each command between OpenCameraServer and
// CloseCameraServer of the "/-wvhttp-01-/" interface, with the connection id
// the camera hands out and camera control taken and released around it.
#pragma once

#include "LoginCamera.h"

#include <string>
#include <string_view>

namespace cvn::brisel {

// The connection id of an OpenCameraServer reply: the text after its first
// "=" up to the line end, at most 9 characters; empty (refused) when there
// is no "=" or the id holds anything but letters, digits and "-_.".
std::string CanonConnectionId(std::string_view reply);

class CCanon : public CLoginCamera {
private:
    bool PassesThrough(const char* url) const override;
    int Run(const UrlComponents& c, const char* url) override;
};

}  // namespace cvn::brisel
