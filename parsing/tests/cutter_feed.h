// Feeding the stream cutters as a streamer would, in blocks of chosen or
// random sizes, and collecting what their delivery thread hands out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <cvnkit/snedra.h>

#include "rtp_feed.h"

namespace cvn::parsertest {

struct Delivered {
    std::string data;
    int timestamp = 0;
    int sampletype = -1;
};

class Sink {
public:
    explicit Sink(cvn::snedra::CVN_Snedra* parser) : parser_(parser) {
        parser->SetOnNewSampleCallBack(&Sink::call, this);
    }
    static void call(void* self, void* data, int length, int ts) {
        auto* s = static_cast<Sink*>(self);
        Delivered d;
        d.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
        d.timestamp = ts;
        s->parser_->GetCurrentSampleInfo(&d.sampletype, nullptr);
        std::lock_guard l(s->m_);
        s->frames_.push_back(std::move(d));
        s->cv_.notify_all();
    }
    bool wait(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, timeout, [&] { return frames_.size() >= n; });
    }
    std::vector<Delivered> frames() {
        std::lock_guard l(m_);
        return frames_;
    }
    std::size_t count() {
        std::lock_guard l(m_);
        return frames_.size();
    }

private:
    cvn::snedra::CVN_Snedra* parser_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivered> frames_;
};

// Hands bytes to the streamer's video callback in blocks: sizes cycle
// through `sizes`, or (empty) are random between 1 and maxBlock.
inline void feed_blocks(FakeStreamer& s, const std::string& bytes, const char* aux,
                        std::vector<std::size_t> sizes = {}, unsigned seed = 1, std::size_t maxBlock = 9000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(1, maxBlock);
    std::size_t i = 0, k = 0;
    while (i < bytes.size()) {
        std::size_t n = sizes.empty() ? pick(rng) : sizes[k++ % sizes.size()];
        n = std::min(n, bytes.size() - i);
        std::string block = bytes.substr(i, n);  // a copy: the cutter must not keep pointers into it
        s.raw(const_cast<char*>(aux), block.data(), static_cast<int>(n));
        i += n;
    }
}

}  // namespace cvn::parsertest
