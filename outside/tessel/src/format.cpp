/*
 * Holds the lookups behind a recording's names and codes: the file stem, video codec names in both
 * directions through one table, and the group layout packed into an audio format word.
 */
#include "format.h"

#include <cvnkit/byteio.h>

namespace cvn::tessel::format {

std::string stem_of(std::string_view dscPath) {
    constexpr std::string_view ext = ".dsc";
    // The strict comparison keeps a name that is only ".dsc" whole instead of leaving an empty
    // stem.
    if (dscPath.size() > ext.size() && iequals(dscPath.substr(dscPath.size() - ext.size()), ext))
        dscPath.remove_suffix(ext.size());
    return std::string(dscPath);
}

int codec_from_name(std::string_view name) {
    for (const auto& row : kCodecNames)
        if (iequals(name, row.name)) return row.code;
    return -1;
}

const char* codec_name(std::uint8_t code) {
    for (const auto& row : kCodecNames)
        if (row.code == code) return row.name;
    return nullptr;
}

bool audio_layout(std::uint16_t format, AudioLayout& out) {
    static constexpr std::uint32_t kPcmRates[8] = {8000, 16000, 32000, 11025, 22050, 44100, 8000, 8000};
    switch (format & 0xFF) {
    case TSL_AC_CODES8: out = {1, 1, 8000}; return true;
    case TSL_AC_CODES4: out = {2, 1, 8000}; return true;
    case TSL_AC_CODES3: out = {8, 3, 8000}; return true;
    case TSL_AC_CODES5: out = {8, 5, 8000}; return true;
    case TSL_AC_CODES2: out = {4, 1, 8000}; return true;
    case TSL_AC_PCM: {
        // For example, 0x2A00 in the upper bits gives 2 bytes, 2 channels and rate index 1, so the
        // layout is {1, 4, 16000}.
        const std::uint32_t bytes = ((format >> 9) & 3) + 1;
        const std::uint32_t channels = ((format >> 11) & 3) + 1;
        out = {1, bytes * channels, kPcmRates[(format >> 13) & 7]};
        return true;
    }
    default: return false;
    }
}

}  // namespace cvn::tessel::format
