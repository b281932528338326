// Classes that hand some URLs to an inner streamer pass their callbacks on
// through the inner streamer's public setters: each takes the inner
// callback lock and runs its OnCallBackChange, and SetStreamControl clears
// its relay list and proxy. A null data callback becomes the default one.
#pragma once

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

inline void forward_callbacks(CVN_Tarnel& inner, StreamControlCallback control, void* controlContext,
                              DataRecivedCallback audio, void* audioContext, DataRecivedCallback video,
                              void* videoContext) {
    inner.SetStreamControl(control, controlContext);
    inner.SetAudioRecivedCallback(audio ? audio : CVN_Tarnel::DefaultDataRecivedCallback, audioContext);
    inner.SetVideoRecivedCallback(video ? video : CVN_Tarnel::DefaultDataRecivedCallback, videoContext);
}

}  // namespace cvn::tarnel
