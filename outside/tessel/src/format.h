// The on-disk layout of a recording, shared by the reader and the writer.
//
// NAME.dsc     text, one key=value per line (UTF-8, LF or CR LF)
// NAME.frames  frame records; record 0 is the codec configuration
// NAME.audio   audio segments: the record's date is the segment's start
// NAME.texts   event texts: the record's date is the event's date (UTC)
//
// Each record file starts with an 8-byte header (4-byte magic, format
// version 1, three zero bytes) followed by records of a 13-byte head
// (little-endian u32 payload length, i64 FILETIME date, u8 flags) and the
// payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel.h"

namespace cvn::tessel::format {

inline constexpr std::size_t kFileHeaderBytes = 8;
inline constexpr std::size_t kRecordHeadBytes = 13;
inline constexpr std::uint8_t kVersion = 1;

// Caps on one record's payload: far above what a camera frame, a recorded
// audio segment or an event text holds, low enough that a corrupt length
// never makes the reader allocate gigabytes.
inline constexpr std::uint32_t kMaxFrameBytes = 32u << 20;
inline constexpr std::uint32_t kMaxAudioSegmentBytes = 64u << 20;
inline constexpr std::uint32_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxDescriptionBytes = 64 << 10;
inline constexpr std::size_t kMaxCheckBytes = 64;

struct Kind {
    const char* magic;   // 4 bytes
    const char* suffix;  // sibling file name suffix
    const char* what;    // for log lines
    std::uint32_t cap;   // payload cap
};

inline constexpr Kind kFrames{"TSLF", ".frames", "frame", kMaxFrameBytes};
inline constexpr Kind kAudio{"TSLA", ".audio", "audio segment", kMaxAudioSegmentBytes};
inline constexpr Kind kTexts{"TSLT", ".texts", "event text", kMaxTextBytes};

// The file name without a final ".dsc" (any case); other names are kept whole.
std::string stem_of(std::string_view dscPath);

// Video codec names of the description's "codec" key.
struct CodecName {
    const char* name;
    std::uint8_t code;
};
inline constexpr CodecName kCodecNames[] = {
    {"jpeg", TSL_VC_JPEG}, {"mpeg4", TSL_VC_MPEG4}, {"h263", TSL_VC_H263},
    {"h264", TSL_VC_H264}, {"mxpeg", TSL_VC_MXPEG}, {"h265", TSL_VC_H265},
};
// -1 for an unknown name.
int codec_from_name(std::string_view name);
const char* codec_name(std::uint8_t code);

// Code words per group and bytes per group of an audio format (a group is
// the smallest whole-byte unit: 8 codes of 3 or 5 bits, 2 of 4 bits, 4 of 2
// bits, 1 of 8 bits, one sample frame of raw PCM); false for an unknown codec.
struct AudioLayout {
    std::uint32_t group_codes = 0;
    std::uint32_t group_bytes = 0;
    std::uint32_t rate = 0;  // code words per second
};
bool audio_layout(std::uint16_t format, AudioLayout& out);

// Record dates lie in 1601-01-01 .. 9999-12-31 23:59:59.9999999 UTC: far
// enough from the ends of the 64-bit range that a date plus a segment's
// length or a zone offset never overflows.
inline constexpr FileTime kMaxDate = 2650467743999999999LL;

inline constexpr FileTime kUnixEpoch = cvn::kUnixEpochFileTime;

}  // namespace cvn::tessel::format
