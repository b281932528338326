// The one reader of recording files: every byte the recording object takes
// from disk comes through RecordFile, which checks each length against the
// bytes left in the file and the record kind's cap before it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

namespace cvn::tessel {

// Where one record lies in its file.
struct RecordEntry {
    std::uint64_t offset = 0;  // of the payload
    std::uint32_t length = 0;  // payload bytes
    FileTime date = 0;
    std::uint8_t flags = 0;
};

class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Opens a regular file for reading; false (logged) when the file cannot
    // be opened or is something else (a FIFO, a device, a folder), which is
    // never waited on.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

    // The whole file when it holds at most `cap` bytes; false (logged) otherwise.
    bool read_all(std::size_t cap, std::string& out) const;

    // Checks the file header of `kind` and lists its records. Dates must
    // not decrease from record `firstDated` on. A record that the end of
    // the file cuts (a torn last write) is dropped with a log line and
    // reported through torn(); a length above the kind's cap, a bad header
    // or a decreasing date fails (logged) with `entries` emptied.
    bool scan(const format::Kind& kind, std::vector<RecordEntry>& entries, std::size_t firstDated = 0);
    bool torn() const { return torn_; }
    // Where the records scan listed end: the head of the torn record, or
    // the end of the file.
    std::uint64_t listed_end() const { return listed_end_; }

    // `count` payload bytes of `entry` from `from` on; false (logged) when
    // they lie outside the record or the read comes up short.
    bool read(const RecordEntry& entry, std::uint64_t from, std::size_t count, std::uint8_t* out) const;

private:
    bool read_at(std::uint64_t offset, void* out, std::size_t count) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string path_;
    bool torn_ = false;
    std::uint64_t listed_end_ = 0;
};

}  // namespace cvn::tessel
