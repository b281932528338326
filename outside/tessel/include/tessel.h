// The recording object: one recording on disk, read by the player.
//
// A recording is a description file NAME.dsc (key=value lines: name, video
// codec, audio format, watermark flag, event texts) and up to three sibling
// files with the same stem: NAME.frames (length-checked frame records),
// NAME.audio (audio segments of code words) and NAME.texts (event texts).
// The description names no paths; the siblings are found beside it.
//
// Frames are numbered 1..FrameCount; frame 0 is the codec configuration the
// decoder is set up with (H.264 SPS+PPS, H.265 VPS+SPS+PPS, MPEG-4 visual
// object sequence headers; codecs that set up from a whole frame may leave it
// empty). Dates are FILETIME values in UTC: 100-ns ticks since 1 January 1601,
// held as a signed 64-bit count. Dates never decrease from one frame to the
// next.
//
// One object serves one thread at a time.
#pragma once

#include <cstdint>
#include <filetime.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::tessel {

// 100-ns ticks since 1601-01-01, UTC unless a member says local time.
using cvn::FileTime;
using cvn::kTicksPerMillisecond;
using cvn::kTicksPerSecond;

// Results of Open (the error out value) and of the members that return int.
enum TesselResults : std::int32_t {
    TSL_OK = 0,
    TSL_ERR_OPEN = 1,         // a file could not be opened or read
    TSL_ERR_DESCRIPTION = 2,  // the .dsc is malformed, lacks a key or names an unknown codec
    TSL_ERR_FRAMES = 3,       // the frame file is corrupt (bad length, decreasing date, bad header)
    TSL_ERR_AUDIO = 4,        // the audio file is corrupt
    TSL_ERR_TEXTS = 5,        // the event text file is corrupt
    TSL_ERR_MODE = 6,         // OpenMode other than 0 (read)
    TSL_ERR_NOT_OPEN = 7,     // no recording is open
    TSL_ERR_INDEX = 8,        // no frame, text or segment with that index
};

// VideoCodec values.
enum TesselVideoCodec : std::uint8_t {
    TSL_VC_JPEG = 0,
    TSL_VC_MPEG4 = 1,
    TSL_VC_H263 = 2,
    TSL_VC_H264 = 3,
    TSL_VC_MXPEG = 4,
    TSL_VC_H265 = 5,
};

// Frame flag byte.
enum TesselFrameFlags : std::uint8_t {
    TSL_FRAME_KEY = 0x01,     // decodable without earlier frames
    TSL_FRAME_CONFIG = 0x02,  // frame 0: codec configuration
};

// AudioFormat descriptor (16 bits): bits 0-7 codec (0 8-bit codes, 1 4-bit,
// 2 3-bit, 3 5-bit, 4 2-bit, 5 raw PCM); bit 8 packed codes MSB first;
// raw PCM: bits 9-10 bytes per sample - 1, bits 11-12 channels - 1, bits
// 13-15 rate code (0 8000, 1 16000, 2 32000, 3 11025, 4 22050, 5 44100).
enum TesselAudioCodec : std::uint8_t {
    TSL_AC_CODES8 = 0,  // G.711 mu-law (or A-law) bytes
    TSL_AC_CODES4 = 1,  // G.726 32 kbit/s
    TSL_AC_CODES3 = 2,  // G.726 24 kbit/s
    TSL_AC_CODES5 = 3,  // G.726 40 kbit/s
    TSL_AC_CODES2 = 4,  // G.726 16 kbit/s
    TSL_AC_PCM = 5,
};
inline constexpr std::uint16_t TSL_AF_MSB_FIRST = 0x0100;

class IRecDSC {
public:
    virtual ~IRecDSC() = default;

    // 0 reads the recording; no other mode is served (Open reports TSL_ERR_MODE).
    virtual void OpenMode(std::int32_t mode) = 0;
    virtual std::int32_t OpenMode() const = 0;

    // Opens the description file and checks its siblings. `error` (also
    // returned) is TSL_OK or a TesselResults code; a failed Open leaves the
    // object closed. A torn last record (the file ends inside it) is dropped
    // with a log line; any other bad length or a decreasing date fails.
    virtual std::int32_t Open(const std::string& fileName, std::int32_t& error) = 0;
    virtual void Close() = 0;

    virtual std::int32_t FrameCount() const = 0;
    // Frames the description lists ("frames=") that the frame file lacks:
    // `lost` of the `listed` ones, after frame FrameCount, the readable part
    // of the frame file ending at byte `at_byte` (where a record is torn, or
    // the file's end). `lost` is 0 when the description lists none (a
    // recording whose writer did not finish) or no more than there are.
    struct FrameLoss {
        std::int32_t listed = 0;
        std::int32_t lost = 0;
        std::uint64_t at_byte = 0;
    };
    virtual FrameLoss LostFrames() const = 0;
    virtual std::uint8_t VideoCodec() const = 0;  // TesselVideoCodec
    virtual bool HasAudio() const = 0;
    virtual bool HasTexts() const = 0;
    virtual std::string RecName() const = 0;
    // Date of frame 1 (0 when there is none).
    virtual FileTime StartDate() const = 0;

    // Facts of frame `index` (0..FrameCount) without its bytes. Outside that
    // range: length 0, date 0, flag 0 and TSL_ERR_INDEX.
    virtual std::int32_t GetFrameInfo(std::int32_t index, std::int32_t& length, FileTime& date,
                                      std::uint8_t& flag) const = 0;

    // The frame's bytes without a watermark check value. `bytes` is resized
    // to `length`; on any failure length is 0 and the bytes are empty.
    // `track` and `subTrack` select the stream of a multi-track recording:
    // 255 is the recording's one video track (the only one served). `reserved`
    // is set to 0 and `extra` to the stored record's length (check value
    // included) when given.
    virtual std::int32_t GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes,
                                  std::int32_t& length, FileTime& date, std::uint8_t& flag,
                                  std::uint8_t track = 255, std::uint8_t subTrack = 255,
                                  std::uint8_t* reserved = nullptr,
                                  std::int32_t* extra = nullptr) const = 0;
    // The frame exactly as stored, with its check value when the recording
    // carries a watermark. Arguments as GetFrame.
    virtual std::int32_t GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes,
                                     std::int32_t& length, FileTime& date, std::uint8_t& flag,
                                     std::uint8_t track = 255, std::uint8_t subTrack = 255,
                                     std::uint8_t* reserved = nullptr,
                                     std::int32_t* extra = nullptr) const = 0;

    // Index of the key frame from which frame `index` can be decoded; never
    // above `index` (indices below 1 map to themselves, indices above
    // FrameCount to the key frame of the last frame).
    virtual std::int32_t KeyFrameOf(std::int32_t index) const = 0;
    // Whether the recording carries a check value after every frame.
    virtual bool Watermark() const = 0;

    // Index of the frame shown at `date` (UTC): the last frame dated at or
    // before it, frame 1 before the first frame. When `replaceDate` is true,
    // `date` becomes that frame's date. 0 when there are no frames.
    virtual std::int32_t FrameAtUTCDate(FileTime& date, bool& replaceDate) const = 0;
    // As FrameAtUTCDate for a local date value (days since 30 December 1899
    // as a double, local time of the process's zone); returns TSL_OK.
    virtual std::int32_t FrameAtDate(double localDate, bool replaceDate,
                                     std::int32_t& index) const = 0;

    // Event texts: LoadTexts reads them (count, or < 0 when there are none or
    // the file is corrupt); TextCount is 0 before. GetText gives text
    // `index` (from 0) and its date as a FILETIME in local time; `unused`
    // is set to 0.
    virtual std::int32_t LoadTexts() = 0;
    virtual std::int32_t TextCount() const = 0;
    virtual std::int32_t GetText(std::int32_t index, std::string& text, FileTime& localDate,
                                 std::int32_t& unused) const = 0;

    // Audio. AudioFormat is the descriptor above (0 without audio). A code
    // word is one code of codecs 0-4 or one sample frame of raw PCM.
    virtual std::uint16_t AudioFormat() const = 0;
    // Positions the audio reader at `date` (UTC): the segment index (>= 0),
    // or -1 when no segment holds audio at that date.
    virtual std::int32_t AudioPositionAtUTC(FileTime date) = 0;
    // As AudioPositionAtUTC for a FILETIME in local time.
    virtual std::int32_t AudioPositionAt(FileTime localDate) = 0;
    // Reads up to `wanted` code words from the position on, within the
    // current segment: `codes` holds their bytes, `got` their count (0 at
    // the end of a segment or before the first one, -1 without audio or on
    // a read failure) and `end` is set when the segment ends with them.
    // Packed codes are served in whole groups (8 codes for 3- and 5-bit
    // codes, at least one group). A new recording is positioned at the
    // start of its first segment. Returns `got`.
    virtual std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted,
                                   std::int32_t& got, bool& end) = 0;
    // Start of the segment after the current one, -1 when there is none.
    virtual FileTime NextAudioSegment() const = 0;
    // 1: segment times (NextAudioSegment) are UTC.
    virtual std::int32_t AudioTimesUTC() const = 0;
};

// The recording object of this library.
class CRecDSC final : public IRecDSC {
public:
    CRecDSC();
    ~CRecDSC() override;
    CRecDSC(const CRecDSC&) = delete;
    CRecDSC& operator=(const CRecDSC&) = delete;

    void OpenMode(std::int32_t mode) override;
    std::int32_t OpenMode() const override;
    std::int32_t Open(const std::string& fileName, std::int32_t& error) override;
    void Close() override;
    std::int32_t FrameCount() const override;
    FrameLoss LostFrames() const override;
    std::uint8_t VideoCodec() const override;
    bool HasAudio() const override;
    bool HasTexts() const override;
    std::string RecName() const override;
    FileTime StartDate() const override;
    std::int32_t GetFrameInfo(std::int32_t index, std::int32_t& length, FileTime& date,
                              std::uint8_t& flag) const override;
    std::int32_t GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes,
                          std::int32_t& length, FileTime& date, std::uint8_t& flag,
                          std::uint8_t track = 255, std::uint8_t subTrack = 255,
                          std::uint8_t* reserved = nullptr,
                          std::int32_t* extra = nullptr) const override;
    std::int32_t GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes,
                             std::int32_t& length, FileTime& date, std::uint8_t& flag,
                             std::uint8_t track = 255, std::uint8_t subTrack = 255,
                             std::uint8_t* reserved = nullptr,
                             std::int32_t* extra = nullptr) const override;
    std::int32_t KeyFrameOf(std::int32_t index) const override;
    bool Watermark() const override;
    std::int32_t FrameAtUTCDate(FileTime& date, bool& replaceDate) const override;
    std::int32_t FrameAtDate(double localDate, bool replaceDate, std::int32_t& index) const override;
    std::int32_t LoadTexts() override;
    std::int32_t TextCount() const override;
    std::int32_t GetText(std::int32_t index, std::string& text, FileTime& localDate,
                         std::int32_t& unused) const override;
    std::uint16_t AudioFormat() const override;
    std::int32_t AudioPositionAtUTC(FileTime date) override;
    std::int32_t AudioPositionAt(FileTime localDate) override;
    std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted,
                           std::int32_t& got, bool& end) override;
    FileTime NextAudioSegment() const override;
    std::int32_t AudioTimesUTC() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvn::tessel
