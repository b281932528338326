/*
 * Adapts the calls of the Tessel recording object that need more than forwarding: it supplies the
 * extra arguments, gathers output parameters into return values and converts dates. Frame reads
 * pass through one check, so callers can rely on the length and the bytes agreeing.
 */
#include "tesselrecording.h"

namespace cvn::halvin {

namespace {

// The facts of a frame read; length 0 and no bytes unless they agree.
FrameFacts checked(FrameFacts f, std::vector<std::uint8_t>& bytes) {
    // Date and flag are kept even when the length is reset, so a caller tells a failed read by
    // length 0.
    if (f.length <= 0 || static_cast<std::size_t>(f.length) != bytes.size()) {
        bytes.clear();
        f.length = 0;
    }
    return f;
}

}  // namespace

FrameFacts TesselRecording::GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) {
    FrameFacts f;
    std::uint8_t reserved = 0;
    std::int32_t extra = 0;
    rec_->GetFrame(index, bytes, f.length, f.date, f.flag, 255, 255, &reserved, &extra);
    return checked(f, bytes);
}

FrameFacts TesselRecording::GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) {
    FrameFacts f;
    std::uint8_t reserved = 0;
    std::int32_t extra = 0;
    rec_->GetRawFrame(index, bytes, f.length, f.date, f.flag, 255, 255, &reserved, &extra);
    return checked(f, bytes);
}

bool TesselRecording::GetText(std::int32_t index, std::string& text, FileTime& local_date) {
    std::int32_t unused = 0;
    return rec_->GetText(index, text, local_date, unused) == cvn::tessel::TSL_OK;
}

std::int32_t TesselRecording::ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted, bool& end) {
    std::int32_t got = 0;
    // Both outputs start from defined values, so they hold 0 and false if the object sets neither.
    end = false;
    rec_->ReadAudio(codes, wanted, got, end);
    return got;
}

FrameFacts TesselRecording::GetFrameInfo(std::int32_t index) {
    FrameFacts f;
    rec_->GetFrameInfo(index, f.length, f.date, f.flag);
    return f;
}

std::int32_t TesselRecording::FrameAtUTCDate(FileTime& date, bool replace) {
    bool replace_date = replace;
    return rec_->FrameAtUTCDate(date, replace_date);
}

std::int32_t TesselRecording::FrameAtDate(DateValue local, bool replace) {
    // The object takes the forms run time's date type, days as a double.
    std::int32_t index = 0;
    // Seconds become days with a fraction: 129600 s is passed as 1.5.
    rec_->FrameAtDate(static_cast<double>(local.seconds) / 86400.0, replace, index);
    return index;
}

// `error` is written on success too, so it must not be null. When opening fails the new object is
// destroyed and null is returned.
std::unique_ptr<IRecording> open_tessel_recording(const std::string& path, std::int32_t* error) {
    auto rec = std::make_unique<cvn::tessel::CRecDSC>();
    rec->OpenMode(0);
    std::int32_t e = 0;
    rec->Open(path, e);
    *error = e;
    if (e != 0) return nullptr;
    return std::make_unique<TesselRecording>(std::move(rec));
}

}  // namespace cvn::halvin
