#include "LazyWriter.h"

#include <cvnkit/dornet.h>

#include <cvnkit/platform/trace.h>

#include <chrono>
#include <cstring>

namespace cvn::dornet {

using cvn::platform::trace;

LazyWriter::LazyWriter(const LazySettings& settings)
    : settings_(settings), out_(new char[kLazyBufferBytes]), buffer_(new char[kLazyBufferBytes]) {}

void LazyWriter::start(Win32File* file) {
    stop();
    file_ = file;
    count_ = 0;
    flush_requested_ = stop_requested_ = false;
    pending_error_ = lost_error_ = 0;
    threaded_ = thread_.start([this] { run(); }, platform::kDefaultStackSize);
    if (!threaded_) trace("Dornet: cannot start the lazy writer; writing directly");
}

void LazyWriter::append(const void* data, std::size_t n) {
    if (n == 0) return;
    if (!threaded_) {
        // Without a thread every block goes out at once, in order.
        std::lock_guard fl(file_mutex_);
        std::size_t done = 0;
        if (DWORD e = file_->write(data, n, &done)) {
            file_->skip(n - done);
            record_error(e);
        }
        return;
    }
    std::unique_lock lk(m_);
    while (kLazyBufferBytes - count_ < n) {
        flush_requested_ = true;
        wake_.notify_one();
        space_.wait(lk);
    }
    std::memcpy(buffer_.get() + count_, data, n);
    count_ += n;
    if (count_ >= settings_.size) {
        flush_requested_ = true;
        wake_.notify_one();
    }
}

void LazyWriter::run() {
    const auto timeout = std::chrono::milliseconds(settings_.timeout_ms);
    for (;;) {
        Wake why;
        {
            std::unique_lock lk(m_);
            const bool asked = wake_.wait_for(lk, timeout, [&] { return flush_requested_ || stop_requested_; });
            why = stop_requested_ ? Wake::stop : asked ? Wake::flush : Wake::timeout;
            flush_requested_ = false;
        }
        {
            std::lock_guard fl(file_mutex_);
            write_out(why == Wake::flush);
        }
        if (why == Wake::stop) return;
    }
}

void LazyWriter::write_out(bool whole_blocks_only) {
    std::size_t n;
    {
        std::lock_guard lk(m_);
        n = count_;
        const std::size_t block = settings_.block_size;
        // A requested write goes out in whole blocks when blocks are set; the
        // rest waits for the next request, the time-out or the end.
        if (whole_blocks_only && block > 0 && block < count_) n = count_ - count_ % block;
        if (n == 0) {
            space_.notify_all();
            return;
        }
        // The filled buffer becomes the piece; what stays moves to the
        // start of the other one, which the caller fills from now on.
        out_.swap(buffer_);
        count_ -= n;
        if (count_) std::memcpy(buffer_.get(), out_.get() + n, count_);
        space_.notify_all();
    }
    std::size_t done = 0;
    const DWORD e = file_->write(out_.get(), n, &done);
    if (e) {
        trace("Dornet: lazy write of %zu bytes failed after %zu: error %u", n, done, static_cast<unsigned>(e));
        file_->skip(n - done);
        record_error(e);
    }
}

void LazyWriter::drain() {
    if (!file_) return;
    std::lock_guard fl(file_mutex_);
    write_out(false);
}

void LazyWriter::stop() {
    if (!file_) return;
    if (threaded_) {
        {
            std::lock_guard lk(m_);
            stop_requested_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    file_ = nullptr;
}

void LazyWriter::record_error(DWORD error) {
    std::lock_guard lk(m_);
    if (!pending_error_) pending_error_ = error;
    if (!lost_error_) lost_error_ = error;
}

DWORD LazyWriter::take_error() {
    std::lock_guard lk(m_);
    DWORD e = pending_error_;
    pending_error_ = 0;
    return e;
}

DWORD LazyWriter::lost_error() const {
    std::lock_guard lk(m_);
    return lost_error_;
}

}  // namespace cvn::dornet
