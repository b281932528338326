// The save button: the shown frame written to a file, as its stored JPEG
// bytes for JPEG recordings and as a 24-bit bitmap file for every other
// codec. The file dialog and the replace question sit behind IFrameDialogs
// so that tests answer them; the file is replaced only once the new one is
// complete on disk.
#pragma once

#include "interfaces.h"
#include "langtexts.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvn::halvin {

class PlayerCore;

inline constexpr std::int32_t kTextReplaceFile = 1034;
inline constexpr std::size_t kBitmapFileHeaderBytes = 14;
// File header, the 40-byte info header and one empty colour entry.
inline constexpr std::uint32_t kBitmapPixelOffset = 58;

// What the save dialog offers for a codec.
struct SaveChoice {
    std::string file_name;    // "Frame17.bmp"
    std::string filter_name;  // "Windows Bitmap"
    std::string pattern;      // "*.bmp"
};
SaveChoice save_choice(std::uint8_t codec, std::int32_t index);

// A bitmap file of the picture: "BM", file size, pixel offset 58, the info
// header as held (width W, height -H: rows top-down, 24 bits, no
// compression), the empty colour entry, then the rows. Rows are padded to a
// multiple of 4 bytes as every bitmap reader expects; file size and image
// size count the padded rows. Empty when the bitmap has no picture.
std::vector<std::uint8_t> bitmap_file_bytes(const CCVNM4Dib& bitmap);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`: an existing file is replaced only by a complete
// new one and stays as it was when anything fails. The error text (errno's
// description with the path) on failure, nullopt on success.
std::optional<std::string> write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes);

enum class Answer { Yes, No, Cancel };

// The dialogs of the save and print buttons (the common dialog control and
// frmImageDesc).
class IFrameDialogs {
public:
    virtual ~IFrameDialogs() = default;
    // The save dialog: the chosen path, nullopt when cancelled.
    virtual std::optional<std::string> save_file(const SaveChoice& choice) = 0;
    // A question with Yes, No and Cancel.
    virtual Answer ask(const std::string& text, const std::string& title) = 0;
    // frmImageDesc, modal: the comments typed (empty when it was closed by
    // its close box).
    virtual std::string comments(const std::string& caption, const std::string& button) = 0;
};

// The picture of the requested frame as image file bytes: the stored bytes
// of a JPEG frame, else the bitmap file of the frame bitmap when it holds
// that frame's picture. Empty when there is none. `date` gets the frame's
// date (UTC).
std::vector<std::uint8_t> frame_picture_bytes(PlayerCore& core, FileTime* date);

// The save button's handler.
void SaveFrame(PlayerCore& core, IFrameDialogs& dialogs, IPrompt& prompt, const LanguageTexts& texts,
               const std::string& caption);

}  // namespace cvn::halvin
