// The recording object of Tessel (IRecDSC) behind the player's recording
// interface.
#pragma once

#include "interfaces.h"

#include <tessel.h>

namespace cvn::halvin {

class TesselRecording : public IRecording {
public:
    explicit TesselRecording(std::unique_ptr<cvn::tessel::IRecDSC> rec) : rec_(std::move(rec)) {}

    std::int32_t FrameCount() override { return rec_->FrameCount(); }
    bool HasAudio() override { return rec_->HasAudio(); }
    std::uint8_t VideoCodec() override { return rec_->VideoCodec(); }
    bool HasTexts() override { return rec_->HasTexts(); }
    std::int32_t KeyFrameOf(std::int32_t index) override { return rec_->KeyFrameOf(index); }
    FrameFacts GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) override;
    FrameFacts GetFrameInfo(std::int32_t index) override;
    std::int32_t FrameAtUTCDate(FileTime& date, bool replace) override;
    std::int32_t FrameAtDate(DateValue local, bool replace) override;
    void Close() override { rec_->Close(); }

    cvn::tessel::IRecDSC& object() { return *rec_; }

private:
    std::unique_ptr<cvn::tessel::IRecDSC> rec_;
};

// LoadRecording's opener: a new CRecDSC, OpenMode 0, Open.
std::unique_ptr<IRecording> open_tessel_recording(const std::string& path, std::int32_t* error);

}  // namespace cvn::halvin
