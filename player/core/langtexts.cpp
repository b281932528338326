/*
 * Keeps a table of texts by number, read from a tab-separated file, and turns captions that are
 * numbers into those texts. load fills the table, GetLangString looks a number up, and the
 * translate functions decide whether a caption is a number at all. The same numeric rule reads the
 * file's keys and the captions, so both accept the same spellings.
 */
#include "langtexts.h"

#include <charconv>
#include <optional>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace cvn::halvin {

namespace {

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            // Any other escaped character stands for itself, so a doubled backslash gives one. A
            // lone backslash at the end of the text is kept.
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The number a caption reads as: optional blanks and sign around digits.
std::optional<std::int32_t> numeric(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    // from_chars takes a minus sign but not a plus.
    if (s.front() == '+') s.remove_prefix(1);
    std::int32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "12" is a number, "12a" is not. Values beyond 32 bits are
    // refused too.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

bool LanguageTexts::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const auto id = numeric(std::string_view(line).substr(0, tab));
        if (!id) continue;
        // A later line with the same number wins, also over an earlier load, as nothing is cleared
        // here. Further tabs stay in the text.
        texts_[*id] = unescape(std::string_view(line).substr(tab + 1));
    }
    loaded_ = true;
    return true;
}

std::string LanguageTexts::GetLangString(std::int32_t id) const {
    const auto it = texts_.find(id);
    if (it == texts_.end()) return {};
    // The text ends at its first NUL byte, if it has one.
    std::string s = it->second.substr(0, it->second.find('\0'));
    if (s.size() <= kMaxLangText) return s;
    std::size_t cut = kMaxLangText;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

void LanguageTexts::clear() {
    texts_.clear();
    loaded_ = false;
}

bool remove_old_language_marker(const std::string& folder) {
    const std::string path = folder + "/" + kOldLanguageMarker;
    struct stat st {};
    // lstat does not follow links, so a symbolic link of that name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

std::string translate_number(const LanguageTexts& texts, std::string_view text) {
    // A number without a text gives an empty string, not the number.
    if (const auto id = numeric(text)) return texts.GetLangString(*id);
    return std::string(text);
}

std::string translate_caption(const LanguageTexts& texts, std::string_view caption) {
    if (numeric(caption)) return translate_number(texts, caption);
    if (!caption.empty() && caption.back() == ':') {
        // "12:" becomes text 12 with the colon put back; "Name:" falls through unchanged.
        if (const auto id = numeric(caption.substr(0, caption.size() - 1))) return texts.GetLangString(*id) + ":";
    }
    return std::string(caption);
}

}  // namespace cvn::halvin
