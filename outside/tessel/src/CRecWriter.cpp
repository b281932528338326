/*
 * Writes a recording as a frame file plus optional audio and event text files, and a description
 * that is written last. Create opens the files, WriteConfig must come before the first WriteFrame,
 * audio and texts may be added in between, and Finish closes the files and writes the description.
 * The write methods all pass through put, which checks size and date order separately for each
 * file before storing a record. When watermarking is on, a check value computed over the frame
 * bytes is appended to each frame.
 */
#include <array>
#include <cerrno>
#include <cstring>

#include <brevik.h>
#include <cvnkit/byteio.h>

#include "format.h"
#include "tessel_writer.h"

namespace cvn::tessel {

namespace {

// Works out for each byte value the effect of eight single-bit CRC steps, so that the checksum
// loop can take a byte at a time. Entry 128 is shifted seven times down to 1, and the eighth step
// then gives 0xEDB88320.
std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace

// Standard CRC-32, returned with the highest byte first, unlike the little-endian record heads.
// The nine ASCII digits 123456789 give CB F4 39 26.
std::vector<std::uint8_t> crc32_check(const std::uint8_t* frame, std::size_t length) {
    static const auto table = make_crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = table[(c ^ frame[i]) & 0xFF] ^ (c >> 8);
    c ^= 0xFFFFFFFFu;
    return {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
            static_cast<std::uint8_t>(c)};
}

// Closes the files without writing a description; only Finish does that.
CRecWriter::~CRecWriter() { close_all(); }

void CRecWriter::close_all() {
    for (Out* o : {&frames_out_, &audio_out_, &texts_out_}) {
        if (o->file) std::fclose(o->file);
        *o = Out{};
    }
}

// Creates or truncates one output file and writes its header. If the header write fails the file
// stays open in out, and Create closes it along with the others.
std::int32_t CRecWriter::open_out(Out& out, const char* magic, const char* suffix) {
    const std::string path = stem_ + suffix;
    out = Out{};
    out.file = std::fopen(path.c_str(), "wb");
    if (!out.file) {
        log::ilog_error("tessel: cannot create %s: %s", path.c_str(), std::strerror(errno));
        return TSL_ERR_OPEN;
    }
    std::uint8_t head[format::kFileHeaderBytes] = {};
    std::memcpy(head, magic, 4);
    head[4] = format::kVersion;
    return std::fwrite(head, 1, sizeof head, out.file) == sizeof head ? TSL_OK : TSL_ERR_OPEN;
}

// Starts a new recording and drops any unfinished one. On failure no output file is left open, so
// later writes return TSL_ERR_NOT_OPEN or TSL_ERR_FRAMES.
std::int32_t CRecWriter::Create(const std::string& dscPath, const RecordingInfo& info, CheckFunction check) {
    close_all();
    dsc_ = dscPath;
    stem_ = format::stem_of(dscPath);
    info_ = info;
    frames_ = 0;
    config_written_ = false;
    check_ = std::move(check);
    if (info_.watermark && !check_) check_ = crc32_check;
    // The description must state the true size of the check value, since the reader cuts off that
    // many bytes. A size given by the caller is kept; 0 becomes 4, the length of a CRC-32, and
    // without a watermark it is forced to 0.
    if (info_.watermark && info_.check_bytes == 0) info_.check_bytes = 4;
    if (!info_.watermark) info_.check_bytes = 0;
    if (info_.has_audio) {
        format::AudioLayout layout;
        // Tested before the old description is removed, so an unknown audio format leaves an
        // existing recording as it was.
        if (!format::audio_layout(info_.audio_format, layout)) {
            log::ilog_error("tessel: %s: unknown audio format %u", dscPath.c_str(), info_.audio_format);
            return TSL_ERR_AUDIO;
        }
    }
    std::remove(dsc_.c_str());  // a recording being rewritten does not open until Finish
    std::int32_t err = open_out(frames_out_, format::kFrames.magic, format::kFrames.suffix);
    if (err == TSL_OK && info_.has_audio) err = open_out(audio_out_, format::kAudio.magic, format::kAudio.suffix);
    if (err == TSL_OK && info_.texts) err = open_out(texts_out_, format::kTexts.magic, format::kTexts.suffix);
    if (err != TSL_OK) close_all();
    return err;
}

// Appends one record whose body is a followed by b, which lets a check value be added without
// copying the frame. The tests come before the first write, so a refused record leaves the file
// and its date order unchanged. Refusals return TSL_ERR_INDEX, which the callers turn into their
// own code.
std::int32_t CRecWriter::put(Out& out, std::uint32_t cap, FileTime date, std::uint8_t flags, const std::uint8_t* a,
                             std::size_t an, const std::uint8_t* b, std::size_t bn) {
    if (!out.file) return TSL_ERR_NOT_OPEN;
    if (an + bn > cap) {
        log::ilog_error("tessel: %s: a record of %zu bytes is above the cap of %u", dsc_.c_str(), an + bn, cap);
        return TSL_ERR_INDEX;
    }
    if (date < 0 || date > format::kMaxDate) {
        log::ilog_error("tessel: %s: record %zu dated outside the years 1601 to 9999", dsc_.c_str(), out.records);
        return TSL_ERR_INDEX;
    }
    // Equal dates are accepted; only a step back is refused, because the reader finds records by
    // binary search on the date.
    if (date < out.last) {
        log::ilog_error("tessel: %s: record %zu dated before the one ahead of it", dsc_.c_str(), out.records);
        return TSL_ERR_INDEX;
    }
    std::uint8_t head[format::kRecordHeadBytes];
    // The length covers both parts: a frame of 1000 bytes with a check of 4 is stored as 1004,
    // bytes EC 03 00 00. The date follows as two halves, low half first, then the flags.
    put_le32(head, static_cast<std::uint32_t>(an + bn));
    put_le32(head + 4, static_cast<std::uint32_t>(static_cast<std::uint64_t>(date)));
    put_le32(head + 8, static_cast<std::uint32_t>(static_cast<std::uint64_t>(date) >> 32));
    head[12] = flags;
    // An empty part is skipped, as its pointer may be null, for instance the check of a frame
    // without a watermark.
    if (std::fwrite(head, 1, sizeof head, out.file) != sizeof head || (an && std::fwrite(a, 1, an, out.file) != an) ||
        (bn && std::fwrite(b, 1, bn, out.file) != bn)) {
        log::ilog_error("tessel: %s: write failed: %s", dsc_.c_str(), std::strerror(errno));
        return TSL_ERR_OPEN;
    }
    out.last = date;
    ++out.records;
    return TSL_OK;
}

// Accepted once per recording, and required before frames because the reader expects the
// configuration as record 0.
std::int32_t CRecWriter::WriteConfig(const std::uint8_t* data, std::size_t length) {
    if (config_written_) return TSL_ERR_FRAMES;
    const std::int32_t err = put(frames_out_, format::kMaxFrameBytes, 0, TSL_FRAME_CONFIG, data, length);
    if (err == TSL_OK) {
        config_written_ = true;
        frames_out_.last = INT64_MIN;  // frame 0 is not part of the date order
    }
    return err == TSL_ERR_INDEX ? TSL_ERR_FRAMES : err;
}

std::int32_t CRecWriter::WriteFrame(const std::uint8_t* data, std::size_t length, FileTime date, bool key) {
    if (!config_written_) return TSL_ERR_FRAMES;
    std::vector<std::uint8_t> check;
    if (info_.watermark) {
        check = check_(data, length);
        // No check value (the check function failed): a frame stored with a
        // made-up one would fail every later check as if it had been changed.
        if (check.empty()) return TSL_ERR_FRAMES;
        // Brings the value to the fixed size the reader will cut off. A result of 4 bytes with
        // check_bytes 8 is padded with four zeros, and a longer one is shortened.
        check.resize(info_.check_bytes);
    }
    const std::int32_t err = put(frames_out_, format::kMaxFrameBytes, date, key ? TSL_FRAME_KEY : 0, data, length,
                                 check.data(), check.size());
    if (err == TSL_OK) ++frames_;
    return err == TSL_ERR_INDEX ? TSL_ERR_FRAMES : err;
}

// The length must be a whole number of the format's code groups, since the reader refuses a
// segment that ends inside one. Returns TSL_ERR_NOT_OPEN if Create was not asked for audio.
std::int32_t CRecWriter::WriteAudioSegment(FileTime start, const std::uint8_t* codes, std::size_t length) {
    const std::int32_t err = put(audio_out_, format::kMaxAudioSegmentBytes, start, 0, codes, length);
    return err == TSL_ERR_INDEX ? TSL_ERR_AUDIO : err;
}

std::int32_t CRecWriter::WriteText(FileTime date, std::string_view text) {
    const std::int32_t err = put(texts_out_, format::kMaxTextBytes, date, 0,
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return err == TSL_ERR_INDEX ? TSL_ERR_TEXTS : err;
}

// Completes the recording; a second call returns TSL_ERR_NOT_OPEN because the files are closed by
// then.
std::int32_t CRecWriter::Finish() {
    if (!frames_out_.file) return TSL_ERR_NOT_OPEN;
    bool ok = true;
    for (Out* o : {&frames_out_, &audio_out_, &texts_out_})
        if (o->file) ok = std::fflush(o->file) == 0 && ok;
    close_all();
    // Counts stored frames without the configuration; the reader compares this number with the
    // records it finds to detect losses.
    info_.frames = frames_;
    const std::string text = format_description(info_);
    // Opened only if all flushes succeeded, so data known to be incomplete gets no description.
    std::FILE* f = ok ? std::fopen(dsc_.c_str(), "wb") : nullptr;
    ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        log::ilog_error("tessel: cannot write %s: %s", dsc_.c_str(), std::strerror(errno));
        return TSL_ERR_OPEN;
    }
    return TSL_OK;
}

}  // namespace cvn::tessel
