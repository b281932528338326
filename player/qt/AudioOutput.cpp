#include "AudioOutput.h"

#include "audioplayer.h"
#include "sdlsoundbuffer.h"

#include <QMetaObject>
#include <QObject>

namespace cvn::halvin {

AudioFactory sdl_audio_factory(QObject* context, TimeZones& zones) {
    return [context, &zones](IRecording& rec) -> std::unique_ptr<IAudioPlayer> {
        // Called on SDL's audio thread; the context outlives every player,
        // and a call that runs after its player has gone does nothing.
        Poster post = [context](std::function<void()> call) {
            QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
        };
        auto player = std::make_unique<CAudioPlayer>(
            [post](NotifySink sink) { return std::make_unique<SdlSoundBuffer>(post, std::move(sink)); }, &zones);
        player->RecDSC(&rec);
        if (!player->Initialize()) return nullptr;
        return player;
    };
}

}  // namespace cvn::halvin
