/*
 * Reads a recording's files through one descriptor and the size measured when it was opened. open
 * comes first; scan then walks the record heads and fills a list of entries without reading
 * payloads, and read later fetches payload bytes through such an entry. Reads from disk go through
 * read_at, which uses absolute offsets, so no file position is shared between calls.
 */
#include "record_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brevik.h>
#include <cvnkit/byteio.h>

namespace cvn::tessel {

namespace {

std::int64_t le64(const std::uint8_t* p) {
    // Both halves are widened to unsigned 64 bits before the shift, so no bits are lost and the
    // sign appears only in the final cast.
    return static_cast<std::int64_t>(std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32);
}

}  // namespace

RecordFile::~RecordFile() { close(); }

bool RecordFile::open(const std::string& path) {
    // An object can be opened again: the earlier descriptor is released and the results of its
    // scan are reset.
    close();
    path_ = path;
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer (for
    // ever, with the player's window thread); the type is checked on what
    // was opened, and reads of a regular file do not heed the flag.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        log::ilog_error("tessel: cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it holds for the very file
    // that will be read.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        log::ilog_error("tessel: %s is not a regular file", path.c_str());
        close();
        return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // Later bounds checks use this size, so bytes appended after opening are not listed.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void RecordFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    torn_ = false;
    listed_end_ = 0;
}

bool RecordFile::read_at(std::uint64_t offset, void* out, std::size_t count) const {
    auto* p = static_cast<std::uint8_t*>(out);
    while (count > 0) {
        const ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
        // A signal that interrupts the call is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the file came before count bytes were read, for instance because
        // the file shrank after open. That fails like an error, and out may be partly filled.
        if (n <= 0) {
            log::ilog_error("tessel: %s: short read at byte %llu", path_.c_str(),
                            static_cast<unsigned long long>(offset));
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool RecordFile::read_all(std::size_t cap, std::string& out) const {
    out.clear();
    if (fd_ < 0) return false;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (size_ > cap) {
        log::ilog_error("tessel: %s: %llu bytes, more than the %zu a description may hold", path_.c_str(),
                        static_cast<unsigned long long>(size_), cap);
        return false;
    }
    out.resize(static_cast<std::size_t>(size_));
    return read_at(0, out.data(), out.size());
}

// A torn last record still returns true with the entries before it; callers learn of it from
// torn().
bool RecordFile::scan(const format::Kind& kind, std::vector<RecordEntry>& entries, std::size_t firstDated) {
    entries.clear();
    torn_ = false;
    if (fd_ < 0) return false;
    std::uint8_t head[format::kRecordHeadBytes];
    if (size_ < format::kFileHeaderBytes || !read_at(0, head, format::kFileHeaderBytes) ||
        std::memcmp(head, kind.magic, 4) != 0 || head[4] != format::kVersion) {
        log::ilog_error("tessel: %s: not a %s file of format version %u", path_.c_str(), kind.what,
                        format::kVersion);
        return false;
    }
    std::uint64_t at = format::kFileHeaderBytes;
    listed_end_ = at;
    FileTime last = INT64_MIN;
    while (at < size_) {
        const std::uint64_t left = size_ - at;
        if (left < format::kRecordHeadBytes) {
            log::ilog_error("tessel: %s: torn %s head of %llu bytes at byte %llu dropped", path_.c_str(), kind.what,
                            static_cast<unsigned long long>(left), static_cast<unsigned long long>(at));
            torn_ = true;
            break;
        }
        if (!read_at(at, head, sizeof head)) {
            entries.clear();
            return false;
        }
        RecordEntry e;
        e.length = le32(head);
        e.date = le64(head + 4);
        e.flags = head[12];
        e.offset = at + format::kRecordHeadBytes;
        // The cap is tested before the bytes left, so an oversized length refuses the file even in
        // the last record, where it would otherwise pass for a torn write.
        if (e.length > kind.cap) {
            log::ilog_error("tessel: %s: %s %zu at byte %llu claims %u bytes, above the cap of %u", path_.c_str(),
                            kind.what, entries.size(), static_cast<unsigned long long>(at), e.length, kind.cap);
            entries.clear();
            return false;
        }
        // The subtraction cannot wrap, because left was found above to hold at least a whole head.
        if (e.length > left - format::kRecordHeadBytes) {
            log::ilog_error("tessel: %s: torn last %s %zu (%u bytes claimed, %llu left) dropped", path_.c_str(),
                            kind.what, entries.size(), e.length,
                            static_cast<unsigned long long>(left - format::kRecordHeadBytes));
            torn_ = true;
            break;
        }
        if (e.date < 0 || e.date > format::kMaxDate) {
            log::ilog_error("tessel: %s: %s %zu dated outside the years 1601 to 9999", path_.c_str(), kind.what,
                            entries.size());
            entries.clear();
            return false;
        }
        // entries.size() is the index of the current record. With firstDated = 1, record 0 may
        // carry any date in range, and the comparison starts between records 1 and 2.
        if (entries.size() >= firstDated) {
            if (e.date < last) {
                log::ilog_error("tessel: %s: %s %zu dated before the one ahead of it", path_.c_str(), kind.what,
                                entries.size());
                entries.clear();
                return false;
            }
            last = e.date;
        }
        entries.push_back(e);
        // A first record with 100 payload bytes has its head at 8 and its payload at 21, so the
        // next head is at 121. The step is at least one head long, so the loop ends even when
        // payloads are empty.
        at = e.offset + e.length;
        listed_end_ = at;
    }
    return true;
}

bool RecordFile::read(const RecordEntry& entry, std::uint64_t from, std::size_t count, std::uint8_t* out) const {
    // Subtracting instead of adding from and count avoids overflow. In a record of 10 bytes, from
    // = 8 allows a count of up to 2, and from = 10 allows only 0.
    if (fd_ < 0 || from > entry.length || count > entry.length - from) {
        log::ilog_error("tessel: %s: read of %zu bytes at %llu outside a record of %u", path_.c_str(), count,
                        static_cast<unsigned long long>(from), entry.length);
        return false;
    }
    return count == 0 || read_at(entry.offset + from, out, count);
}

}  // namespace cvn::tessel
