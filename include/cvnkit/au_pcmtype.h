// The PCM format record that the capture source reports and the talk-back
// encoder is set up with.
#pragma once

namespace cvn::audio {

struct AU_PCMTYPE {
    int bitspersample;
    int channels;
    int samplerate;  // Hz
};

}  // namespace cvn::audio
