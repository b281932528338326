// The calling thread's connection failure: the layer that finds why a
// connection cannot work notes it here, the code that started the attempt
// on the same thread takes it (as the last-error slot, but with the cause
// and the address). A streamer's Connect, the ONVIF look-up and the HTTP
// and tunnel set-up all run on the caller's thread.
#pragma once

#include <cvnkit/connectfailure.h>

namespace cvn::platform {

// Replaces the thread's failure (a later layer knows more).
void note_connect_failure(ConnectFailure failure);
// The thread's failure (cause NoCause when there is none); the slot is empty after.
ConnectFailure take_connect_failure();
// Empties the slot: at the start of an attempt.
void clear_connect_failure();

}  // namespace cvn::platform
