/*
 * Runs the calls to the decoder component as jobs on one worker thread. Initialize and the decode
 * calls block until their result is there, while DecodeAhead queues a job and returns, leaving an
 * entry in ahead_ that a later call claims by comparing bytes. The mutex covers the job queue, the
 * run flags and an entry's results. ahead_ and spare_ have no lock because only the calling side
 * touches them, so the public methods must be called from one thread.
 */
#include "vexaldecoder.h"

#include <cvnkit/platform/trace.h>
#include <cvnkit/platform/variant.h>

#include <algorithm>
#include <cstring>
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
    // Starts as a failure, so a job that throws before assigning it is still refused below. On the
    // null returns from here on, v's destructor releases what was obtained and joins the thread.
    HRESULT hr = E_FAIL;
    VexalDecoder& d = *v;
    v->run([&] {
        hr = create_instance("Vexal.Vexal.1", IID_IDispatch, d.disp_.put_void());
        if (FAILED(hr) || !d.disp_) return;
        // frames_ may stay null: the decode helpers then fall back on the late-bound Decode.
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
    // Without a thread nothing would empty the queue, and the run below would wait for good.
    if (!thread_.joinable()) return;
    drop_ahead();
    // Released on the thread the component was created on.
    run([this] {
        frames_.reset();
        disp_.reset();
    });
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the mutex so that loop cannot miss it between testing its condition and going
        // to sleep.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void VexalDecoder::loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // stop_ alone does not end the loop: jobs still queued run first.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop; otherwise wait could see an empty queue and return
        // while this job was still running.
        running_ = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            trace("halvin: decoder call failed: %s\n", e.what());
        }
        lock.lock();
        running_ = false;
        cv_.notify_all();
    }
}

void VexalDecoder::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

void VexalDecoder::wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

namespace {
bool same_bytes(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace

void VexalDecoder::drop_ahead() {
    if (ahead_.empty()) return;
    // Queued jobs hold raw pointers to these entries, so none may be freed before the queue has
    // run dry.
    wait();
    for (auto& a : ahead_) spare_.push_back(std::move(a->picture));
    ahead_.clear();
}

// With A, B and C ahead and B asked for, at is 1: the call waits for B, A's picture goes to
// spare_, B is returned and C stays, perhaps still decoding. Entries are held by unique_ptr, so
// the address C's job uses survives the erase.
std::unique_ptr<VexalDecoder::Ahead> VexalDecoder::take_ahead(std::span<const std::uint8_t> frame) {
    std::size_t at = 0;
    while (at < ahead_.size() && !same_bytes(frame, ahead_[at]->bytes)) ++at;
    if (at == ahead_.size()) {
        drop_ahead();
        return nullptr;
    }
    Ahead* wanted = ahead_[at].get();
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [wanted] { return wanted->done; });
    }
    // The ones before it are done too: they ran first.
    for (std::size_t i = 0; i < at; ++i) spare_.push_back(std::move(ahead_[i]->picture));
    std::unique_ptr<Ahead> taken = std::move(ahead_[at]);
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(at + 1));
    return taken;
}

void VexalDecoder::DecodeAhead(std::span<const std::uint8_t> frame) {
    // Each frame once: fed twice it would spoil the pictures after it.
    for (const auto& a : ahead_)
        if (same_bytes(frame, a->bytes)) return;
    // When three are waiting the frame is ignored here and decoded when it is asked for.
    if (ahead_.size() >= std::size_t(kAhead)) return;
    auto a = std::make_unique<Ahead>();
    a->bytes.assign(frame.begin(), frame.end());
    if (!spare_.empty()) {
        a->picture = std::move(spare_.back());
        spare_.pop_back();
    }
    Ahead* job = a.get();
    ahead_.push_back(std::move(a));
    post([this, job] {
        // The slow decode runs without the mutex. ok and done are then set together under it, so a
        // caller that sees done also sees ok and the finished picture.
        const bool ok = decode_into_now(job->bytes, job->picture);
        std::lock_guard<std::mutex> lock(m_);
        job->ok = ok;
        job->done = true;
    });
}

std::int16_t VexalDecoder::Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                                      std::int16_t padding, std::int16_t flags) {
    // Frames already queued must finish under the old settings before the new ones arrive.
    drop_ahead();
    // Stays -1 unless the component answers with a 16-bit integer.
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
    if (std::unique_ptr<Ahead> a = take_ahead(frame)) {
        // Decoded ahead: the array it would have given, header and pixels.
        std::vector<std::uint8_t> array;
        if (a->ok) {
            const auto& info = a->picture.BitmapInfo();
            array.assign(info.begin(), info.end());
            const auto height = static_cast<std::uint32_t>(a->picture.Height());
            std::memcpy(array.data() + 8, &height, 4);  // rows top-down, height positive
            array.insert(array.end(), a->picture.ImagePtr(), a->picture.ImagePtr() + a->picture.size());
        }
        spare_.push_back(std::move(a->picture));
        return array;
    }
    std::vector<std::uint8_t> result;
    run([&] { result = decode_now(frame); });
    return result;
}

bool VexalDecoder::DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) {
    if (std::unique_ptr<Ahead> a = take_ahead(frame)) {
        // The picture decoded ahead; the caller's buffer serves a later one.
        if (!a->ok) {
            spare_.push_back(std::move(a->picture));
            return false;
        }
        // After the swap a->picture is the caller's old bitmap, which joins spare_. A failed
        // look-ahead leaves the caller's bitmap as it was.
        std::swap(bitmap, a->picture);
        spare_.push_back(std::move(a->picture));
        return true;
    }
    bool ok = false;
    run([&] { ok = decode_into_now(frame, bitmap); });
    return ok;
}

void VexalDecoder::DecodeOnly(std::span<const std::uint8_t> frame) {
    if (std::unique_ptr<Ahead> a = take_ahead(frame)) {
        spare_.push_back(std::move(a->picture));
        return;
    }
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
        // For an empty bitmap the first pass answers too small and fills header, Prepare gives the
        // bitmap that shape, and the second pass decodes and sets r to 0. Three such answers leave
        // r non-zero, so the frame fails below.
        frames_->DecodeInto(frame.data(), static_cast<ULONG>(frame.size()), bitmap.ImagePtr(),
                            static_cast<ULONG>(std::min<std::size_t>(bitmap.size(), 0xFFFFFFFFu)), &header, &r);
        if (r != cvn::vexal::kVexalBufferTooSmall) break;
        if (!bitmap.Prepare(reinterpret_cast<const std::uint8_t*>(&header))) return false;
    }
    if (r != 0) return false;
    // As for a byte array: fewer than 101 bytes with the header are no picture.
    if (cvn::vexal::kBitmapInfoBytes + header.bmiHeader.biSizeImage < 101) return false;
    // A smaller picture can fit the old buffer without a too-small answer, so the bitmap takes its
    // shape here. The pixels are already written, so this relies on Prepare leaving them in place.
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
    // r is not read: a frame that is only fed has no picture, and the caller is told nothing of
    // the outcome.
    frames_->DecodeOnly(frame.data(), static_cast<ULONG>(frame.size()), &r);
}

}  // namespace cvn::halvin
