// The decoder component "Vexal.Vexal.1", created by ProgID through the
// component runtime and called late bound, as the player's forms run time
// calls it. Pictures go straight into the player's bitmap, and frames that
// are not shown are only fed, through the component's IVexalFrames where it
// answers it (in process); else every frame goes through Decode.
//
// Threads: the component lives on a thread of its own, its apartment: it is
// created, called and released there. Every call from the UI thread runs
// there and waits for its end, except DecodeAhead, which returns at once:
// the frame the UI thread will most likely ask for next decodes while the
// UI thread draws the one before. The next call waits for it; a DecodeInto
// or DecodeOnly of the same bytes takes its result, any other call drops it
// (the decoder has been fed it all the same, as when a frame is skipped).
#pragma once

#include "interfaces.h"

#include <platform/com.h>
#include <platform/dispatch.h>
#include <platform/thread.h>
#include <vexal.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace cvn::halvin {

class VexalDecoder : public IDecoder {
public:
    // Null when the component is not registered or does not start.
    static std::unique_ptr<VexalDecoder> create();
    ~VexalDecoder() override;

    std::int16_t Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                            std::int16_t padding, std::int16_t flags) override;
    std::vector<std::uint8_t> Decode(std::span<const std::uint8_t> frame) override;
    bool DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) override;
    void DecodeOnly(std::span<const std::uint8_t> frame) override;
    bool decodes_ahead() const override { return true; }
    void DecodeAhead(std::span<const std::uint8_t> frame) override;

private:
    VexalDecoder();
    // On the component's thread: `job` runs there, after the job before.
    void post(std::function<void()> job);
    // Until the job posted last has run.
    void wait();
    void run(std::function<void()> job) {
        post(std::move(job));
        wait();
    }
    // Waits for the look-ahead and ends it: true, with whether its picture
    // came in *ok, when it was of `frame`.
    bool take_ahead(std::span<const std::uint8_t> frame, bool* ok);
    void loop();
    // The calls themselves, on the component's thread.
    std::vector<std::uint8_t> decode_now(std::span<const std::uint8_t> frame);
    bool decode_into_now(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap);
    void decode_only_now(std::span<const std::uint8_t> frame);

    cvn::com::ComPtr<IDispatch> disp_;
    cvn::com::ComPtr<IVexalFrames> frames_;
    DISPID initialize_ = DISPID_UNKNOWN, decode_ = DISPID_UNKNOWN;

    cvn::platform::Thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool busy_ = false, stop_ = false;

    // The look-ahead: its frame's bytes, its picture and whether it came.
    bool ahead_ = false, ahead_ok_ = false;
    std::vector<std::uint8_t> ahead_bytes_;
    CCVNM4Dib ahead_picture_;
};

}  // namespace cvn::halvin
