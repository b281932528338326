// Capture on SDL2: the device is opened once by Initialize (which tells
// whether capture works at all), closed by Stop (SDL_CloseAudioDevice waits
// for its callback thread, which is what makes Stop a join) and opened
// again by a later Start.
#include <fennick.h>

#include <brevik.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <sdlaudio.h>
#include <vector>

namespace cvn::audiocapture {

namespace {

constexpr int kRate = 8000;
constexpr int kChannels = 1;
constexpr int kBits = 16;
// 256 samples: 32 ms per block, SDL's smallest comfortable size.
constexpr Uint16 kBlockSamples = 256;

// SDL's subsystem counter is not safe across threads: every init and quit
// of the audio part, in this library and the renderer alike, takes the
// process-wide lock.
std::mutex& g_sdlLock = cvn::sdlaudio::lock();

// SDL keeps per-thread data (its error text) for every thread that calls
// it and frees it only for threads it made itself; the threads calling us
// are the host's. Each one that touched SDL here gives it back when it ends.
struct SdlThreadData {
    ~SdlThreadData() { SDL_TLSCleanup(); }
};
void touch_sdl_from_this_thread() {
    static thread_local SdlThreadData data;
    (void)&data;
}

class SdlFennick final : public CVNFennick {
public:
    ~SdlFennick() override {
        Stop();  // also marks this thread
        std::lock_guard lk(g_sdlLock);
        if (m_sdlStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    int Initialize() override {
        touch_sdl_from_this_thread();
        std::lock_guard lk(m_lock);
        CloseLocked();
        {
            std::lock_guard sdl(g_sdlLock);
            if (!m_sdlStarted) {
                if (cvn::sdlaudio::start_audio() != 0) {
                    cvn::log::ilog_error("FENNICK audio start-up failed: %s", SDL_GetError());
                    return -1;
                }
                m_sdlStarted = true;
            }
        }
        if (!OpenLocked()) return -1;
        return 0;
    }

    cvn::audio::AU_PCMTYPE GetFormat() override { return {kBits, kChannels, kRate}; }

    void SetCallback(CaptureCallBack callback, void* context) override {
        std::lock_guard lk(m_callbackLock);
        m_callback = callback;
        m_context = context;
    }

    int Start() override {
        touch_sdl_from_this_thread();
        std::lock_guard lk(m_lock);
        if (!m_sdlStarted) return -1;
        if (!m_device && !OpenLocked()) return -1;
        SDL_PauseAudioDevice(m_device, 0);
        return 0;
    }

    void Stop() override {
        touch_sdl_from_this_thread();
        std::lock_guard lk(m_lock);
        CloseLocked();
    }

    void SetVolume(long volume) override { m_volume = static_cast<int>(std::clamp<long>(volume, 0, 100)); }

private:
    bool OpenLocked() {
        SDL_AudioSpec want{};
        want.freq = kRate;
        want.format = AUDIO_S16LSB;
        want.channels = kChannels;
        want.samples = kBlockSamples;
        want.callback = &SdlFennick::OnAudio;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts the device's format to ours.
        m_device = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
        if (!m_device) {
            cvn::log::ilog_error("FENNICK no capture device: %s", SDL_GetError());
            return false;
        }
        cvn::log::ilog_info("FENNICK capture device open (%s), %d Hz, %d channel(s)",
                            SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "?", kRate, kChannels);
        return true;
    }

    void CloseLocked() {
        if (!m_device) return;
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
    }

    static void OnAudio(void* self, Uint8* stream, int len) {
        static_cast<SdlFennick*>(self)->Deliver(stream, len);
    }

    void Deliver(Uint8* stream, int len) {
        len &= ~1;
        if (len <= 0) return;
        const int volume = m_volume.load();
        if (volume < 100) {
            auto* samples = reinterpret_cast<std::int16_t*>(stream);
            for (int i = 0; i < len / 2; ++i) samples[i] = static_cast<std::int16_t>(samples[i] * volume / 100);
        }
        std::lock_guard lk(m_callbackLock);
        if (m_callback) m_callback(stream, len, m_context);
    }

    std::mutex m_lock;  // device open and close
    SDL_AudioDeviceID m_device = 0;
    bool m_sdlStarted = false;
    std::mutex m_callbackLock;
    CaptureCallBack m_callback = nullptr;
    void* m_context = nullptr;
    std::atomic<int> m_volume{100};
};

}  // namespace

CVNFennick* CreateFennick(int type) {
    if (type != 0) return nullptr;
    return new SdlFennick();
}

void DeleteFennick(CVNFennick* source) { delete source; }

}  // namespace cvn::audiocapture
