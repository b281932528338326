/*
 * Feeds an SDL playback device from the sound buffer: once open_output has started the device, SDL
 * asks for samples through callback, which has Render fill them in.
 */
#include "sdlsoundbuffer.h"

#include <SDL.h>

#include <cvnkit/platform/trace.h>

namespace cvn::halvin {

// The device holds a pointer to this object, so it is closed while the members still exist.
SdlSoundBuffer::~SdlSoundBuffer() { close_output(); }

void SdlSoundBuffer::close_output() { device_.close(); }

bool SdlSoundBuffer::open_output(std::int32_t rate, std::int32_t channels) {
    using cvn::sdlaudio::Device;
    close_output();
    device_ = Device(Device::Kind::playback, {rate, AUDIO_S16SYS, channels}, &SdlSoundBuffer::callback, this);
    // A failed start is told apart only for the trace; both failures return false.
    if (device_.failure() == Device::Failure::start) {
        cvn::platform::trace("halvin: no audio output (%s)\n", device_.error().c_str());
        return false;
    }
    if (!device_) {
        cvn::platform::trace("halvin: cannot open the audio output (%s)\n", device_.error().c_str());
        return false;
    }
    // The device runs from now on; a stopped buffer renders silence.
    device_.play();
    return true;
}

void SdlSoundBuffer::callback(void* self, std::uint8_t* stream, int len) {
    if (len > 0) static_cast<SdlSoundBuffer*>(self)->Render(stream, static_cast<std::size_t>(len));
}

}  // namespace cvn::halvin
