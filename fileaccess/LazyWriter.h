// Lazy writing for one open file: the caller's writes are copied into a
// 2 MiB buffer and a writer thread puts them into the file in large pieces,
// when LazyWriteSize bytes are buffered (in whole LazyWriteBlockSize blocks
// when that is set), after LazyWriteTimeout without such a request, and at
// the end.
//
// Bytes reach the file in the order they were written and at the offsets
// the caller wrote them to: whoever writes (the thread, or the caller in
// drain()) holds the file for the whole take-and-write, and a piece that
// fails still advances the position by its length. A failed piece is an
// error the caller hears of once (take_error) and a loss that the close
// reports (lost_error).
#pragma once

#include "Win32File.h"

#include <cvnkit/platform/thread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace cvn::dornet {

struct LazySettings {
    int timeout_ms = 5000;         // at least 1
    std::size_t size = 524288;     // wake the writer at this many buffered bytes
    std::size_t block_size = 0;    // 0: no blocks
};

class LazyWriter {
public:
    // The buffers are made here once and serve every file after.
    explicit LazyWriter(const LazySettings& settings);
    ~LazyWriter() { stop(); }
    LazyWriter(const LazyWriter&) = delete;
    LazyWriter& operator=(const LazyWriter&) = delete;

    // Starts the thread for one open file, with no bytes and no errors.
    void start(Win32File* file);
    bool running() const { return file_ != nullptr; }
    // Copies n bytes (at most kLazyBufferBytes) in, waiting while the buffer
    // has no room for them.
    void append(const void* data, std::size_t n);
    // Writes everything buffered, on the caller's thread, after the piece
    // the writer may have in hand: afterwards the file is as written so far.
    void drain();
    // Final write; the thread ends and the file is left alone.
    void stop();

    // The first write error not yet reported (0: none); reporting clears it.
    DWORD take_error();
    // The first error that lost buffered bytes (0: every byte was written).
    DWORD lost_error() const;

private:
    enum class Wake { flush, timeout, stop };
    void run();
    // Takes the bytes to write out of the buffer (all of them, or the whole
    // blocks on a flush request) and writes them; file_mutex_ held.
    void write_out(bool whole_blocks_only);
    void record_error(DWORD error);

    const LazySettings settings_;
    Win32File* file_ = nullptr;  // while running

    std::mutex file_mutex_;  // held by whoever takes bytes and writes them
    std::unique_ptr<char[]> out_;  // the piece being written (file_mutex_); swapped with buffer_ under m_

    mutable std::mutex m_;
    std::condition_variable wake_;   // the writer: flush requested or stop
    std::condition_variable space_;  // a caller waiting for room
    std::unique_ptr<char[]> buffer_;
    std::size_t count_ = 0;
    bool flush_requested_ = false;
    bool stop_requested_ = false;
    DWORD pending_error_ = 0;
    DWORD lost_error_ = 0;

    bool threaded_ = false;  // false: the thread could not start, blocks go out at once
    platform::Thread thread_;
};

}  // namespace cvn::dornet
