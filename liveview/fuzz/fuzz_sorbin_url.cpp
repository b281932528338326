// MediaURL and AudioReceiveURL as a host may set them: the split, the
// transport and brand choice, the check that refuses a URL naming no
// camera, the connect URL and the trace form.
#include <cstddef>
#include <cstdint>
#include <string>

#include <urltext.h>

#include "url_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    cvn::sorbin::SplitUrlParts parts;
    if (cvn::sorbin::SplitUrl(url, &parts)) {
        if (parts.scheme.size() > cvn::sorbin::SplitUrlParts::kSchemeMax ||
            parts.host.size() > cvn::sorbin::SplitUrlParts::kHostMax ||
            parts.password.size() > cvn::sorbin::SplitUrlParts::kPasswordMax || parts.host.empty())
            __builtin_trap();
        (void)cvn::sorbin::ConnectUrl(parts.scheme, parts);
    }
    for (bool relay : {false, true}) {
        // The words of a refusal stay short whatever the URL (the address is cut).
        const cvn::ConnectFailure bad = cvn::sorbin::CheckMediaUrl(url, relay);
        if (bad && cvn::failure_text(bad).size() > 1024) __builtin_trap();
        if (auto t = cvn::sorbin::ChooseTransport(url, relay))
            (void)cvn::sorbin::StreamerBrand(static_cast<int>(size % 30), url, t->transport, relay);
    }
    (void)cvn::sorbin::MainAudioUrl(url);
    (void)cvn::shown_url(url);
    return 0;
}
