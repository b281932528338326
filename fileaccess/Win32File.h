// The Win32 file calls the component hands to its hosts, on a POSIX
// descriptor: CreateFile's access, disposition and attribute rules, whole
// reads and writes, 32-bit positions and sizes, and Windows error codes.
// Every call returns its Windows error (0 on success) instead of leaving it
// in a thread's last-error slot.
#pragma once

#include <cvnkit/platform/wintypes.h>

#include <cstddef>
#include <string>

namespace cvn::dornet {

class Win32File {
public:
    Win32File() = default;
    ~Win32File() { close(); }
    Win32File(const Win32File&) = delete;
    Win32File& operator=(const Win32File&) = delete;

    // CreateFileA: opens or creates `name` (UTF-8). Share modes have no
    // meaning on this system and are accepted as given.
    DWORD open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags);
    bool is_open() const { return fd_ >= 0; }
    // The handle a host sees: the descriptor.
    int handle() const { return fd_; }

    // ReadFile: as many bytes as the file holds up to n (0 at its end).
    DWORD read(void* buffer, std::size_t n, std::size_t* done);
    // WriteFile: all n bytes, or an error with *done the bytes that made it.
    DWORD write(const void* buffer, std::size_t n, std::size_t* done);
    // Moves on by n bytes from where a failed write stopped, so the bytes
    // after it still land at their own offsets.
    void skip(std::size_t n);
    // SetFilePointer without a high part: positions must fit 32 bits.
    DWORD seek(LONG distance, DWORD method, DWORD* position);
    // GetFileSize without a high part: the low 32 bits.
    DWORD size(DWORD* low);
    DWORD close();

private:
    int fd_ = -1;
    bool can_read_ = false;
    bool can_write_ = false;
};

}  // namespace cvn::dornet
