#include "sdlsoundbuffer.h"

#include <SDL.h>

#include <platform/trace.h>
#include <mutex>

#include <sdlaudio.h>

namespace cvn::halvin {

namespace {
// Device periods well under the 40 ms between two notifications, so that
// each one reaches the UI thread close to the moment its bytes play: the
// largest power of two up to 20 ms of frames.
std::uint16_t device_samples(std::int32_t rate) {
    int samples = 64;
    while (samples * 2 <= rate / 50 && samples < 4096) samples *= 2;
    return static_cast<std::uint16_t>(samples);
}
}  // namespace

SdlSoundBuffer::~SdlSoundBuffer() { close_output(); }

void SdlSoundBuffer::close_output() {
    if (device_) SDL_CloseAudioDevice(device_);
    device_ = 0;
    // SDL counts subsystem starts without a lock of its own; the live view's
    // audio users start and stop it from other threads.
    std::lock_guard sdl(cvn::sdlaudio::lock());
    if (sdl_init_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    sdl_init_ = false;
}

bool SdlSoundBuffer::open_output(std::int32_t rate, std::int32_t channels) {
    close_output();
    {
        std::lock_guard sdl(cvn::sdlaudio::lock());
        if (cvn::sdlaudio::start_audio() != 0) {
            cvn::platform::trace("halvin: no audio output (%s)\n", SDL_GetError());
            return false;
        }
        sdl_init_ = true;
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<std::uint8_t>(channels);
    want.samples = device_samples(rate);
    want.callback = &SdlSoundBuffer::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device plays.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        cvn::platform::trace("halvin: cannot open the audio output (%s)\n", SDL_GetError());
        close_output();
        return false;
    }
    // The device runs from now on; a stopped buffer renders silence.
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

void SdlSoundBuffer::callback(void* self, std::uint8_t* stream, int len) {
    if (len > 0) static_cast<SdlSoundBuffer*>(self)->Render(stream, static_cast<std::size_t>(len));
}

}  // namespace cvn::halvin
