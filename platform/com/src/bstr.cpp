/*
 * Allocates, measures and frees BSTRs, and converts them to and from UTF-8. A BSTR points at its
 * characters, and its byte count lies just in front of them. The allocating functions all end in
 * alloc_bytes, while freeing and measuring step back to the count with block_of. The stored length
 * lets a string contain NUL characters.
 */
#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/unicode.h>

#include <cstdlib>
#include <cstring>

namespace {

// Byte count, then the characters, then one NUL character. The prefix keeps
// the characters 4-byte aligned because malloc's block is.
struct Prefix {
    // Counts the data only, without the terminator.
    std::uint32_t bytes;
};

// Far below 4 GiB so that prefix arithmetic never wraps.
constexpr std::size_t kMaxBytes = 0x7FFFFFF0u;

// Two characters give a count of 4 in a block of 4 + 4 + 2 = 10 bytes. Null data yields a
// zero-filled string of the given size.
BSTR alloc_bytes(const void* data, std::size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(Prefix) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    Prefix p{static_cast<std::uint32_t>(bytes)};
    std::memcpy(block, &p, sizeof p);
    unsigned char* chars = block + sizeof(Prefix);
    if (data) std::memcpy(chars, data, bytes);
    else std::memset(chars, 0, bytes);
    // Written as two bytes because an odd byte count leaves the terminator unaligned.
    chars[bytes] = 0;
    chars[bytes + 1] = 0;
    return reinterpret_cast<BSTR>(chars);
}

// Valid only for pointers that came from alloc_bytes.
unsigned char* block_of(BSTR s) { return reinterpret_cast<unsigned char*>(s) - sizeof(Prefix); }

std::size_t wide_length(const OLECHAR* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return alloc_bytes(text, wide_length(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
    return alloc_bytes(text, static_cast<std::size_t>(chars) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* text, UINT bytes) { return alloc_bytes(text, bytes); }

// Null text stores a null string and succeeds; a failed allocation keeps the old one.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (!bstr) return FALSE;
    BSTR fresh = text ? SysAllocString(text) : nullptr;
    if (text && !fresh) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars) {
    if (!bstr) return FALSE;
    // The source may lie inside the old string, so copy before freeing.
    BSTR fresh = SysAllocStringLen(text, chars);
    if (!fresh) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(block_of(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    Prefix p;
    std::memcpy(&p, block_of(bstr), sizeof p);
    return p.bytes;
}

// Rounds down: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace cvn::com {

BSTR bstr_from_utf8(std::string_view text) {
    std::u16string wide = cvn::platform::utf8_to_utf16(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Stops at the first NUL; the overload with a count converts past it.
std::string utf8_from_bstr(const OLECHAR* text) {
    if (!text) return {};
    return cvn::platform::utf16_to_utf8(std::u16string_view(text));
}

std::string utf8_from_bstr(const OLECHAR* text, std::size_t chars) {
    if (!text) return {};
    return cvn::platform::utf16_to_utf8(std::u16string_view(text, chars));
}

// Borrows the characters, so the view ends with the string.
std::u16string_view bstr_view(BSTR text) {
    if (!text) return {};
    return std::u16string_view(text, SysStringLen(text));
}

}  // namespace cvn::com
