/*
 * Converts GUIDs to and from braced hexadecimal text and backs the COM task allocator with the C
 * heap.
 */
#include <cvnkit/platform/com.h>

#include <cstdio>
#include <cstdlib>

namespace cvn::com {

std::string guid_to_string(const GUID& g) {
    // 32 digits, 4 dashes and 2 braces make 38 characters, so 39 with the NUL.
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::optional<GUID> parse_guid(std::string_view s) {
    GUID g{};
    if (!detail::read_guid(s, &g)) return std::nullopt;
    return g;
}

}  // namespace cvn::com

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int chars) {
    std::string text = cvn::com::guid_to_string(guid);
    // All or nothing: below 39 units the buffer stays untouched and 0 is returned.
    if (!buffer || chars < static_cast<int>(text.size()) + 1) return 0;
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
    buffer[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

// Zero bytes become one, so null means failure.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* p) { std::free(p); }
