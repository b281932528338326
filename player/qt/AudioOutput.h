// The player's audio factory on the machine's sound output: a CAudioPlayer
// over an SDL sound buffer whose notifications arrive as queued calls on
// the UI thread; null when no output device opens (the player then plays
// without sound and leaves its volume button disabled).
#pragma once

#include "interfaces.h"
#include "timezones.h"

class QObject;

namespace cvn::halvin {

// `context` is the UI thread's object the notifications are queued to; it
// and `zones` outlive the players made.
AudioFactory sdl_audio_factory(QObject* context, TimeZones& zones);

}  // namespace cvn::halvin
