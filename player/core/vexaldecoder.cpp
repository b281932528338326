#include "vexaldecoder.h"

#include <platform/trace.h>
#include <platform/variant.h>

#include <algorithm>
#include <utility>

namespace cvn::halvin {

using namespace cvn::com;
using cvn::platform::trace;

std::unique_ptr<VexalDecoder> VexalDecoder::create() {
    auto v = std::unique_ptr<VexalDecoder>(new VexalDecoder());
    if (!v->thread_.joinable()) {
        trace("halvin: no thread for the decoder component\n");
        return nullptr;
    }
    HRESULT hr = E_FAIL;
    VexalDecoder& d = *v;
    v->run([&] {
        hr = create_instance("Vexal.Vexal.1", IID_IDispatch, d.disp_.put_void());
        if (FAILED(hr) || !d.disp_) return;
        d.frames_ = d.disp_.as<IVexalFrames>();
        dispid_of(d.disp_.get(), "Initialize", &d.initialize_);
        dispid_of(d.disp_.get(), "Decode", &d.decode_);
    });
    if (FAILED(hr) || !v->disp_) {
        trace("halvin: cannot create Vexal.Vexal.1 (0x%08x)\n", static_cast<unsigned>(hr));
        return nullptr;
    }
    if (v->initialize_ == DISPID_UNKNOWN || v->decode_ == DISPID_UNKNOWN) return nullptr;
    return v;
}

// A decode of a 1080p picture runs deeper in libavcodec than the 128 KiB
// the kit's worker threads reserve: the system's default stack.
VexalDecoder::VexalDecoder() { thread_.start([this] { loop(); }, 0); }

VexalDecoder::~VexalDecoder() {
    if (!thread_.joinable()) return;
    // Released on the thread the component was created on.
    run([this] {
        frames_.reset();
        disp_.reset();
    });
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void VexalDecoder::loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || job_; });
        if (!job_) return;
        std::function<void()> job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            trace("halvin: decoder call failed: %s\n", e.what());
        }
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void VexalDecoder::post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !busy_; });
    job_ = std::move(job);
    busy_ = true;
    cv_.notify_all();
}

void VexalDecoder::wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !busy_; });
}

bool VexalDecoder::take_ahead(std::span<const std::uint8_t> frame, bool* ok) {
    if (!ahead_) return false;
    wait();
    ahead_ = false;
    if (!std::equal(frame.begin(), frame.end(), ahead_bytes_.begin(), ahead_bytes_.end())) return false;
    if (ok) *ok = ahead_ok_;
    return true;
}

void VexalDecoder::DecodeAhead(std::span<const std::uint8_t> frame) {
    // One look-ahead at a time: asked for the same frame again, the one in
    // hand stays (feeding it twice would spoil the pictures after it).
    if (ahead_ && std::equal(frame.begin(), frame.end(), ahead_bytes_.begin(), ahead_bytes_.end())) return;
    take_ahead({}, nullptr);
    ahead_bytes_.assign(frame.begin(), frame.end());
    ahead_ = true;
    ahead_ok_ = false;
    post([this] { ahead_ok_ = decode_into_now(ahead_bytes_, ahead_picture_); });
}

std::int16_t VexalDecoder::Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                                      std::int16_t padding, std::int16_t flags) {
    take_ahead({}, nullptr);
    std::int16_t result = -1;
    run([&] {
        Variant r;
        const HRESULT hr = invoke(disp_.get(), initialize_, DISPATCH_METHOD,
                                  {Variant::bytes(config.data(), config.size()), Variant(SHORT(format)),
                                   Variant(SHORT(color)), Variant(SHORT(padding)), Variant(SHORT(flags))},
                                  &r);
        if (SUCCEEDED(hr) && r.vt == VT_I2) result = r.iVal;
    });
    return result;
}

std::vector<std::uint8_t> VexalDecoder::Decode(std::span<const std::uint8_t> frame) {
    take_ahead({}, nullptr);
    std::vector<std::uint8_t> result;
    run([&] { result = decode_now(frame); });
    return result;
}

bool VexalDecoder::DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) {
    bool ok = false;
    if (take_ahead(frame, &ok)) {
        // The picture decoded ahead; the caller's buffer serves the next one.
        if (ok) std::swap(bitmap, ahead_picture_);
        return ok;
    }
    run([&] { ok = decode_into_now(frame, bitmap); });
    return ok;
}

void VexalDecoder::DecodeOnly(std::span<const std::uint8_t> frame) {
    if (take_ahead(frame, nullptr)) return;
    run([&] { decode_only_now(frame); });
}

std::vector<std::uint8_t> VexalDecoder::decode_now(std::span<const std::uint8_t> frame) {
    Variant r;
    const HRESULT hr = invoke(disp_.get(), decode_, DISPATCH_METHOD, {Variant::bytes(frame.data(), frame.size())}, &r);
    if (FAILED(hr) || r.vt != (VT_ARRAY | VT_UI1)) return {};
    ByteArrayView b(r);
    if (!b.valid()) return {};
    return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

bool VexalDecoder::decode_into_now(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) {
    if (!frames_) return picture_into(decode_now(frame), bitmap);
    if (frame.size() > 0x7FFFFFFFu) return false;
    BITMAPINFO header{};
    LONG r = -1;
    // A first picture, or one of another size: the component says how large
    // it is, the bitmap takes that shape and the frame is decoded then (a
    // JPEG picture of a new size says so once more, after its set-up).
    for (int attempt = 0; attempt < 3; ++attempt) {
        frames_->DecodeInto(frame.data(), static_cast<ULONG>(frame.size()), bitmap.ImagePtr(),
                            static_cast<ULONG>(std::min<std::size_t>(bitmap.size(), 0xFFFFFFFFu)), &header, &r);
        if (r != cvn::vexal::kVexalBufferTooSmall) break;
        if (!bitmap.Prepare(reinterpret_cast<const std::uint8_t*>(&header))) return false;
    }
    if (r != 0) return false;
    // As for a byte array: fewer than 101 bytes with the header are no picture.
    if (cvn::vexal::kBitmapInfoBytes + header.bmiHeader.biSizeImage < 101) return false;
    if (!bitmap.Prepare(reinterpret_cast<const std::uint8_t*>(&header))) {
        trace("halvin: decoded picture header (%dx%d, %u bytes) does not fit its size\n", int(header.bmiHeader.biWidth),
              int(header.bmiHeader.biHeight), unsigned(header.bmiHeader.biSizeImage));
        return false;
    }
    return true;
}

void VexalDecoder::decode_only_now(std::span<const std::uint8_t> frame) {
    if (!frames_ || frame.size() > 0x7FFFFFFFu) {
        decode_now(frame);
        return;
    }
    LONG r = -1;
    frames_->DecodeOnly(frame.data(), static_cast<ULONG>(frame.size()), &r);
}

}  // namespace cvn::halvin
