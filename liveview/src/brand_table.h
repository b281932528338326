// Brand property -> streamer brand code of CreateTarnel, when no relay chain
// is set. A row with url_text chooses code_if_match when MediaURL contains
// url_text (or url_text2), or when the transport is also_transport.
#pragma once

#include <cvnkit/tarnel.h>

#include <cvnkit/sorbin.h>

namespace cvn::sorbin {

struct BrandRow {
    int brand;
    int code;
    const char* url_text = nullptr;
    const char* url_text2 = nullptr;
    int also_transport = 0;
    int code_if_match = 0;
};

inline constexpr BrandRow kBrandTable[] = {
    {CB_AXIS, cvn::tarnel::TB_AXIS},
    {CB_PANASONIC, cvn::tarnel::TB_PANASONIC},
    {CB_SONY, cvn::tarnel::TB_SONY},
    {CB_BOSCH, cvn::tarnel::TB_BOSCH, "/video?", nullptr, 0, cvn::tarnel::TB_GENERIC},
    {CB_MOBOTIX, cvn::tarnel::TB_MOBOTIX},
    {CB_FILE, cvn::tarnel::TB_FILE},
    {CB_PELCO, cvn::tarnel::TB_GENERIC, "/?", nullptr, cvn::tarnel::TT_HTTP_JPEG, cvn::tarnel::TB_PELCO},
    {CB_VIVOTEK, cvn::tarnel::TB_VIVOTEK, "/cgi-bin/video.jpg", nullptr, 0, cvn::tarnel::TB_SPJPEG},
    {CB_ACTI, cvn::tarnel::TB_ACTI},
    {CB_CISCO, cvn::tarnel::TB_CISCO},
    {CB_DLINK, cvn::tarnel::TB_DLINK, "/dgh264.raw", "/stream.cgi", 0, cvn::tarnel::TB_SONY},
    {CB_ARECONT, cvn::tarnel::TB_ARECONT},
    {CB_3S, cvn::tarnel::TB_3S},
    {CB_ONVIF, cvn::tarnel::TB_3S},
    {CB_LILIN, cvn::tarnel::TB_LILIN},
};

}  // namespace cvn::sorbin
