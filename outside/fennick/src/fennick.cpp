// Capture on SDL2: the device is opened once by Initialize (which tells
// whether capture works at all), closed by Stop (the close waits for its
// callback thread, which is what makes Stop a join) and opened again by a
// later Start.
#include <fennick.h>

#include <brevik.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <sdlaudio.h>

namespace cvn::audiocapture {

namespace {

constexpr int kRate = 8000;
constexpr int kChannels = 1;
constexpr int kBits = 16;

using cvn::sdlaudio::Device;

class SdlFennick final : public CVNFennick {
public:
    ~SdlFennick() override { Stop(); }

    int Initialize() override {
        std::lock_guard lk(m_lock);
        m_device.close();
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
        std::lock_guard lk(m_lock);
        if (!m_initialized) return -1;
        if (!m_device && !OpenLocked()) return -1;
        m_device.play();
        return 0;
    }

    void Stop() override {
        std::lock_guard lk(m_lock);
        m_device.close();
    }

    void SetVolume(long volume) override { m_volume = static_cast<int>(std::clamp<long>(volume, 0, 100)); }

private:
    // Opened paused. Capture works at all once SDL's audio part started
    // here: a later Start tries the device again.
    bool OpenLocked() {
        m_device = Device(Device::Kind::capture, {kRate, AUDIO_S16LSB, kChannels}, &SdlFennick::OnAudio, this);
        if (m_device.failure() == Device::Failure::start) {
            cvn::log::ilog_error("FENNICK audio start-up failed: %s", m_device.error().c_str());
            return false;
        }
        m_initialized = true;
        if (!m_device) {
            cvn::log::ilog_error("FENNICK no capture device: %s", m_device.error().c_str());
            return false;
        }
        cvn::log::ilog_info("FENNICK capture device open (%s), %d Hz, %d channel(s)",
                            cvn::sdlaudio::driver_name(), kRate, kChannels);
        return true;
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
    Device m_device;
    bool m_initialized = false;  // Initialize started SDL's audio part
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
