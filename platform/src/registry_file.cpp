/*
 * Turns a registry tree into text and back. Parsing cuts the bytes into lines, checks the first
 * against the header and hands the rest to one LineParser, which puts values under the key line
 * seen last; the first bad line ends the parse. Formatting walks both roots depth-first and writes
 * a value as quoted text or a dword where its type and bytes allow, else as hex. The two
 * directions must change together, since an escape or data form the writer uses has to be one the
 * parser accepts.
 */
#include "registry_file.h"

#include <cstdio>

#include <cvnkit/byteio.h>

namespace cvn::platform {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && reg_name_equal(s.substr(0, prefix.size()), prefix);
}

// Hex number of 1 to 8 digits that fills the whole text.
std::optional<DWORD> parse_hex32(std::string_view s) {
    // Eight digits fill 32 bits exactly; a ninth would push the first one out of v.
    if (s.empty() || s.size() > 8) return std::nullopt;
    DWORD v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
        v = (v << 4) | static_cast<DWORD>(d);
    }
    return v;
}

// Reads the lines after the header in file order, keeping the current key from one line to the
// next. It holds references to the tree and the error, so both must outlive it.
class LineParser {
public:
    LineParser(RegistryTree& tree, RegistryFile::Error& error) : tree_(tree), error_(error) {}

    bool line(std::string_view s, std::size_t number) {
        number_ = number;
        if (s.empty() || s[0] == ';' || s[0] == '#') return true;
        if (s[0] == '[') return key_line(s);
        if (s[0] == '@' || s[0] == '"') return value_line(s);
        return fail("neither a key nor a value");
    }

private:
    // Returns false so that a caller can record the fault and leave in one statement.
    bool fail(const char* what) {
        error_.line = number_;
        error_.what = what;
        return false;
    }

    bool key_line(std::string_view s) {
        // Just the last character counts as the closing bracket. The length check keeps size() - 2
        // below from wrapping round.
        if (s.size() < 2 || s.back() != ']') return fail("key line without ']'");
        std::string_view path = s.substr(1, s.size() - 2);
        std::vector<std::string> names;
        for (;;) {
            std::size_t cut = path.find('\\');
            names.emplace_back(path.substr(0, cut));
            if (cut == std::string_view::npos) break;
            path.remove_prefix(cut + 1);
            // A rough stop while splitting, so that one huge line cannot build an endless list.
            // The exact limit is checked below, once the root name is gone and HKCR has added its
            // two names.
            if (names.size() > kMaxKeyDepth + 3) return fail("key nested too deep");
        }
        RegRoot root;
        const std::string first = names.front();
        names.erase(names.begin());
        if (reg_name_equal(first, "HKEY_LOCAL_MACHINE") || reg_name_equal(first, "HKLM")) {
            root = RegRoot::LocalMachine;
        } else if (reg_name_equal(first, "HKEY_CURRENT_USER") || reg_name_equal(first, "HKCU")) {
            root = RegRoot::CurrentUser;
        } else if (reg_name_equal(first, "HKEY_CLASSES_ROOT") || reg_name_equal(first, "HKCR")) {
            // Accepted for hand-written files; written back below HKLM.
            root = RegRoot::LocalMachine;
            // [HKCR\.txt] becomes Software\Classes\.txt below the local machine root.
            names.insert(names.begin(), {"Software", "Classes"});
        } else {
            return fail("unknown root key");
        }
        if (names.size() > kMaxKeyDepth) return fail("key nested too deep");
        for (const std::string& n : names)
            if (!reg_valid_key_name(n)) return fail("bad key name");
        // Points into the tree and receives the values of the following lines until the next key
        // line.
        key_ = &tree_.create(root, names);
        return true;
    }

    // A quoted text at s[i] (s[i] is '"'); i ends past the closing quote.
    bool quoted(std::string_view s, std::size_t& i, std::string& out) {
        ++i;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'x': {
                // Exactly two digits belong to the escape, so \x0ab is the byte 10 followed by the
                // letter b.
                if (i + 2 > s.size()) return fail("short \\x escape");
                int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
                if (hi < 0 || lo < 0) return fail("bad \\x escape");
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default: return fail("unknown escape");
            }
        }
        // Reached when the closing quote is missing and also when the line ends in a single
        // backslash.
        return fail("unterminated quote");
    }

    bool hex_bytes(std::string_view s, std::vector<BYTE>& out) {
        while (!s.empty()) {
            std::size_t cut = s.find(',');
            std::string_view item = s.substr(0, cut);
            // parse_hex32 takes up to eight digits; the limit of two makes sure the value fits a
            // BYTE.
            if (item.empty() || item.size() > 2) return fail("bad hex byte");
            auto v = parse_hex32(item);
            if (!v) return fail("bad hex byte");
            out.push_back(static_cast<BYTE>(*v));
            if (cut == std::string_view::npos) break;
            s.remove_prefix(cut + 1);
            // Without this check "c4," would pass as one byte, because the loop ends on empty
            // text. Text that is empty from the start is valid and means no data.
            if (s.empty()) return fail("trailing comma");
        }
        return true;
    }

    bool value_line(std::string_view s) {
        if (!key_) return fail("value before any key");
        std::string name;
        std::size_t i = 0;
        // '@' leaves the name empty, which is how the default value is stored.
        if (s[0] == '@') {
            i = 1;
        } else if (!quoted(s, i, name)) {
            return false;
        }
        if (i >= s.size() || s[i] != '=') return fail("no '=' after the value name");
        std::string_view data = s.substr(i + 1);
        DWORD type;
        std::vector<BYTE> bytes;
        if (!data.empty() && data[0] == '"') {
            std::string text;
            std::size_t j = 0;
            if (!quoted(data, j, text)) return false;
            if (j != data.size()) return fail("text after a string");
            type = 1;  // REG_SZ
            bytes.assign(text.begin(), text.end());
            // Puts back the ending NUL that append_value leaves out of the quoted text.
            bytes.push_back(0);
        } else if (starts_with_nocase(data, "dword:")) {
            auto v = parse_hex32(data.substr(6));
            if (!v) return fail("bad dword");
            type = 4;  // REG_DWORD, little-endian as on Windows
            // dword:00000102 is stored as the bytes 02 01 00 00.
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<BYTE>(*v >> (8 * b)));
        } else if (starts_with_nocase(data, "hex:")) {
            type = 3;  // REG_BINARY
            if (!hex_bytes(data.substr(4), bytes)) return false;
        } else if (starts_with_nocase(data, "hex(")) {
            std::size_t close = data.find("):");
            if (close == std::string_view::npos) return fail("bad hex type");
            // In hex(2):25,00 the "):" is found at 5, so the type is the one digit at 4 and the
            // bytes start at 7.
            auto t = parse_hex32(data.substr(4, close - 4));
            if (!t) return fail("bad hex type");
            type = *t;
            if (!hex_bytes(data.substr(close + 2), bytes)) return false;
        } else {
            return fail("unknown value data");
        }
        key_->set_value(name, type, std::move(bytes));
        return true;
    }

    RegistryTree& tree_;
    RegistryFile::Error& error_;
    // Null until the first key line, which is how value_line notices a value that has no key.
    RegKey* key_ = nullptr;
    std::size_t number_ = 0;
};

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test
        // below; unsigned, they are written as they are.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // A raw control byte could break the line format, so it is written as \x and two
            // digits, which with the NUL fill esc exactly.
            if (u < 0x20 || u == 0x7F) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", u);
                out += esc;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// A REG_SZ that is a plain C string: one NUL, at the end.
bool plain_string(const RegValue& v) {
    // Data "abc" plus NUL passes. "abc" without one, or "a", NUL, "b", NUL, fails and is written
    // as hex(1) so that no byte is lost.
    if (v.type != 1 || v.data.empty() || v.data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
        if (v.data[i] == 0) return false;
    return true;
}

void append_value(std::string& out, const RegValue& v) {
    if (v.name.empty()) out.push_back('@');
    else append_quoted(out, v.name);
    out.push_back('=');
    // The longest texts, such as hex(ffffffff): and dword:ffffffff, take 14 characters and a NUL.
    char buf[24];
    if (plain_string(v)) {
        append_quoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == 4 && v.data.size() == 4) {
        DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else {
        // Also takes REG_DWORD data that is not four bytes long, as hex(4). Empty data leaves
        // nothing after the colon, which hex_bytes accepts.
        if (v.type == 3) out += "hex:";
        else {
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out += buf;
        }
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
            out += buf;
        }
    }
    out.push_back('\n');
}

// Depth-first without recursion: a hostile file may nest 512 levels and the
// registry is called from threads with small stacks.
void append_keys(std::string& out, const RegKey& root) {
    struct Frame {
        const RegKey* key;
        std::size_t path_length;  // of `path` before this key's name
    };
    std::string path = root.name();
    std::vector<Frame> stack{{&root, 0}};
    bool first = true;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (!first) {
            // Cuts path back to the parent before adding this name. After R\a\b, the sibling c of
            // a has path_length 1, so path becomes R and then R\c.
            path.resize(f.path_length);
            path += '\\';
            path += f.key->name();
        }
        // A root is written only when it holds values: it always exists.
        if (!first || !f.key->values().empty()) {
            out += '[';
            out += path;
            out += "]\n";
            for (const RegValue& v : f.key->values()) append_value(out, v);
        }
        first = false;
        const auto& kids = f.key->children();
        // Pushed last to first, so that they are popped and written in the order children() has
        // them.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({it->second.get(), path.size()});
    }
}

}  // namespace

std::optional<RegistryTree> RegistryFile::parse(std::string_view bytes, Error* error) {
    Error local;
    Error& err = error ? *error : local;
    RegistryTree tree;
    if (bytes.empty()) return tree;
    LineParser parser(tree, err);
    std::size_t number = 0;
    while (!bytes.empty()) {
        std::size_t cut = bytes.find('\n');
        std::string_view line = bytes.substr(0, cut);
        bytes.remove_prefix(cut == std::string_view::npos ? bytes.size() : cut + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        ++number;
        if (number == 1) {
            // Compared after the line's trailing blanks and CR are gone, so a file saved with CRLF
            // line ends is still recognised.
            if (line != kHeader) {
                err = {1, "not a registry file"};
                return std::nullopt;
            }
            continue;
        }
        // The tree built so far is dropped, so a caller gets the whole file or nothing.
        if (!parser.line(line, number)) return std::nullopt;
    }
    return tree;
}

std::string RegistryFile::format(const RegistryTree& tree) {
    std::string out(kHeader);
    out.push_back('\n');
    append_keys(out, tree.root(RegRoot::LocalMachine));
    append_keys(out, tree.root(RegRoot::CurrentUser));
    return out;
}

}  // namespace cvn::platform

