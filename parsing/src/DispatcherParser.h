// Pictures of a relay stream: each call carries one image part, its header
// lines ("x-cvn-timestamp" in milliseconds) and then one whole picture.
#pragma once

#include <cvnkit/snedra.h>

#include <cstdint>

namespace cvn::snedra {

class DispatcherParser final : public CVN_Snedra {
public:
    DispatcherParser() = default;
    ~DispatcherParser() override;

    int ReceiveSample(void* aux, void* data, int length) override;
    int Initialize() override;
    int GetSampleFormat() override { return m_usersampleformat == KLR_VF_UNKNOWN ? KLR_VF_JPG : m_usersampleformat; }

    // Frame types: 0 and 1 start decoding (parameter sets or configuration,
    // an intra picture); 3 needs earlier pictures, so the frame buffer drops
    // it after a resynchronisation instead of handing it to a decoder that
    // lacks its reference.
    static int frame_type(int format, const std::uint8_t* picture, int length);
    static constexpr int kHeaderMax = 8192;

protected:
    int ParseSample() override;

private:
    CBufferedFrame* m_frame = nullptr;
};

}  // namespace cvn::snedra
