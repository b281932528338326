/*
 * Puts the renderers' calls under one lock and keeps the heap picture that the buffered renderers
 * share. A call takes the recursive lock and hands over to a subclass hook; Initialize, GetPTR and
 * ReleasePTR first settle a picture the calling thread still holds. A buffered picture goes from
 * lock_picture() through the caller's writes to unlock_picture(), which sets written_ so that the
 * next presentation takes it. Initialize has to succeed before that, because it makes the layout
 * and the memory.
 */
#include "RendererBase.h"

#include <cstdlib>
#include <new>

#include <brevik.h>
#include <cvnkit/platform/x11window.h>

#include "PixelConvert.h"

namespace cvn::trovik {

std::optional<PictureSize> picture_size(const BITMAPINFO* format) {
    if (!format) return std::nullopt;
    const std::int64_t w = format->bmiHeader.biWidth;
    // Taken in 64 bits, so that -2147483648 still has a positive counterpart; a height of -1080
    // gives 1080.
    const std::int64_t h = std::llabs(format->bmiHeader.biHeight);
    if (w <= 0 || h <= 0 || w > cvn::frame::kMaxSide || h > cvn::frame::kMaxSide)
        return std::nullopt;
    return PictureSize{static_cast<int>(w), static_cast<int>(h)};
}

bool list_contains(const KalvorColorEnum* list, std::uint32_t code) {
    if (!list) return false;
    for (; *list != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++list)
        if (*list == code) return true;
    return false;
}

cvn::frame::Colorimetry yuv_colorimetry(const BITMAPINFO& format) {
    const std::uint32_t code = format.bmiHeader.biCompression;
    if (code != cvn::kalvor::KLR_COLOR_YUY2 && code != cvn::kalvor::KLR_COLOR_YV12) return {};
    return cvn::frame::colorimetry(format);
}

bool PixelMemory::allocate(std::size_t bytes) {
    // The old block goes before the new one is asked for, so a failure leaves no data and a size
    // of 0.
    release();
    if (bytes == 0) return false;
    // aligned_alloc wants a multiple of the alignment: 100 bytes become (100 + 64 + 63) / 64 * 64
    // = 192.
    const std::size_t total = (bytes + kSlack + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, total);
    if (!p) return false;
    data_.reset(static_cast<std::uint8_t*>(p));
    size_ = bytes;
    return true;
}

RendererBase::RendererBase(const KalvorColorEnum* formats, int init_failure,
                           const KalvorColorEnum* accepted)
    : init_failure_(init_failure), accepted_(accepted ? accepted : formats) {
    m_formats = formats;
}

// unlock_picture() is not called for a held picture: the subclass part is already destroyed here.
RendererBase::~RendererBase() {
    // Deleting a renderer between GetPTR and ReleasePTR: the deleting thread
    // is the one holding the lock, and a locked mutex must not be destroyed.
    if (frame_held_) lock_.unlock();
}

// The caller must hold lock_ itself as well, or the unlock below would give up its protection
// midway.
void RendererBase::drop_frame_hold_locked() {
    if (!frame_held_) return;
    frame_held_ = false;
    unlock_picture();
    lock_.unlock();  // the extra hold GetPTR took; the caller's own lock remains
}

void RendererBase::SetOutputWindow(X11WindowId window) {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    if (window == m_window) return;
    m_window = window;
    window_changed_locked();
}

int RendererBase::Initialize(BITMAPINFO* format, DWORD flags) {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    drop_frame_hold_locked();
    auto size = picture_size(format);
    // A null format gives no size, so the code is read from a real header.
    if (!size || !accepts(format->bmiHeader.biCompression)) {
        reset_locked();
        return init_failure_;
    }
    return initialize_locked(*format, *size, flags);
}

void* RendererBase::GetPTR() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::unique_lock lock(lock_);
    // A second GetPTR without ReleasePTR on this thread: the previous
    // picture counts as written.
    drop_frame_hold_locked();
    void* p = lock_picture();
    if (!p) return nullptr;  // no hold: a skipped frame must not keep the lock
    frame_held_ = true;
    // Leaves the mutex locked beyond this scope; drop_frame_hold_locked() does the matching
    // unlock.
    lock.release();
    return p;
}

void RendererBase::ReleasePTR() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    drop_frame_hold_locked();
}

int RendererBase::GetPitch() {
    std::lock_guard lock(lock_);
    return pitch_locked();
}

int RendererBase::UpdateView() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    return present_locked();
}

int BufferedRenderer::initialize_locked(const BITMAPINFO& format, PictureSize size, DWORD flags) {
    reset_locked();
    const std::uint32_t code = format.bmiHeader.biCompression;
    const std::size_t pitch = rule_ == PitchRule::Dib ? cvn::frame::dib_pitch(code, size.width)
                                                      : cvn::frame::tight_pitch(code, size.width);
    auto layout = cvn::frame::layout(code, size.width, size.height, pitch);
    if (!layout || !picture_.allocate(layout->frame_bytes)) {
        cvn::log::ilog_error("Trovik: no memory for a %dx%d picture of format %u", size.width,
                             size.height, code);
        picture_.release();
        return init_failure();
    }
    colour_ = yuv_colorimetry(format);
    pixels::fill_black(*layout, picture_.data(), colour_);
    layout_ = layout;
    // The black picture counts as written, so the first presentation shows it instead of nothing.
    written_ = true;
    // Last, because a subclass reads layout_ and colour_ here; a failure undoes all of the above.
    if (int r = prepare_locked(flags)) {
        reset_locked();
        return r;
    }
    return 0;
}

void BufferedRenderer::reset_locked() {
    // Before the layout and memory go, so that the hook still finds the set-up it has to undo.
    release_locked();
    layout_.reset();
    picture_.release();
    written_ = false;
}

}  // namespace cvn::trovik
