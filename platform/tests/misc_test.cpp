// Interlocked counts, tick counts, secure random, error codes, UTF-8/UTF-16.
#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/failureslot.h>
#include <cvnkit/platform/interlocked.h>
#include <cvnkit/platform/random.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/unicode.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <netdb.h>

namespace cvn::platform {
namespace {

// Increment and decrement return the new value, while the exchange calls return the one held
// before; the expectations run in sequence on the same variable.
TEST(Interlocked, ReturnsTheWin32Values) {
    std::atomic<long> v{5};
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
    // The second argument is the value to store and the third the one to compare. v is 9 + 2 = 11
    // here, so comparing with 7 stores nothing, and the later call with 11 stores 1.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 11) << "no exchange: returns the current value";
    EXPECT_EQ(v, 11);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
    EXPECT_EQ(v, 1);
}

TEST(Tick, MonotonicMillisecondsAndTheLowHalfOfTheWideCount) {
    std::uint64_t a = GetTickCount64();
    sleep_ms(20);
    std::uint64_t b = GetTickCount64();
    // The lower bound is exact, because a sleep of at least 20 ms moves a count of whole
    // milliseconds by at least 20. The upper bound is loose to allow for a busy machine.
    EXPECT_GE(b - a, 20u);
    EXPECT_LT(b - a, 5000u);
    // The difference is taken in 32 bits, so it stays small even if the narrow count wraps between
    // the two readings.
    EXPECT_LE(static_cast<std::uint32_t>(GetTickCount() - static_cast<std::uint32_t>(b)), 5000u);
}

TEST(Random, FillsBuffersAndRandS) {
    std::vector<unsigned char> buf(4096, 0);
    ASSERT_TRUE(secure_random(buf.data(), buf.size()));
    std::set<unsigned char> distinct(buf.begin(), buf.end());
    // Among 4096 random bytes each of the 256 values is expected 16 times, so nearly all appear; a
    // buffer left at zero would give one.
    EXPECT_GT(distinct.size(), 200u);
    // A null buffer is accepted only with a length of zero.
    EXPECT_TRUE(secure_random(nullptr, 0));
    EXPECT_FALSE(secure_random(nullptr, 4));
    std::set<unsigned> values;
    for (int i = 0; i < 64; ++i) {
        unsigned v = 0;
        ASSERT_EQ(rand_s(&v), 0);
        values.insert(v);
    }
    // Repeats among 64 random 32-bit values are very unlikely; the bound still tolerates three.
    EXPECT_GT(values.size(), 60u);
    EXPECT_EQ(rand_s(nullptr), EINVAL);
}

TEST(Errors, ErrnoToWin32AndWindowsSockets) {
    // Each errno is checked against two mappings. Several socket errors give the same WSA code in
    // both columns, while file errors such as ENOENT have no socket counterpart and are expected
    // as WSASYSCALLFAILURE.
    struct Case {
        int e;
        DWORD win32;
        int wsa;
    } cases[] = {
        {0, ERROR_SUCCESS, 0},
        {ENOENT, ERROR_FILE_NOT_FOUND, WSASYSCALLFAILURE},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, WSASYSCALLFAILURE},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EBADF, ERROR_INVALID_HANDLE, WSAENOTSOCK},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
        {EEXIST, ERROR_FILE_EXISTS, WSASYSCALLFAILURE},
        {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
        {ENOSPC, ERROR_DISK_FULL, WSASYSCALLFAILURE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
        {EINTR, ERROR_OPERATION_ABORTED, WSAEINTR},
        {EAGAIN, ERROR_RETRY, WSAEWOULDBLOCK},
        {EMSGSIZE, WSAEMSGSIZE, WSAEMSGSIZE},
        {EADDRINUSE, WSAEADDRINUSE, WSAEADDRINUSE},
        {ECONNABORTED, WSAECONNABORTED, WSAECONNABORTED},
        {ECONNRESET, WSAECONNRESET, WSAECONNRESET},
        {ENOTCONN, WSAENOTCONN, WSAENOTCONN},
        {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
        {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
        {ECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
        {EHOSTUNREACH, WSAEHOSTUNREACH, WSAEHOSTUNREACH},
        {EINPROGRESS, WSAEINPROGRESS, WSAEINPROGRESS},
        {EOWNERDEAD, ERROR_GEN_FAILURE, WSASYSCALLFAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32_error_from_errno(c.e), c.win32) << std::strerror(c.e);
        EXPECT_EQ(wsa_error_from_errno(c.e), c.wsa) << std::strerror(c.e);
    }
    // getaddrinfo has its own error numbers, separate from errno, hence a separate mapping.
    EXPECT_EQ(wsa_error_from_gai(0), 0);
    EXPECT_EQ(wsa_error_from_gai(EAI_NONAME), WSAHOST_NOT_FOUND);
    EXPECT_EQ(wsa_error_from_gai(EAI_AGAIN), WSATRY_AGAIN);
    EXPECT_EQ(wsa_error_from_gai(EAI_FAIL), WSANO_RECOVERY);
    // The system's own text beside a code, for log lines.
    const struct {
        DWORD code;
        const char* text;
    } texts[] = {
        {static_cast<DWORD>(WSAECONNREFUSED), "Connection refused"},
        {static_cast<DWORD>(WSAHOST_NOT_FOUND), gai_strerror(EAI_NONAME)},
        {static_cast<DWORD>(WSATRY_AGAIN), gai_strerror(EAI_AGAIN)},
        {static_cast<DWORD>(WSAETIMEDOUT), std::strerror(ETIMEDOUT)},
        {static_cast<DWORD>(WSAENOTSOCK), std::strerror(ENOTSOCK)},
        {ERROR_ACCESS_DENIED, std::strerror(EACCES)},
        {ERROR_FILE_NOT_FOUND, std::strerror(ENOENT)},
        {123456, "unknown error"},
    };
    // Socket and resolver codes are expected to give the text of the errno or EAI value they stand
    // for, and a code outside the mapping a fixed phrase.
    for (const auto& t : texts) EXPECT_EQ(system_error_text(t.code), t.text) << t.code;
    // The values the callers compare with.
    static_assert(ERROR_MORE_DATA == 234 && ERROR_NO_MORE_ITEMS == 259 && ERROR_KEY_DELETED == 1018);
    // Checked at compile time, so a changed constant breaks the build before any test runs.
    static_assert(WSAEWOULDBLOCK == 10035 && WSAETIMEDOUT == 10060 && WSAHOST_NOT_FOUND == 11001);
}

TEST(Errors, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    Thread t;
    // Starts at a value other than ERROR_SUCCESS, so the check below fails if the worker never
    // stored what it read.
    DWORD seen = 1;
    ASSERT_TRUE(t.start([&] {
        seen = GetLastError();
        WSASetLastError(WSAECONNRESET);
    }));
    // The worker writes seen without a lock, so it may be read only after the join.
    ASSERT_TRUE(t.join());
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Both getters read the same per-thread value: the code set through SetLastError comes back
    // here, and the worker's WSAECONNRESET does not.
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_ACCESS_DENIED));
}

// The connection failure slot: per thread, replaced by a later note (a
// layer that knows more), emptied by take.
TEST(Errors, TheConnectFailureIsPerThreadAndTakenOnce) {
    using cvn::ConnectCause;
    // Empties whatever earlier code on this thread may have left in the slot.
    clear_connect_failure();
    note_connect_failure({ConnectCause::ConnectionRefused, "127.0.0.1:554", {}});
    Thread t;
    bool emptyThere = false;
    ASSERT_TRUE(t.start([&] {
        // This thread's slot must be empty although the starting thread has just filled its own.
        emptyThere = !take_connect_failure();
        note_connect_failure({ConnectCause::TimedOut, "elsewhere", {}});
    }));
    ASSERT_TRUE(t.join());
    EXPECT_TRUE(emptyThere);
    note_connect_failure({ConnectCause::Other, "lower layer", {}});
    // Third note on this thread without a take between them; only this one may remain.
    note_connect_failure({ConnectCause::NoSuchStream, "rtsp://cam/x", {}});
    const cvn::ConnectFailure f = take_connect_failure();
    // Neither the two earlier notes nor the worker's TimedOut may show up here.
    EXPECT_EQ(f.cause, ConnectCause::NoSuchStream);
    EXPECT_EQ(cvn::failure_text(f), "rtsp://cam/x: no such stream on the camera");
    EXPECT_TRUE(cvn::is_final(f));
    // The take above emptied the slot, so a second one yields a failure that tests false.
    EXPECT_FALSE(take_connect_failure());
    // Final or passing, and after pictures never final.
    EXPECT_FALSE(cvn::is_final({ConnectCause::ServerError, "x", "503 to DESCRIBE"}));
    cvn::ConnectFailure afterPictures{ConnectCause::ConnectionRefused, "x", {}};
    afterPictures.afterPictures = true;
    EXPECT_FALSE(cvn::is_final(afterPictures));
}

TEST(Unicode, Utf8ToUtf16) {
    // The ill-formed cases fix how many U+FFFD appear. In E0 80 AF the 80 is below the A0 that E0
    // requires, so all three bytes are replaced singly; E2 82 at the end is a valid start cut
    // short and gives one. The literal "\x80" "a" is split because the hex escape would otherwise
    // take in the 'a', and the NUL case passes its length because a plain literal would stop at
    // the NUL.
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"ascii", "abc", u"abc"},
        {"empty", "", u""},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"lone continuation", "\x80" "a", u"\uFFFDa"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated before ascii", "\xE2\x82z", u"\uFFFDz"},
        {"invalid lead bytes", "\xFE\xFF", u"\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.name;
}

TEST(Unicode, Utf16ToUtf8) {
    struct Case {
        const char* name;
        std::u16string in;
        std::string out;
    } cases[] = {
        {"ascii", u"abc", "abc"},
        {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high", std::u16string(1, char16_t(0xD800)) + u"a", "\xEF\xBF\xBD" "a"},
        {"lone low", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {"high at end", u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.name;
}

TEST(Unicode, RoundTripsEveryScalarValue) {
    std::u16string all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and would come back as U+FFFD, so they are left out.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            all.push_back(static_cast<char16_t>(c));
        } else {
            // The pairs are computed here, independently of the converter: U+10000 becomes D800
            // DC00 and U+10FFFF becomes DBFF DFFF.
            all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    // One string holds all 1,112,064 values, so this also shows that neighbouring characters do
    // not disturb each other.
    EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(all)), all);
}

}  // namespace
}  // namespace cvn::platform
