// Yorel, the language texts: numbered texts from a text table file beside
// the program ("Yorel.txt": one "number<TAB>text" line each, "\n" and "\\"
// escapes, '#' comment lines), and the form translation rule.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cvn::halvin {

inline constexpr const char* kLanguageFile = "Yorel.txt";
inline constexpr const char* kOldLanguageMarker = "def.lng";
// The program's own string table: number 101.
inline constexpr const char* kProgramTitle = "VeloranCLIENT 8";
inline constexpr const char* kLanguageError = "Language library error.";
// Plain texts beside the numbered ones, for what the language table has no
// text of: the decoder component missing, and frames lost from a damaged
// recording (the count and the frame the file ends after filled in).
inline constexpr const char* kDecoderMissing =
    "The decoder component Vexal.Vexal.1 is not registered (or did not start), so no picture of the recording "
    "can be shown.\n\nRegister it with: cvnregsvr /path/to/libVexal.so\n(into the registry folder the "
    "environment's CVN_REGISTRY names; a build tree registers it in its own: CVN_REGISTRY=build/registry).";
inline constexpr const char* kFramesMissing =
    "%d of the %d frames of this recording are missing: its frame file ends after frame %d. The frames that are "
    "there play.";
// GetLangString reads at most 512 bytes with the terminator.
inline constexpr std::size_t kMaxLangText = 511;

// Text numbers the player asks for.
enum LangText : std::int32_t {
    kTextOpenFailed = 1028,
    // Tool tips of the main window's buttons.
    kTextTipOpen = 2001,
    kTextTipPrint = 2002,
    kTextTipSave = 2003,
    kTextTipStretch = 2004,
    kTextTipFit = 2005,
    kTextTipZoom = 2006,
    kTextTipWatermark = 2007,
    kTextTipPlay = 2011,
    kTextTipBack = 2012,
    kTextTipForward = 2013,
    kTextTipPause = 2014,
    kTextTipStop = 2015,
    kTextTipVolume = 2016,
    kTextTipPrevText = 2017,
    kTextTipNextText = 2018,
};

class LanguageTexts {
public:
    // Reads the table; false when the file cannot be opened (texts stay
    // empty). Lines that are not "number<TAB>text" are skipped.
    bool load(const std::string& path);
    bool loaded() const { return loaded_; }
    // The text of that number, cut to 511 bytes (never inside a UTF-8
    // sequence); empty when there is none.
    std::string GetLangString(std::int32_t id) const;
    void clear();

private:
    std::map<std::int32_t, std::string> texts_;
    bool loaded_ = false;
};

// Deletes "def.lng" in the folder when it is a regular file (not a folder,
// link or device, which are left alone); true when one was removed.
bool remove_old_language_marker(const std::string& folder);

// LoadLanguage: the marker, then the table beside the program. false on
// success; true after `show_error`(text, title) was called.
template <class ShowError>
bool LoadLanguage(LanguageTexts& texts, const std::string& folder, ShowError show_error) {
    remove_old_language_marker(folder);
    texts.clear();
    if (texts.load(folder + "/" + kLanguageFile)) return false;
    show_error(std::string(kLanguageError), std::string(kProgramTitle));
    return true;
}

// A numeric caption or tool tip ("115", " 7 ") is replaced by its text;
// anything else stays.
std::string translate_number(const LanguageTexts& texts, std::string_view text);
// As translate_number, and a label's "105:" becomes text 105 followed by ":".
std::string translate_caption(const LanguageTexts& texts, std::string_view caption);

}  // namespace cvn::halvin
