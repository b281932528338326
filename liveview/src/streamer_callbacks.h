// Clearing a streamer's callbacks, the last step before it may be deleted.
#pragma once

#include <cvnkit/tarnel.h>

namespace cvn::sorbin {

// Data and stream-event callbacks set to null; only after Disconnect has
// joined the streamer's receive threads. Null is ignored.
inline void ClearStreamerCallbacks(cvn::tarnel::CVN_Tarnel* streamer) {
    if (!streamer) return;
    streamer->SetAudioRecivedCallback(nullptr, nullptr);
    streamer->SetVideoRecivedCallback(nullptr, nullptr);
    streamer->SetStreamControl(nullptr, nullptr);
}

}  // namespace cvn::sorbin
