/*
 * Translates errno values and getaddrinfo results into Win32 and Winsock codes, turns such codes
 * back into text, and keeps a last error for each thread. Small constant tables drive both
 * directions: find_code goes from an errno to a code, find_errno from a code to the row that
 * supplies its text. Several errnos may share a code, so a round trip can end at another errno:
 * EPERM becomes ERROR_ACCESS_DENIED, whose text is that of EACCES. The translators leave the last
 * error alone; a caller that wants it set passes the result to SetLastError.
 */
#include <cvnkit/platform/errors.h>

#include <cerrno>
#include <cstring>

#include <netdb.h>

namespace cvn::platform {
namespace {

struct ErrnoCode {
    int e;
    int code;
};

// Errors of files, memory and processes, as the Win32 file functions
// report them.
// Of the errors that share a code the first names it in system_error_text.
constexpr ErrnoCode kFileErrors[] = {
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EISDIR, ERROR_ACCESS_DENIED},  // CreateFile on a folder
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},    // CreateFile with CREATE_NEW
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EAGAIN, ERROR_RETRY},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_CANCELLED},
    {ETIMEDOUT, ERROR_TIMEOUT},
};

// Errors of socket calls, as Windows Sockets reports them.
constexpr ErrnoCode kSocketErrors[] = {
    {EINTR, WSAEINTR},
    {ENOTSOCK, WSAENOTSOCK},
    {EBADF, WSAENOTSOCK},  // a closed descriptor: Winsock's "not a socket"
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},  // sending after shutdown(SHUT_WR) or a reset
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// The name lookups' codes and the getaddrinfo results they stand for.
constexpr ErrnoCode kLookupErrors[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},
    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},
#ifdef EAI_NODATA
    {EAI_NODATA, WSANO_DATA},
#endif
};

template <std::size_t N>
const ErrnoCode* find_errno(const ErrnoCode (&table)[N], int code) {
    for (const ErrnoCode& row : table)
        if (row.code == code) return &row;
    return nullptr;
}

// Scans in row order and gives the fallback when no row has e, so a caller can pass either its
// catch-all code or a marker for a miss.
template <std::size_t N>
int find_code(const ErrnoCode (&table)[N], int e, int fallback) {
    for (const ErrnoCode& row : table)
        if (row.e == e) return row.code;
    return fallback;
}

thread_local DWORD t_last_error = ERROR_SUCCESS;

}  // namespace

DWORD win32_error_from_errno(int e) {
    if (e == 0) return ERROR_SUCCESS;
    // 0 can mark a miss because no row maps to it. The file table goes first, so EINTR gives
    // ERROR_OPERATION_ABORTED here but WSAEINTR from wsa_error_from_errno; ECONNREFUSED has no
    // file row and falls through to WSAECONNREFUSED.
    int code = find_code(kFileErrors, e, 0);
    if (code == 0) code = find_code(kSocketErrors, e, static_cast<int>(ERROR_GEN_FAILURE));
    return static_cast<DWORD>(code);
}

int wsa_error_from_errno(int e) {
    if (e == 0) return 0;
    // Only the socket table counts here: ENOENT has no row in it and gives WSASYSCALLFAILURE.
    return find_code(kSocketErrors, e, WSASYSCALLFAILURE);
}

int wsa_error_from_gai(int rc) {
    switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS: return WSAEINVAL;
    // EAI_SYSTEM means the cause is in errno, so call this before anything else can change errno.
    // An errno of 0 would translate to 0, which reads as success, hence WSANO_RECOVERY.
    case EAI_SYSTEM: return errno ? wsa_error_from_errno(errno) : WSANO_RECOVERY;
    default: return WSANO_RECOVERY;
    }
}

std::string system_error_text(DWORD code) {
    // No table has a row for 0, so without this check success would read as an unknown error.
    if (code == 0) return std::strerror(0);
    const int c = static_cast<int>(code);
    // The lookup rows hold EAI_ values, not errnos, so their text has to come from gai_strerror.
    if (const ErrnoCode* row = find_errno(kLookupErrors, c)) return gai_strerror(row->e);
    if (const ErrnoCode* row = find_errno(kSocketErrors, c)) return std::strerror(row->e);
    if (const ErrnoCode* row = find_errno(kFileErrors, c)) return std::strerror(row->e);
    // Codes without a row end here, among them ERROR_GEN_FAILURE, which win32_error_from_errno
    // gives for an errno it does not know.
    return "unknown error";
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

}  // namespace cvn::platform
