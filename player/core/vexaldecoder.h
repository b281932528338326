// The decoder component "Vexal.Vexal.1", created by ProgID through the
// component runtime and called late bound, as the player's forms run time
// calls it. Pictures go straight into the player's bitmap, and frames that
// are not shown are only fed, through the component's IVexalFrames where it
// answers it (in process); else every frame goes through Decode.
//
// Threads: the component lives on a thread of its own, its apartment: it is
// created, called and released there. Every call from the UI thread runs
// there and waits for its end, except DecodeAhead, which returns at once:
// the frames the UI thread will most likely ask for next decode, in order,
// while the UI thread draws the ones before. A Decode, DecodeInto or
// DecodeOnly of the bytes of one of them waits for it and takes its result
// (those before it were fed, as frames that are skipped); any other frame
// (a key frame, where a walk starts again) or Initialize waits for them all
// and drops them (the decoder has been fed them all the same).
#pragma once

#include "interfaces.h"

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/vexal.h>

#include <condition_variable>
#include <deque>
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
    int frames_ahead() const override { return kAhead; }
    void DecodeAhead(std::span<const std::uint8_t> frame) override;

private:
    // Enough to ride out a few late steps; each holds a picture.
    static constexpr int kAhead = 3;
    struct Ahead {
        std::vector<std::uint8_t> bytes;
        CCVNM4Dib picture;
        bool ok = false;
        bool done = false;  // under m_
    };

    VexalDecoder();
    // On the component's thread: `job` runs there, after those before.
    void post(std::function<void()> job);
    // Until every job posted has run.
    void wait();
    void run(std::function<void()> job) {
        post(std::move(job));
        wait();
    }
    // The look-ahead up to the one of `frame`'s bytes ends (those before it
    // are dropped): it, once decoded, or null when none was of these bytes
    // (then all are dropped).
    std::unique_ptr<Ahead> take_ahead(std::span<const std::uint8_t> frame);
    void drop_ahead();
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
    std::deque<std::function<void()>> jobs_;
    bool running_ = false, stop_ = false;

    // The frames handed over ahead, oldest first, and pictures whose
    // buffers serve the next ones.
    std::deque<std::unique_ptr<Ahead>> ahead_;
    std::vector<CCVNM4Dib> spare_;
};

}  // namespace cvn::halvin
