#include "AudioOutput.h"

#include "audioplayer.h"
#include "sdlsoundbuffer.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace cvn::halvin {

AudioFactory sdl_audio_factory(QObject* context, TimeZones& zones) {
    QPointer<QObject> ctx(context);
    return [ctx, &zones](IRecording& rec) -> std::unique_ptr<IAudioPlayer> {
        Poster post = [ctx](std::function<void()> call) {
            if (ctx) QMetaObject::invokeMethod(ctx.data(), std::move(call), Qt::QueuedConnection);
        };
        auto player = std::make_unique<CAudioPlayer>(
            [post](NotifySink sink) { return std::make_unique<SdlSoundBuffer>(post, std::move(sink)); }, &zones);
        player->RecDSC(&rec);
        if (!player->Initialize()) return nullptr;
        return player;
    };
}

}  // namespace cvn::halvin
