// Fennick: the audio capture source of talk-back, on SDL2's audio capture.
// Source type 0 is the system's default capture device, opened as 16-bit
// mono PCM at 8000 Hz (SDL converts from whatever the device gives).
//
// The callback runs on the source's own thread between Start and Stop, with
// blocks of whole samples; its result is informational only (1: the block
// was not sent), capture goes on either way. Stop joins that thread: no
// callback runs after it returns. Start after Stop captures again.
#pragma once

#include <cvnkit/au_pcmtype.h>

namespace cvn::audiocapture {

using CaptureCallBack = int (*)(void* pcm, int bytes, void* context);

class CVNFennick {
public:
    virtual ~CVNFennick() = default;
    // 0 when the capture device can be used.
    virtual int Initialize() = 0;
    virtual cvn::audio::AU_PCMTYPE GetFormat() = 0;
    virtual void SetCallback(CaptureCallBack callback, void* context) = 0;
    // 0 when capturing.
    virtual int Start() = 0;
    virtual void Stop() = 0;
    // Gain in percent applied to the captured samples (0 silences; clamped
    // to 0..100).
    virtual void SetVolume(long volume) = 0;
};

// Null for a source type other than 0.
CVNFennick* CreateFennick(int type);
// Stops and destroys; null is ignored.
void DeleteFennick(CVNFennick* source);

}  // namespace cvn::audiocapture
