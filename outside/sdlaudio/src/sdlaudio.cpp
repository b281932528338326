#include "sdlaudio.h"

#include <SDL.h>

#include <mutex>
#include <utility>

namespace cvn::sdlaudio {

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

// SDL's per-thread data of the calling thread goes when the thread ends
// (see the header).
struct SdlThreadData {
    ~SdlThreadData() { SDL_TLSCleanup(); }
};
void touch_sdl_from_this_thread() {
    static thread_local SdlThreadData data;
    (void)&data;
}

// SDL_InitSubSystem(SDL_INIT_AUDIO) without SDL's signal handlers (see the
// header), called with lock() held; 0 when it started.
int start_audio() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

const char* driver_name() {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "?";
}

std::uint16_t period_frames(int rate) {
    int frames = 64;
    while (frames < rate / 50 && frames < 4096) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

Device::Device(Kind kind, const Format& format, Callback callback, void* userdata) {
    touch_sdl_from_this_thread();
    SDL_AudioSpec want{};
    want.freq = format.rate;
    want.format = format.sample;
    want.channels = static_cast<std::uint8_t>(format.channels);
    want.samples = period_frames(format.rate);
    want.callback = callback;
    want.userdata = userdata;
    SDL_AudioSpec have{};
    std::lock_guard sdl(lock());
    if (start_audio() != 0) {
        failure_ = Failure::start;
        error_ = SDL_GetError();
        return;
    }
    // No changes allowed: SDL converts between the device and this format.
    id_ = SDL_OpenAudioDevice(nullptr, kind == Kind::capture ? 1 : 0, &want, &have, 0);
    if (id_ == 0) {
        failure_ = Failure::open;
        error_ = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

Device::~Device() { close(); }

Device::Device(Device&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      failure_(std::exchange(other.failure_, Failure::none)),
      error_(std::move(other.error_)) {
    other.error_.clear();
}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        close();
        id_ = std::exchange(other.id_, 0);
        failure_ = std::exchange(other.failure_, Failure::none);
        error_ = std::move(other.error_);
        other.error_.clear();
    }
    return *this;
}

void Device::play(bool on) {
    if (!id_) return;
    touch_sdl_from_this_thread();
    SDL_PauseAudioDevice(id_, on ? 0 : 1);
}

void Device::close() {
    if (!id_) return;
    touch_sdl_from_this_thread();
    // Under the lock too: SDL frees the device's slot, which another
    // thread's open may be looking for. The wait for the callback cannot
    // meet the lock, no callback takes it.
    std::lock_guard sdl(lock());
    SDL_CloseAudioDevice(id_);
    id_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace cvn::sdlaudio
