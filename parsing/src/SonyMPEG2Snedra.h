// Sony's MPEG-2 video byte stream: pieces from one 00 00 01 to the next,
// joined into whole pictures (ISO/IEC 13818-2 6.2): a picture ends where
// the next picture, GOP or sequence header begins, or with a piece that
// holds a whole picture (a multipart part).
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class SonyMPEG2Snedra final : public MJPGSnedra {
public:
    SonyMPEG2Snedra() { m_hasFilter = true; }
    ~SonyMPEG2Snedra() override { mt_destroy(); }
    int Initialize() override;
    int GetSampleFormat() override { return KLR_VF_MPEG2; }

protected:
    void _filter(std::uint8_t* data, int length, int timestamp) override;

private:
    void _flush(int timestamp);
    bool m_sequence = false;  // a sequence header is in the joined data
    bool m_picture = false;   // a picture header is in the joined data
    int m_pictureAt = -1;     // its offset
};

}  // namespace cvn::snedra
