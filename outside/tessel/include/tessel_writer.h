// Writes a recording in the format CRecDSC reads: the recorder tool and the
// tests' fixtures use it.
//
// Order of use: Create -> WriteConfig (frame 0, once, first) -> WriteFrame
// ... (dates never decreasing) -> WriteAudioSegment / WriteText in any
// order (each kind by non-decreasing date) -> Finish, which writes the
// description last, so that a recording cut short before Finish does not
// open as a whole one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel.h"

namespace cvn::tessel {

// The facts a description file holds.
struct RecordingInfo {
    std::string name;
    std::uint8_t codec = TSL_VC_H264;  // TesselVideoCodec
    bool has_audio = false;
    std::uint16_t audio_format = 0;    // the AudioFormat descriptor
    bool texts = false;
    bool watermark = false;
    std::uint32_t check_bytes = 0;     // check value bytes after each frame (watermark)
    std::int32_t width = 0;            // informational
    std::int32_t height = 0;
    std::int32_t frames = 0;           // informational; the frame file is authoritative
};

// The check value appended to a frame of a watermarked recording; empty when
// it cannot be made, which fails the frame's write.
using CheckFunction = std::function<std::vector<std::uint8_t>(const std::uint8_t* frame, std::size_t length)>;

// CRC-32 (IEEE 802.3) of the frame, big-endian: the check value the
// recorder writes unless given another.
std::vector<std::uint8_t> crc32_check(const std::uint8_t* frame, std::size_t length);

class CRecWriter {
public:
    CRecWriter() = default;
    ~CRecWriter();
    CRecWriter(const CRecWriter&) = delete;
    CRecWriter& operator=(const CRecWriter&) = delete;

    // Starts a recording whose description will be `dscPath`; the sibling
    // files are created beside it (replacing older ones). With a watermark
    // and no `check`, crc32_check is used. TSL_OK or TSL_ERR_OPEN.
    std::int32_t Create(const std::string& dscPath, const RecordingInfo& info, CheckFunction check = {});
    // Frame 0, the codec configuration (may be empty).
    std::int32_t WriteConfig(const std::uint8_t* data, std::size_t length);
    // TSL_ERR_FRAMES for a date before the last one, a frame above the cap,
    // or a frame before WriteConfig.
    std::int32_t WriteFrame(const std::uint8_t* data, std::size_t length, FileTime date, bool key);
    std::int32_t WriteAudioSegment(FileTime start, const std::uint8_t* codes, std::size_t length);
    std::int32_t WriteText(FileTime date, std::string_view text);
    // Writes the description and closes every file.
    std::int32_t Finish();

    std::int32_t FramesWritten() const { return frames_; }

private:
    struct Out {
        std::FILE* file = nullptr;
        FileTime last = INT64_MIN;
        std::size_t records = 0;
    };
    std::int32_t open_out(Out& out, const char* magic, const char* suffix);
    std::int32_t put(Out& out, std::uint32_t cap, FileTime date, std::uint8_t flags,
                     const std::uint8_t* a, std::size_t an, const std::uint8_t* b = nullptr, std::size_t bn = 0);
    void close_all();

    std::string dsc_, stem_;
    RecordingInfo info_;
    CheckFunction check_;
    Out frames_out_, audio_out_, texts_out_;
    std::int32_t frames_ = 0;
    bool config_written_ = false;
};

// The description text of `info` and the reverse; parse_description
// explains a refusal in `why`.
std::string format_description(const RecordingInfo& info);
bool parse_description(std::string_view text, RecordingInfo& info, std::string& why);

}  // namespace cvn::tessel
