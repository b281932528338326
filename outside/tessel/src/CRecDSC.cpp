#include "tessel.h"

namespace cvn::tessel {

struct CRecDSC::Impl {
    std::int32_t mode = 0;
};

CRecDSC::CRecDSC() : impl_(std::make_unique<Impl>()) {}
CRecDSC::~CRecDSC() = default;

void CRecDSC::OpenMode(std::int32_t mode) { impl_->mode = mode; }
std::int32_t CRecDSC::OpenMode() const { return impl_->mode; }
std::int32_t CRecDSC::Open(const std::string&, std::int32_t& error) { return error = TSL_ERR_OPEN; }
void CRecDSC::Close() {}
std::int32_t CRecDSC::FrameCount() const { return 0; }
std::uint8_t CRecDSC::VideoCodec() const { return 0; }
bool CRecDSC::HasAudio() const { return false; }
bool CRecDSC::HasTexts() const { return false; }
std::string CRecDSC::RecName() const { return {}; }
FileTime CRecDSC::StartDate() const { return 0; }
std::int32_t CRecDSC::GetFrameInfo(std::int32_t, std::int32_t& length, FileTime& date, std::uint8_t& flag) const {
    length = 0; date = 0; flag = 0;
    return TSL_ERR_NOT_OPEN;
}
std::int32_t CRecDSC::GetFrame(std::int32_t, std::vector<std::uint8_t>& bytes, std::int32_t& length, FileTime& date,
                               std::uint8_t& flag, std::uint8_t, std::uint8_t, std::uint8_t*, std::int32_t*) const {
    bytes.clear(); length = 0; date = 0; flag = 0;
    return TSL_ERR_NOT_OPEN;
}
std::int32_t CRecDSC::GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes, std::int32_t& length,
                                  FileTime& date, std::uint8_t& flag, std::uint8_t t, std::uint8_t s,
                                  std::uint8_t* r, std::int32_t* e) const {
    return GetFrame(index, bytes, length, date, flag, t, s, r, e);
}
std::int32_t CRecDSC::KeyFrameOf(std::int32_t index) const { return index; }
bool CRecDSC::Watermark() const { return false; }
std::int32_t CRecDSC::FrameAtUTCDate(FileTime&, bool&) const { return 0; }
std::int32_t CRecDSC::FrameAtDate(double, bool, std::int32_t& index) const { index = 0; return TSL_OK; }
std::int32_t CRecDSC::LoadTexts() { return -1; }
std::int32_t CRecDSC::TextCount() const { return 0; }
std::int32_t CRecDSC::GetText(std::int32_t, std::string& text, FileTime& localDate, std::int32_t& unused) const {
    text.clear(); localDate = 0; unused = 0;
    return TSL_ERR_INDEX;
}
std::uint16_t CRecDSC::AudioFormat() const { return 0; }
std::int32_t CRecDSC::AudioPositionAtUTC(FileTime) { return -1; }
std::int32_t CRecDSC::AudioPositionAt(FileTime) { return -1; }
std::int32_t CRecDSC::ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t, std::int32_t& got, bool& end) {
    codes.clear(); got = -1; end = true;
    return got;
}
FileTime CRecDSC::NextAudioSegment() const { return -1; }
std::int32_t CRecDSC::AudioTimesUTC() const { return 1; }

}  // namespace cvn::tessel
