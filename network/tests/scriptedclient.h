// An in-memory client that hands out scripted chunks, one per receive, and
// keeps handed-back bytes in stream order the way the TCP client does. Used
// by the response-reader tests, fuzz target and benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <cvnkit/wirrel.h>

namespace cvn::nettest {

class ScriptedClient : public cvn::net::CVN_NetClient {
public:
    explicit ScriptedClient(std::vector<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

    void load(std::vector<std::string> chunks) {
        chunks_ = std::move(chunks);
        next_ = 0;
        back_.clear();
        read_ = insert_ = 0;
    }
    // Rewinds to the first chunk without freeing anything (benchmarks).
    void rewind() {
        next_ = 0;
        back_.clear();
        read_ = insert_ = 0;
    }

    int Connect(const char*, int, int, const char*) override { return 0; }
    int send(const void* data, int length) override {
        if (length > 0) sent.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    int receive(void* buffer, int size) override {
        if (size <= 0) return 0;
        if (read_ < back_.size()) {
            size_t n = std::min(back_.size() - read_, static_cast<size_t>(size));
            std::memcpy(buffer, back_.data() + read_, n);
            read_ += n;
            insert_ = 0;
            return static_cast<int>(n);
        }
        insert_ = 0;
        if (next_ >= chunks_.size()) return cvn::net::CVN_TCP_PEERCLOSED;
        std::string& c = chunks_[next_];
        size_t n = std::min(c.size() - offset_, static_cast<size_t>(size));
        std::memcpy(buffer, c.data() + offset_, n);
        offset_ += n;
        if (offset_ == c.size()) ++next_, offset_ = 0;
        return static_cast<int>(n);
    }
    void setbuff(const void* data, int length) override {
        if (!data || length <= 0) return;
        if (read_ == back_.size()) back_.clear(), read_ = insert_ = 0;
        back_.insert(read_ + insert_, static_cast<const char*>(data), static_cast<size_t>(length));
        insert_ += static_cast<size_t>(length);
    }
    void Disconnect() override {}
    int GetState() override { return 1; }

    // Everything the client still holds, handed-back bytes first.
    std::string drain() {
        std::string out;
        char buf[4096];
        for (int n; (n = receive(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    std::string sent;  // everything send was given

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    size_t offset_ = 0;
    std::string back_;
    size_t read_ = 0;
    size_t insert_ = 0;
};

}  // namespace cvn::nettest
