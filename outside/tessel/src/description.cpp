// The description file: "key=value" lines. Unknown keys are skipped so that
// later writers may add facts; a key given twice, a line without "=", a
// missing format version or codec, or a value out of range refuses the file.
#include <charconv>
#include <set>

#include "format.h"
#include "tessel_writer.h"

namespace cvn::tessel {

namespace {

// The limit applies to the line before trimming, so trailing blanks and a CR count towards it.
constexpr std::size_t kMaxLineBytes = 4096;

// The result is a view into the caller's text, not a copy. CR is stripped at the end only, which
// lets CR LF lines read like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole of v must be one decimal number: from_chars takes no leading blank or plus sign, and
// the end test refuses "12x". An empty or overflowing value gives an error code. When the result
// is false, out may still hold a number outside lo..hi, so it is used only on true.
bool to_int(std::string_view v, long long lo, long long hi, long long& out) {
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && end == v.data() + v.size() && out >= lo && out <= hi;
}

// Names and texts stay on one line.
std::string one_line(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c == '\n' || c == '\r') c = ' ';
    return r;
}

}  // namespace

std::string format_description(const RecordingInfo& info) {
    std::string s = "tessel=1\n";
    // A line break inside the name would start a new line that parse_description reads as a key of
    // its own, so one_line turns it into a blank.
    s += "name=" + one_line(info.name) + "\n";
    const char* codec = format::codec_name(info.codec);
    s += std::string("codec=") + (codec ? codec : "mxpeg") + "\n";
    if (info.width > 0 && info.height > 0)
        s += "width=" + std::to_string(info.width) + "\nheight=" + std::to_string(info.height) + "\n";
    s += "frames=" + std::to_string(info.frames) + "\n";
    if (info.has_audio) s += "audio_format=" + std::to_string(info.audio_format) + "\n";
    s += std::string("texts=") + (info.texts ? "1" : "0") + "\n";
    s += std::string("watermark=") + (info.watermark ? "1" : "0") + "\n";
    if (info.watermark) s += "check_bytes=" + std::to_string(info.check_bytes) + "\n";
    return s;
}

// Keys may come in any order, so whatever depends on two keys or on a missing one waits until the
// loop ends. On false, why names the cause and info may be half filled.
bool parse_description(std::string_view text, RecordingInfo& info, std::string& why) {
    info = RecordingInfo{};
    std::set<std::string, std::less<>> seen;
    bool version = false, codec = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack its newline: find then gives npos, substr takes the rest, and all
        // the text is consumed, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.size() > kMaxLineBytes) {
            why = "line " + std::to_string(line_no) + " is longer than " + std::to_string(kMaxLineBytes) + " bytes";
            return false;
        }
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits the line, so "name=a=b" gives the value "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            why = "line " + std::to_string(line_no) + " has no '='";
            return false;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        // This runs before the key is recognised, so an unknown key given twice refuses the text
        // as well.
        if (!seen.emplace(key).second) {
            why = "key '" + std::string(key) + "' given twice";
            return false;
        }
        long long n = 0;
        auto number = [&](long long lo, long long hi) {
            if (to_int(value, lo, hi, n)) return true;
            why = "key '" + std::string(key) + "' has a bad value";
            return false;
        };
        if (key == "tessel") {
            if (!number(1, 1)) return false;
            version = true;
        } else if (key == "name") {
            info.name = std::string(value);
        } else if (key == "codec") {
            const int c = format::codec_from_name(value);
            if (c < 0) {
                why = "unknown codec '" + std::string(value) + "'";
                return false;
            }
            info.codec = static_cast<std::uint8_t>(c);
            codec = true;
        } else if (key == "audio_format") {
            if (!number(0, 0xFFFF)) return false;
            info.audio_format = static_cast<std::uint16_t>(n);
            format::AudioLayout layout;
            if (!format::audio_layout(info.audio_format, layout)) {
                why = "unknown audio codec " + std::to_string(n & 0xFF);
                return false;
            }
            info.has_audio = true;
        } else if (key == "texts" || key == "watermark") {
            if (!number(0, 1)) return false;
            (key == "texts" ? info.texts : info.watermark) = n == 1;
        } else if (key == "check_bytes") {
            if (!number(0, format::kMaxCheckBytes)) return false;
            info.check_bytes = static_cast<std::uint32_t>(n);
        } else if (key == "width" || key == "height" || key == "frames") {
            // The upper bound keeps the cast to 32 bits lossless; negative values are refused.
            if (!number(0, INT32_MAX)) return false;
            (key == "width" ? info.width : key == "height" ? info.height : info.frames) = static_cast<std::int32_t>(n);
        }
    }
    if (!version || !codec) {
        why = !version ? "no format version (tessel=1)" : "no codec";
        return false;
    }
    // check_bytes may stand before watermark in the text, so the two are settled here: without a
    // watermark a given count is dropped, with one a missing count becomes 4, and an explicit 0
    // stays 0.
    if (!info.watermark) info.check_bytes = 0;
    else if (!seen.contains("check_bytes")) info.check_bytes = 4;
    return true;
}

}  // namespace cvn::tessel
