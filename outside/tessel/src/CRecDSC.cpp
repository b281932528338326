/*
 * Reads a recording from its description file and the frame, audio and event text files that share
 * its stem, and answers queries about them by index or date. Opening parses the description, scans
 * the record files into in-memory indexes and checks them, and later calls look up an entry there
 * and fetch its bytes from disk. The public methods are thin wrappers over one state object, which
 * holds the indexes, the loaded texts and a moving audio position. A successful open must come
 * before queries by index or date, LoadTexts before the texts are read, and an audio positioning
 * call before ReadAudio unless reading starts at the first segment.
 */
#include <algorithm>
#include <string>

#include <brevik.h>

#include "format.h"
#include "localtime.h"
#include "record_file.h"
#include "tessel_writer.h"

namespace cvn::tessel {

// Holds the state of one recording at a time. While open is false the indexes may be half built,
// so the outer methods test open, or go through count(), HasAudio() or HasTexts(), before touching
// them.
struct CRecDSC::Impl {
    std::int32_t mode = 0;
    bool open = false;
    std::string path;
    RecordingInfo info;

    RecordFile frames;
    std::vector<RecordEntry> frame_index;  // [0] is the configuration
    // Filled while opening by comparing the description's frame count with the records found; it
    // stays at its defaults when nothing is missing except for listed and at_byte.
    FrameLoss loss;
    std::vector<std::int32_t> key_of;      // key frame of each index

    RecordFile audio;
    std::vector<RecordEntry> segments;
    format::AudioLayout layout;
    std::int32_t segment = -1;  // -1: before the first segment
    // Byte offset inside the current segment. It stays a multiple of layout.group_bytes, so a read
    // never starts in the middle of a group of code words.
    std::uint64_t audio_pos = 0;

    RecordFile texts_file;
    std::vector<RecordEntry> text_index;
    struct Text {
        FileTime date;
        std::string text;
    };
    // Filled by LoadTexts, not by opening; until then TextCount() is 0 even when text_index has
    // entries.
    std::vector<Text> texts;

    // Frame 0 exists only when the frame file holds its configuration record.
    bool has_frame(std::int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < frame_index.size();
    }

    // Number of real frames, which are numbered from 1. The configuration record at index 0 is
    // left out, so 41 records give 40, and the empty test keeps the unsigned size from wrapping
    // below zero.
    std::int32_t count() const {
        return open && !frame_index.empty() ? static_cast<std::int32_t>(frame_index.size()) - 1 : 0;
    }

    // Drops everything tied to the current recording but keeps mode and path: the mode must
    // survive for the next open, and the path is rewritten there.
    void close() {
        frames.close();
        audio.close();
        texts_file.close();
        frame_index.clear();
        key_of.clear();
        segments.clear();
        text_index.clear();
        texts.clear();
        info = RecordingInfo{};
        loss = FrameLoss{};
        segment = -1;
        audio_pos = 0;
        open = false;
    }

    // Common exit for a refused recording. It logs before closing, since why may point into data
    // the caller built, and leaves no partly opened state behind; callers just return its result.
    std::int32_t fail(std::int32_t code, const char* why) {
        log::ilog_error("tessel: %s refused: %s", path.c_str(), why);
        close();
        return code;
    }

    // Opens in dependency order: the description first, because it says which other files must
    // exist and how long the check value is, then frames, audio and texts. Whatever was open
    // before is closed at the start, so a failed open does not bring the earlier recording back.
    std::int32_t open_recording(const std::string& fileName) {
        close();
        path = fileName;
        if (mode != 0) return fail(TSL_ERR_MODE, "only open mode 0 (read) is served");

        RecordFile dsc;
        if (!dsc.open(fileName)) return fail(TSL_ERR_OPEN, "the description cannot be opened");
        std::string text, why;
        if (!dsc.read_all(format::kMaxDescriptionBytes, text))
            return fail(TSL_ERR_DESCRIPTION, "the description cannot be read");
        if (!parse_description(text, info, why)) return fail(TSL_ERR_DESCRIPTION, why.c_str());

        const std::string stem = format::stem_of(fileName);
        if (!frames.open(stem + format::kFrames.suffix)) return fail(TSL_ERR_OPEN, "no frame file");
        if (!frames.scan(format::kFrames, frame_index, 1)) return fail(TSL_ERR_FRAMES, "corrupt frame file");
        // index_frames has already called fail() when it returns an error, so the code is passed
        // on without closing or logging again.
        if (std::int32_t err = index_frames(); err != TSL_OK) return err;
        // A wrong record length reads as the file's torn end: what lies
        // behind it is lost, which the description's count tells.
        loss.listed = info.frames;
        // The configuration record is not a frame. With 100 frames in the description and 41
        // records in the index, have is 40 and loss.lost becomes 60; the recording still opens
        // with the 40 that remain.
        const auto have = static_cast<std::int64_t>(frame_index.empty() ? 0 : frame_index.size() - 1);
        if (info.frames > have) loss.lost = static_cast<std::int32_t>(info.frames - have);
        loss.at_byte = frames.listed_end();

        if (info.has_audio) {
            if (!format::audio_layout(info.audio_format, layout))
                return fail(TSL_ERR_DESCRIPTION, "unknown audio format");
            if (!audio.open(stem + format::kAudio.suffix)) return fail(TSL_ERR_AUDIO, "no audio file");
            if (!audio.scan(format::kAudio, segments)) return fail(TSL_ERR_AUDIO, "corrupt audio file");
            // Later code divides segment lengths by group_bytes to get code counts and end times.
            // Refusing a remainder here keeps those divisions exact.
            for (const auto& s : segments)
                if (s.length % layout.group_bytes != 0)
                    return fail(TSL_ERR_AUDIO, "an audio segment ends inside a group of code words");
            // Starting at segment 0 with audio_pos 0 lets ReadAudio deliver from the beginning
            // without a positioning call first.
            segment = segments.empty() ? -1 : 0;
        }
        if (info.texts) {
            if (!texts_file.open(stem + format::kTexts.suffix)) return fail(TSL_ERR_TEXTS, "no event text file");
            if (!texts_file.scan(format::kTexts, text_index)) return fail(TSL_ERR_TEXTS, "corrupt event text file");
        }
        // Set only after every file has passed its checks, because count() and the Has... queries
        // take it as proof that the indexes are complete.
        open = true;
        const std::size_t count = frame_index.empty() ? 0 : frame_index.size() - 1;
        if (loss.lost > 0) {
            log::ilog_error("tessel: opened %s: %s, %zu of the %d frames its description lists (%d lost after frame "
                            "%zu, where the frame file breaks off at byte %llu), %zu audio segments, %zu event texts",
                            path.c_str(), format::codec_name(info.codec), count, int(loss.listed), int(loss.lost),
                            count, static_cast<unsigned long long>(loss.at_byte), segments.size(), text_index.size());
        } else {
            log::ilog_info("tessel: opened %s: %s, %zu frames, %zu audio segments, %zu event texts", path.c_str(),
                           format::codec_name(info.codec), count, segments.size(), text_index.size());
        }
        return TSL_OK;
    }

    // Checks the frame records and fills key_of in one forward pass. It relies on info being
    // parsed already, for the codec and check_bytes.
    std::int32_t index_frames() {
        if (frame_index.empty()) return TSL_OK;  // a recording that never got its configuration: no frames
        if (!(frame_index[0].flags & TSL_FRAME_CONFIG))
            return fail(TSL_ERR_FRAMES, "the first frame record is not the codec configuration");
        // Frame numbers travel as int32, so this bound is what makes the casts in count() and in
        // the loop below exact.
        if (frame_index.size() - 1 > static_cast<std::size_t>(INT32_MAX - 1))
            return fail(TSL_ERR_FRAMES, "too many frames");
        // JPEG pictures decode on their own, so for these codecs each frame counts as its own key
        // frame whatever its flag says.
        const bool all_key = info.codec == TSL_VC_JPEG || info.codec == TSL_VC_MXPEG;
        key_of.assign(frame_index.size(), 0);
        // Frames ahead of the first key frame are mapped to frame 1. With a key flag only on frame
        // 3 of 4, key_of[1..4] becomes 1, 1, 3, 3.
        std::int32_t key = 1;
        for (std::size_t i = 1; i < frame_index.size(); ++i) {
            const auto& e = frame_index[i];
            if (e.flags & TSL_FRAME_CONFIG) return fail(TSL_ERR_FRAMES, "a configuration record after frame 0");
            // The readers subtract check_bytes from the unsigned length; without this test a short
            // record would wrap to a huge size.
            if (e.length < info.check_bytes) return fail(TSL_ERR_FRAMES, "a frame shorter than its check value");
            if (all_key || (e.flags & TSL_FRAME_KEY)) key = static_cast<std::int32_t>(i);
            key_of[i] = key;
        }
        return TSL_OK;
    }

    // Shared body of GetFrame and GetRawFrame. The outputs are cleared first, so a caller that
    // ignores the error code sees an empty frame and not data from an earlier call.
    std::int32_t get_frame(std::int32_t index, bool raw, std::vector<std::uint8_t>& bytes, std::int32_t& length,
                           FileTime& date, std::uint8_t& flag, std::uint8_t* reserved, std::int32_t* extra) const {
        bytes.clear();
        length = 0;
        date = 0;
        flag = 0;
        if (reserved) *reserved = 0;
        if (extra) *extra = 0;
        if (!open) return TSL_ERR_NOT_OPEN;
        if (!has_frame(index)) return TSL_ERR_INDEX;
        const RecordEntry& e = frame_index[static_cast<std::size_t>(index)];
        // The check value sits at the end of the record, so reading fewer bytes removes it. A
        // stored record of 1004 bytes with check_bytes 4 gives 1000 here, or 1004 when raw. The
        // configuration carries no check value and is kept whole.
        const std::uint32_t keep = (raw || index == 0) ? e.length : e.length - info.check_bytes;
        bytes.resize(keep);
        if (!frames.read(e, 0, keep, bytes.data())) {
            bytes.clear();
            return TSL_ERR_FRAMES;
        }
        length = static_cast<std::int32_t>(keep);
        date = e.date;
        flag = e.flags;
        // Reports the stored size including the check value, so it can exceed length when the
        // frame is not raw.
        if (extra) *extra = static_cast<std::int32_t>(e.length);
        return TSL_OK;
    }

    // Time just after the last code of a segment. Multiplying before dividing by the rate keeps
    // fractions of a second: 4000 codes at rate 8000 add half of kTicksPerSecond, where dividing
    // first would give 0.
    FileTime segment_end(const RecordEntry& s) const {
        const FileTime codes = static_cast<FileTime>(s.length / layout.group_bytes) * layout.group_codes;
        return s.date + codes * kTicksPerSecond / layout.rate;
    }
};

CRecDSC::CRecDSC() : impl_(std::make_unique<Impl>()) {}
CRecDSC::~CRecDSC() = default;

// Takes effect at the next Open, which refuses any mode but 0; a recording already open is not
// touched.
void CRecDSC::OpenMode(std::int32_t mode) { impl_->mode = mode; }
std::int32_t CRecDSC::OpenMode() const { return impl_->mode; }

std::int32_t CRecDSC::Open(const std::string& fileName, std::int32_t& error) {
    return error = impl_->open_recording(fileName);
}

void CRecDSC::Close() { impl_->close(); }

std::int32_t CRecDSC::FrameCount() const { return impl_->count(); }
IRecDSC::FrameLoss CRecDSC::LostFrames() const { return impl_->open ? impl_->loss : FrameLoss{}; }
// Needs no open test, since closing resets info and the answer falls back to the default. RecName
// and Watermark work the same way.
std::uint8_t CRecDSC::VideoCodec() const { return impl_->info.codec; }
bool CRecDSC::HasAudio() const { return impl_->open && impl_->info.has_audio && !impl_->segments.empty(); }
bool CRecDSC::HasTexts() const { return impl_->open && impl_->info.texts && !impl_->text_index.empty(); }
std::string CRecDSC::RecName() const { return impl_->info.name; }
bool CRecDSC::Watermark() const { return impl_->info.watermark; }

// Uses frame 1 because the configuration at index 0 has no place in the date order.
FileTime CRecDSC::StartDate() const { return impl_->count() > 0 ? impl_->frame_index[1].date : 0; }

// Gives the same length, date and flag as GetFrame, from the index alone and without reading the
// file.
std::int32_t CRecDSC::GetFrameInfo(std::int32_t index, std::int32_t& length, FileTime& date,
                                   std::uint8_t& flag) const {
    length = 0;
    date = 0;
    flag = 0;
    if (!impl_->open) return TSL_ERR_NOT_OPEN;
    if (!impl_->has_frame(index)) return TSL_ERR_INDEX;
    const RecordEntry& e = impl_->frame_index[static_cast<std::size_t>(index)];
    length = static_cast<std::int32_t>(index == 0 ? e.length : e.length - impl_->info.check_bytes);
    date = e.date;
    flag = e.flags;
    return TSL_OK;
}

std::int32_t CRecDSC::GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes, std::int32_t& length,
                               FileTime& date, std::uint8_t& flag, std::uint8_t, std::uint8_t,
                               std::uint8_t* reserved, std::int32_t* extra) const {
    return impl_->get_frame(index, false, bytes, length, date, flag, reserved, extra);
}

std::int32_t CRecDSC::GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes, std::int32_t& length,
                                  FileTime& date, std::uint8_t& flag, std::uint8_t, std::uint8_t,
                                  std::uint8_t* reserved, std::int32_t* extra) const {
    return impl_->get_frame(index, true, bytes, length, date, flag, reserved, extra);
}

// Gives the frame where decoding must start to show the given one. Numbers past the end are
// clamped to the last frame, while those below 1 come back unchanged.
std::int32_t CRecDSC::KeyFrameOf(std::int32_t index) const {
    const std::int32_t n = impl_->count();
    if (index < 1 || n == 0) return index < 1 ? index : 0;
    return impl_->key_of[static_cast<std::size_t>(std::min(index, n))];
}

// Finds the last frame dated at or before the given date by binary search, which needs dates that
// never go back.
std::int32_t CRecDSC::FrameAtUTCDate(FileTime& date, bool& replaceDate) const {
    const std::int32_t n = impl_->count();
    if (n == 0) return 0;
    const auto first = impl_->frame_index.begin() + 1;
    const auto it = std::upper_bound(first, impl_->frame_index.end(), date,
                                     [](FileTime d, const RecordEntry& e) { return d < e.date; });
    // For frames 1 to 4 dated 10, 20, 20, 30, date 20 stops the search at frame 4 and gives 3, the
    // later of the equal pair. A date before 10 gives frame 1, and one past 30 gives frame 4.
    const std::int32_t index = it == first ? 1 : static_cast<std::int32_t>(it - impl_->frame_index.begin()) - 1;
    if (replaceDate) date = impl_->frame_index[static_cast<std::size_t>(index)].date;
    return index;
}

std::int32_t CRecDSC::FrameAtDate(double localDate, bool replaceDate, std::int32_t& index) const {
    FileTime date = local_to_utc(filetime_from_date_value(localDate));
    index = FrameAtUTCDate(date, replaceDate);
    return TSL_OK;
}

// Loads all texts or none: a failed read clears those already loaded and returns -1, the same
// answer as for a recording without texts.
std::int32_t CRecDSC::LoadTexts() {
    Impl& m = *impl_;
    m.texts.clear();
    if (!HasTexts()) return -1;
    std::vector<std::uint8_t> bytes;
    for (const auto& e : m.text_index) {
        bytes.resize(e.length);
        if (!m.texts_file.read(e, 0, e.length, bytes.data())) {
            m.texts.clear();
            return -1;
        }
        m.texts.push_back({e.date, std::string(bytes.begin(), bytes.end())});
    }
    return static_cast<std::int32_t>(m.texts.size());
}

std::int32_t CRecDSC::TextCount() const { return static_cast<std::int32_t>(impl_->texts.size()); }

std::int32_t CRecDSC::GetText(std::int32_t index, std::string& text, FileTime& localDate,
                              std::int32_t& unused) const {
    text.clear();
    localDate = 0;
    unused = 0;
    if (index < 0 || index >= TextCount()) return TSL_ERR_INDEX;
    const auto& t = impl_->texts[static_cast<std::size_t>(index)];
    text = t.text;
    // Dates are kept in UTC and converted only on the way out.
    localDate = utc_to_local(t.date);
    return TSL_OK;
}

std::uint16_t CRecDSC::AudioFormat() const { return HasAudio() ? impl_->info.audio_format : 0; }

// Moves the audio position to a date and returns the segment holding it, or -1 when no audio
// covers that moment. Even then the position changes, so that NextAudioSegment can name the
// segment that follows.
std::int32_t CRecDSC::AudioPositionAtUTC(FileTime date) {
    Impl& m = *impl_;
    if (!HasAudio()) return -1;
    const auto it = std::upper_bound(m.segments.begin(), m.segments.end(), date,
                                     [](FileTime d, const RecordEntry& e) { return d < e.date; });
    if (it == m.segments.begin()) {
        m.segment = -1;  // before the first segment: nothing to read, NextAudioSegment gives it
        m.audio_pos = 0;
        return -1;
    }
    const auto s = static_cast<std::int32_t>(it - m.segments.begin()) - 1;
    const RecordEntry& seg = m.segments[static_cast<std::size_t>(s)];
    m.segment = s;
    if (date >= m.segment_end(seg)) {
        m.audio_pos = seg.length;  // in the gap after it
        return -1;
    }
    const FileTime codes = (date - seg.date) * static_cast<FileTime>(m.layout.rate) / kTicksPerSecond;
    // Rounds down to a whole group, as a group cannot be entered midway. With groups of 2 codes in
    // 1 byte, an offset of 5 codes gives 5 / 2 = 2 groups and byte 2.
    m.audio_pos = static_cast<std::uint64_t>(codes / m.layout.group_codes) * m.layout.group_bytes;
    return s;
}

std::int32_t CRecDSC::AudioPositionAt(FileTime localDate) { return AudioPositionAtUTC(local_to_utc(localDate)); }

// Reads on from the current position and stops at the end of the segment, never crossing into the
// next. The caller then takes the date from NextAudioSegment and positions there.
std::int32_t CRecDSC::ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted, std::int32_t& got,
                                bool& end) {
    Impl& m = *impl_;
    codes.clear();
    got = 0;
    end = true;
    if (!HasAudio()) return got = -1;
    if (m.segment < 0 || wanted <= 0) {
        end = m.segment < 0;
        return got;
    }
    const RecordEntry& seg = m.segments[static_cast<std::size_t>(m.segment)];
    // Rounds the request down to whole groups but takes at least one, so got can exceed wanted
    // when a group holds more codes than were asked for.
    const std::uint64_t groups = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted) / m.layout.group_codes);
    const std::uint64_t bytes = std::min<std::uint64_t>(groups * m.layout.group_bytes, seg.length - m.audio_pos);
    codes.resize(static_cast<std::size_t>(bytes));
    if (!m.audio.read(seg, m.audio_pos, codes.size(), codes.data())) {
        codes.clear();
        return got = -1;
    }
    m.audio_pos += bytes;
    got = static_cast<std::int32_t>(bytes / m.layout.group_bytes * m.layout.group_codes);
    end = m.audio_pos >= seg.length;
    return got;
}

FileTime CRecDSC::NextAudioSegment() const {
    const Impl& m = *impl_;
    if (!HasAudio()) return -1;
    // With segment at -1 this yields 0, so before the first segment the answer is that segment's
    // own date.
    const auto next = static_cast<std::size_t>(m.segment + 1);
    return next < m.segments.size() ? m.segments[next].date : -1;
}

std::int32_t CRecDSC::AudioTimesUTC() const { return 1; }

}  // namespace cvn::tessel
