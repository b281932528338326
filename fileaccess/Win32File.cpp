#include "Win32File.h"

#include <cvnkit/dornet.h>

#include <cvnkit/platform/errors.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cvn::dornet {

using namespace cvn::platform;

namespace {

DWORD last_errno() { return win32_error_from_errno(errno); }

bool folder_exists(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;  // the working folder
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD Win32File::open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    close();
    const bool read = access & (GENERIC_READ | GENERIC_ALL);
    const bool write = access & (GENERIC_WRITE | GENERIC_ALL);
    int oflags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (disposition) {
        case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: oflags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!write) return ERROR_INVALID_PARAMETER;
            oflags |= O_TRUNC;
            break;
        default: return ERROR_INVALID_PARAMETER;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    // A file created read-only still takes this handle's writes, as on Windows.
    const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // Windows tells a missing folder from a missing file.
    if (name.empty()) return ERROR_PATH_NOT_FOUND;
    int fd;
    do {
        fd = ::open(name.c_str(), oflags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT && !folder_exists(name)) return ERROR_PATH_NOT_FOUND;
        return win32_error_from_errno(e);
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Windows opens folders only with backup semantics.
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    fd_ = fd;
    can_read_ = read;
    can_write_ = write;
    return ERROR_SUCCESS;
}

DWORD Win32File::read(void* buffer, std::size_t n, std::size_t* done) {
    *done = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!can_read_) return ERROR_ACCESS_DENIED;
    auto* p = static_cast<char*>(buffer);
    while (*done < n) {
        const ssize_t r = ::read(fd_, p + *done, n - *done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        if (r == 0) break;
        *done += static_cast<std::size_t>(r);
    }
    return ERROR_SUCCESS;
}

DWORD Win32File::write(const void* buffer, std::size_t n, std::size_t* done) {
    *done = 0;
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    if (!can_write_) return ERROR_ACCESS_DENIED;
    const auto* p = static_cast<const char*>(buffer);
    while (*done < n) {
        const ssize_t r = ::write(fd_, p + *done, n - *done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        if (r == 0) return ERROR_DISK_FULL;  // no progress: nothing more fits
        *done += static_cast<std::size_t>(r);
    }
    return ERROR_SUCCESS;
}

void Win32File::skip(std::size_t n) {
    if (fd_ >= 0 && n) ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR);
}

DWORD Win32File::seek(LONG distance, DWORD method, DWORD* position) {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    off_t base = 0;
    switch (method) {
        case FILE_BEGIN: break;
        case FILE_CURRENT: base = ::lseek(fd_, 0, SEEK_CUR); break;
        case FILE_END: {
            struct stat st;
            base = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
            break;
        }
        default: return ERROR_INVALID_PARAMETER;
    }
    if (base < 0) return last_errno();
    const std::int64_t target = static_cast<std::int64_t>(base) + distance;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    // Without a high part the new position must fit the 32-bit answer.
    if (target > 0xFFFFFFFFll) return ERROR_INVALID_PARAMETER;
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return last_errno();
    *position = static_cast<DWORD>(target);
    return ERROR_SUCCESS;
}

DWORD Win32File::size(DWORD* low) {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_errno();
    *low = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) & 0xFFFFFFFFu);
    return ERROR_SUCCESS;
}

DWORD Win32File::close() {
    if (fd_ < 0) return ERROR_INVALID_HANDLE;
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error (EINTR too).
    if (::close(fd) != 0 && errno != EINTR) return last_errno();
    return ERROR_SUCCESS;
}

}  // namespace cvn::dornet
