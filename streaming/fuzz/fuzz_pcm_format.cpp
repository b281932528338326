// The PCM format of a raw audio URL ("SR", "CH", "BPS") on any text: a
// format is accepted only inside the bounds a PCM source can have.
#include <cstdint>
#include <string>

#include "BelroAudioStreamer.h"

using namespace cvn::tarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string uri(reinterpret_cast<const char*>(data), size);
    uri = uri.substr(0, uri.find('\0'));
    BelroAudioStreamer::PcmFormat f;
    if (BelroAudioStreamer::parse_format(uri.c_str(), &f)) {
        if (f.samplerate < 1 || f.samplerate > 384000 || f.channels < 1 || f.channels > 8 || f.bytespersample < 1 ||
            f.bytespersample > 4)
            __builtin_trap();
    }
    return 0;
}
