// Automation strings: UTF-16, length-prefixed (a 32-bit byte count sits just
// before the first character) and NUL-terminated, so a BSTR can be handed to
// code that expects a plain wide string. A null BSTR is the empty string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <cvnkit/platform/com.h>

using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);
// `bytes` bytes copied (or left zero when text is null), then a NUL character.
BSTR SysAllocStringByteLen(const char* text, UINT bytes);
// Both return FALSE (and keep *bstr) when memory runs out.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

namespace cvn::com {

// A new BSTR from UTF-8 (invalid sequences become U+FFFD); null only when
// memory runs out.
BSTR bstr_from_utf8(std::string_view text);
// UTF-8 of a BSTR (null gives ""). The system's narrow strings are UTF-8, so
// this is also what stands for a conversion to the thread's ANSI code page.
std::string utf8_from_bstr(const OLECHAR* text);
std::string utf8_from_bstr(const OLECHAR* text, std::size_t chars);
std::u16string_view bstr_view(BSTR text);

// Owns one BSTR (as CComBSTR): freed on destruction, copied deeply.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::string_view utf8) : s_(bstr_from_utf8(utf8)) {}
    explicit Bstr(const char* utf8) : Bstr(std::string_view(utf8 ? utf8 : "")) {}
    explicit Bstr(std::u16string_view text)
        : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr(const Bstr& o) : s_(o.copy()) {}
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr& operator=(Bstr o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }

    // A copy of a BSTR the caller keeps (null stays null); check get() against
    // null to tell a failed allocation.
    static Bstr copy_of(BSTR s) {
        Bstr b;
        if (s) b.s_ = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
        return b;
    }
    // Takes ownership of an existing BSTR.
    static Bstr adopt(BSTR s) {
        Bstr b;
        b.s_ = s;
        return b;
    }
    BSTR get() const { return s_; }
    operator BSTR() const { return s_; }  // NOLINT: passes as [in] BSTR
    BSTR* put() {
        SysFreeString(std::exchange(s_, nullptr));
        return &s_;
    }
    BSTR detach() { return std::exchange(s_, nullptr); }
    BSTR copy() const { return copy_of(s_).detach(); }
    UINT length() const { return SysStringLen(s_); }
    bool empty() const { return length() == 0; }
    std::string utf8() const { return utf8_from_bstr(s_, length()); }
    std::u16string_view view() const { return bstr_view(s_); }

private:
    BSTR s_ = nullptr;
};

}  // namespace cvn::com
