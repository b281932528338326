// The store's text format, line by line (a .reg-like layout a person can
// read and mend):
//
//   CVNREG 1
//   [HKEY_LOCAL_MACHINE\Software\corvane\Sorbin]
//   "IGMPMode"=dword:00000001
//   @="default value"
//   "TZI"=hex:c4,ff,ff,ff
//   "Path"=hex(2):25,00
//
// The first line names the format. "[root\key\...]" starts a key (a key
// line with no values below it is an empty key; the keys above it exist
// too). "@" is the default value's name. Quoted names and strings escape
// '\' '"' as \\ \", and tab, CR, LF and other control bytes as \t \r \n
// \xHH; other bytes stand for themselves. A string stands for REG_SZ bytes
// with one NUL at the end; data that is not such a string (or a DWORD of
// four bytes) is written as hex bytes with its type, so every value comes
// back byte for byte. Empty lines and lines starting with ';' or '#' are
// ignored. Any other line makes the whole file unreadable: the reader
// never guesses at damaged contents.
#pragma once

#include "registry_tree.h"

#include <optional>
#include <string>
#include <string_view>

namespace cvn::platform {

class RegistryFile {
public:
    static constexpr std::string_view kHeader = "CVNREG 1";

    struct Error {
        std::size_t line = 0;  // 1-based
        std::string what;
    };

    // The tree held by bytes (any bytes: the reader never reads past them
    // and never throws on content), or the first fault. Zero bytes are an
    // empty registry.
    static std::optional<RegistryTree> parse(std::string_view bytes, Error* error = nullptr);
    static std::string format(const RegistryTree& tree);
};

}  // namespace cvn::platform
