// The words and values of the test container's commands.
#include "container.h"

#include <cstdlib>
#include <cstring>

namespace cvn::container {

using namespace cvn::com;

// Cuts a line at blanks and tabs. A quote may open in the middle of a word and toggles the quoted
// state, so a"b c"d becomes the single word ab cd, and "" gives an empty word. An unclosed quote
// runs to the end of the line.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Trailing blanks end here; without this check they would add an empty word to the result.
        if (i >= line.size()) break;
        std::string w;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            // A backslash escapes the next character only inside quotes; elsewhere it is an
            // ordinary character.
            if (c == '\\' && quoted && i < line.size()) c = line[i++];
            w += c;
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Tries the forms from most to least explicit, so str:42 stays a string while a bare 42 becomes a
// number. For out only *is_out is set and *value is left alone.
bool parse_value(const std::string& text, Variant* value, bool* is_out) {
    *is_out = false;
    auto prefix = [&](const char* p, std::string* rest) {
        std::size_t n = std::strlen(p);
        if (text.compare(0, n, p) != 0) return false;
        *rest = text.substr(n);
        return true;
    };
    // Converts by way of a string: i2:3 makes a BSTR "3" and has VariantChangeType turn it into a
    // VT_I2.
    auto typed = [&](const std::string& rest, VARTYPE vt) {
        Variant s(rest);
        if (FAILED(VariantChangeType(value, &s, 0, vt))) return false;
        return true;
    };
    std::string rest;
    if (text == "out") {
        *is_out = true;
        return true;
    }
    if (text == "empty") {
        *value = Variant();
        return true;
    }
    if (text == "null") {
        *value = Variant::null();
        return true;
    }
    if (text == "missing") {
        *value = Variant::missing();
        return true;
    }
    if (prefix("str:", &rest)) {
        *value = Variant(rest);
        return true;
    }
    if (prefix("bytes:", &rest)) {
        // Two hex digits make one byte, so 0a0b gives 10 and 11, and an odd number of digits is
        // refused.
        if (rest.size() % 2) return false;
        std::vector<BYTE> b;
        for (std::size_t i = 0; i < rest.size(); i += 2) {
            char* end = nullptr;
            std::string pair = rest.substr(i, 2);
            long v = std::strtol(pair.c_str(), &end, 16);
            if (*end) return false;
            b.push_back(static_cast<BYTE>(v));
        }
        *value = Variant::bytes(b);
        return true;
    }
    static const std::pair<const char*, VARTYPE> kinds[] = {
        {"i2:", VT_I2}, {"i4:", VT_I4}, {"i8:", VT_I8}, {"ui1:", VT_UI1}, {"r4:", VT_R4}, {"r8:", VT_R8}, {"bool:", VT_BOOL},
    };
    for (auto [p, vt] : kinds)
        if (prefix(p, &rest)) return typed(rest, vt);
    if (text == "true" || text == "false") {
        *value = Variant(text == "true");
        return true;
    }
    char* end = nullptr;
    // Base 0 also takes 0x10 as 16 and 010 as 8. The whole text must be consumed, so 1.5 stops at
    // the point and goes on to strtod.
    long long i = std::strtoll(text.c_str(), &end, 0);
    if (!text.empty() && *end == 0) {
        // 42 fits a LONG; 3000000000 is above INT32_MAX and becomes a LONGLONG.
        if (i >= INT32_MIN && i <= INT32_MAX) *value = Variant(static_cast<LONG>(i));
        else *value = Variant(static_cast<LONGLONG>(i));
        return true;
    }
    double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == 0) {
        *value = Variant(d);
        return true;
    }
    *value = Variant(text);
    return true;
}

}  // namespace cvn::container
