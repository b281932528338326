/*
 * Cuts H.263 pictures out of a multipart body and delivers each one marked type 1 when intra,
 * otherwise 2.
 */
#include "SonyH263Snedra.h"

#include "H263Picture.h"

namespace cvn::snedra {

int SonyH263Snedra::Initialize() {
    _ownmarkers("jpeg\r\n\r\n", false, "--myboundary", false);
    return MJPGSnedra::Initialize();
}

void SonyH263Snedra::_filter(std::uint8_t* data, int length, int timestamp) {
    m_sampletype = h263_intra(data, length) ? 1 : 2;
    _touser(data, length, timestamp);
}

}  // namespace cvn::snedra
