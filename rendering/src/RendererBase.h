// What every renderer shares: the lock discipline of the interface, the
// checks of a caller's frame format and the picture memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <cvnkit/trovik.h>

namespace cvn::trovik {

// Width and height of a caller's frame format: both in 1..kMaxSide. The
// height is taken as its absolute value (every frame is stored top line
// first whatever the sign says). Empty for a null format or a size outside.
struct PictureSize {
    int width = 0;
    int height = 0;
};
std::optional<PictureSize> picture_size(const BITMAPINFO* format);

// True when `code` is in the list ended by KLR_COLOR_UNSUPPORTED.
bool list_contains(const KalvorColorEnum* list, std::uint32_t code);

// The matrix and range of a YUY2 or YV12 frame format; the default (BT.601,
// video range) for other codes, whose colour entry means nothing here.
cvn::frame::Colorimetry yuv_colorimetry(const BITMAPINFO& format);

// Heap memory aligned for vector loads, with slack behind the end so that a
// converter may read a few bytes past the last pixel of a row.
class PixelMemory {
public:
    static constexpr std::size_t kAlign = 64;
    static constexpr std::size_t kSlack = 64;

    // False when the memory cannot be had; the old memory is gone either way.
    bool allocate(std::size_t bytes);
    void release() { data_.reset(); size_ = 0; }
    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

// Base of the renderers: every operation runs under the renderer's recursive
// lock, and a successful GetPTR keeps holding it until ReleasePTR on the same
// thread (the caller writes the picture in between; a repaint from the
// window thread waits). Subclasses implement the *_locked hooks, which are
// always called with the lock held. The calls that may write to the
// renderer's X connection, and the renderers' destructors, hold an
// X11SigpipeGuard: a server gone away is a lost connection, not the end of
// the host process.
class RendererBase : public CVN_Trovik {
public:
    // formats: what GetFormatList offers; accepted: the codes Initialize
    // takes (null: the offered ones); init_failure: what Initialize returns
    // for a format it does not take.
    RendererBase(const KalvorColorEnum* formats, int init_failure,
                 const KalvorColorEnum* accepted = nullptr);
    ~RendererBase() override;

    void SetOutputWindow(X11WindowId window) final;
    int Initialize(BITMAPINFO* format, DWORD flags) final;
    void* GetPTR() final;
    void ReleasePTR() final;
    int GetPitch() final;
    int UpdateView() final;
    const KalvorColorEnum* GetFormatList() final { return m_formats; }

protected:
    // A format of a listed code and a checked size; the frame hold is
    // already given up.
    virtual int initialize_locked(const BITMAPINFO& format, PictureSize size, DWORD flags) = 0;
    // Forgets the picture memory and what was set up for it (a rejected
    // format leaves the renderer without memory).
    virtual void reset_locked() = 0;
    // The memory to write the next picture into; null when there is none.
    virtual void* lock_picture() = 0;
    // The caller finished writing the picture lock_picture() returned.
    virtual void unlock_picture() {}
    virtual int pitch_locked() = 0;
    virtual int present_locked() = 0;
    // The output window was replaced (m_window holds the new one).
    virtual void window_changed_locked() {}
    bool accepts(std::uint32_t code) const { return list_contains(accepted_, code); }
    int init_failure() const { return init_failure_; }

    std::recursive_mutex lock_;

private:
    void drop_frame_hold_locked();

    // GetPTR returned memory and its thread holds lock_ once more for it.
    // Only read and written under lock_, so a thread that got lock_ and sees
    // it set is the thread of that GetPTR.
    bool frame_held_ = false;
    const int init_failure_;
    const KalvorColorEnum* const accepted_;
};

// A renderer whose picture memory is one heap buffer in the frame-format
// layout, kept between frames (snapshots read the last picture from it).
class BufferedRenderer : public RendererBase {
public:
    // Bytes of picture memory held now; 0 without a set-up.
    std::size_t picture_bytes() {
        std::lock_guard lock(lock_);
        return picture_.size();
    }

protected:
    enum class PitchRule {
        Tight,  // rows of exactly the picture's bytes
        Dib,    // rows padded to 4 bytes, as device-independent bitmaps
    };
    BufferedRenderer(const KalvorColorEnum* formats, int init_failure, PitchRule rule,
                     const KalvorColorEnum* accepted = nullptr)
        : RendererBase(formats, init_failure, accepted), rule_(rule) {}

    // Makes the picture memory (filled with black), then prepare_locked().
    int initialize_locked(const BITMAPINFO& format, PictureSize size, DWORD flags) final;
    void reset_locked() final;
    void* lock_picture() override { return picture_.data(); }
    void unlock_picture() override { written_ = true; }
    int pitch_locked() override { return layout_ ? static_cast<int>(layout_->pitch) : 0; }

    // What the renderer needs besides the memory; non-zero fails Initialize
    // with that code (the memory is freed again).
    virtual int prepare_locked(DWORD flags) { return 0; }
    // Frees what prepare_locked made.
    virtual void release_locked() {}

    bool ready() const { return layout_.has_value(); }

    std::optional<cvn::frame::Layout> layout_;
    // How a YUV picture's samples map to RGB (from the frame format).
    cvn::frame::Colorimetry colour_;
    PixelMemory picture_;
    // A picture was written since the renderer last took it (uploads).
    bool written_ = false;

private:
    const PitchRule rule_;
};

}  // namespace cvn::trovik
