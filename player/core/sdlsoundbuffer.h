// The sound buffer on an SDL2 audio output device: SDL's audio thread pulls
// the ring at the device's pace.
#pragma once

#include "soundbuffer.h"

#include <cstdint>

#include <sdlaudio.h>

namespace cvn::halvin {

class SdlSoundBuffer final : public RingSoundBuffer {
public:
    SdlSoundBuffer(Poster poster, NotifySink sink) : RingSoundBuffer(std::move(poster), std::move(sink)) {}
    // Closes the device (waiting for a running callback) before the ring goes.
    ~SdlSoundBuffer() override;

private:
    bool open_output(std::int32_t rate, std::int32_t channels) override;
    void close_output();
    static void callback(void* self, std::uint8_t* stream, int len);

    cvn::sdlaudio::Device device_;
};

}  // namespace cvn::halvin
