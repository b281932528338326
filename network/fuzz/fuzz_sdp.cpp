// SDP reader on arbitrary text: every field stays a terminated string
// inside its size, also across two loads into one object.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <cvnkit/wirrel.h>

namespace {

void check(const char* s, int size) {
    if (strnlen(s, static_cast<size_t>(size)) >= static_cast<size_t>(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static cvn::net::SDP keep;  // reused: values carry over between loads
    cvn::net::SDP sdp;
    const int len = size > 0x100000 ? 0x100000 : static_cast<int>(size);
    const char* text = reinterpret_cast<const char*>(data);
    for (cvn::net::SDP* s : {&sdp, &keep}) {
        s->LoadSDP(text, len);
        check(s->GetVideoControl(), cvn::net::SDP::kControlSize);
        check(s->GetAudioControl(), cvn::net::SDP::kControlSize);
        check(s->GetVideoFormat(), cvn::net::SDP::kFormatSize);
        check(s->GetAudioFormat(), cvn::net::SDP::kFormatSize);
        // No fixed field: bounded by the description they were taken from.
        check(s->GetVideoPropsPrmsSet(), cvn::net::SDP::kMaxDescription + 1);
        check(s->GetConfigFrame(), cvn::net::SDP::kMaxDescription + 1);
        check(s->GetVideoFmtp(), cvn::net::SDP::kMaxDescription + 1);
    }
    return 0;
}
