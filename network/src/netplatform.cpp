/*
 * Translates errno values into Windows Sockets codes and fills buffers with random bytes from the
 * kernel.
 */
#include "netplatform.h"

#include <cerrno>

#include <sys/random.h>

namespace cvn::net::detail {

std::uint32_t wsa_error(int err) {
    struct Row {
        int err;
        std::uint32_t wsa;
    };
    // Searched from the top, first match wins. EPIPE shares the code of ESHUTDOWN, so the mapping
    // cannot be reversed.
    static constexpr Row kRows[] = {
        {EINTR, 10004},        {EBADF, 10009},         {EACCES, 10013},
        {EFAULT, 10014},       {EINVAL, 10022},        {EMFILE, 10024},
        {EAGAIN, 10035},       {EINPROGRESS, 10036},   {EALREADY, 10037},
        {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043},
        {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047},  {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
        {ENETRESET, 10052},    {ECONNABORTED, 10053},  {ECONNRESET, 10054},
        {ENOBUFS, 10055},      {EISCONN, 10056},       {ENOTCONN, 10057},
        {ESHUTDOWN, 10058},    {EPIPE, 10058},         {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
    };
    for (const Row& r : kRows)
        if (r.err == err) return r.wsa;
    // An errno without a row stays recognisable: 2 becomes 10002. Only 0 maps to 0.
    return err == 0 ? 0 : 10000u + static_cast<std::uint32_t>(err);
}

bool secure_random(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
        // written. After a failure the buffer may be partly filled.
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace cvn::net::detail
