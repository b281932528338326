// The recording object of Tessel (IRecDSC) behind the player's recording
// interface.
#pragma once

#include "interfaces.h"

#include <tessel.h>

namespace cvn::halvin {

// Wraps one Tessel object and owns it for its whole life. Most calls go straight through; the ones
// defined in the source file reshape arguments or results. The methods use the object without
// testing it, so the pointer given to the constructor must not be null.
class TesselRecording : public IRecording {
public:
    explicit TesselRecording(std::unique_ptr<cvn::tessel::IRecDSC> rec) : rec_(std::move(rec)) {}

    std::int32_t FrameCount() override { return rec_->FrameCount(); }
    FrameLoss LostFrames() override {
        // Copied field by field into the player's own type, which keeps the library's type out of
        // the interface.
        const auto l = rec_->LostFrames();
        return FrameLoss{l.listed, l.lost, l.at_byte};
    }
    bool HasAudio() override { return rec_->HasAudio(); }
    std::uint8_t VideoCodec() override { return rec_->VideoCodec(); }
    bool HasTexts() override { return rec_->HasTexts(); }
    std::int32_t KeyFrameOf(std::int32_t index) override { return rec_->KeyFrameOf(index); }
    FrameFacts GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) override;
    // Unlike GetFrame and GetRawFrame, this reads no bytes, so its length is passed on without
    // being compared with any.
    FrameFacts GetFrameInfo(std::int32_t index) override;
    std::int32_t FrameAtUTCDate(FileTime& date, bool replace) override;
    std::int32_t FrameAtDate(DateValue local, bool replace) override;
    // Closes the recording but keeps the object, which lives until this wrapper is destroyed.
    void Close() override { rec_->Close(); }
    FileTime StartDate() override { return rec_->StartDate(); }
    std::string RecName() override { return rec_->RecName(); }
    FrameFacts GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) override;
    std::int32_t LoadTexts() override { return rec_->LoadTexts(); }
    std::int32_t TextCount() override { return rec_->TextCount(); }
    bool GetText(std::int32_t index, std::string& text, FileTime& local_date) override;
    std::uint16_t AudioFormat() override { return rec_->AudioFormat(); }
    std::int32_t AudioPositionAtUTC(FileTime date) override { return rec_->AudioPositionAtUTC(date); }
    std::int32_t AudioPositionAt(FileTime local_date) override { return rec_->AudioPositionAt(local_date); }
    std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted, bool& end) override;
    FileTime NextAudioSegment() override { return rec_->NextAudioSegment(); }
    std::int32_t AudioTimesUTC() override { return rec_->AudioTimesUTC(); }

    // Gives direct access without passing on ownership: the reference is valid only as long as
    // this wrapper.
    cvn::tessel::IRecDSC& object() { return *rec_; }

private:
    std::unique_ptr<cvn::tessel::IRecDSC> rec_;
};

// LoadRecording's opener: a new CRecDSC, OpenMode 0, Open.
std::unique_ptr<IRecording> open_tessel_recording(const std::string& path, std::int32_t* error);

}  // namespace cvn::halvin
