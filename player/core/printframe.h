// The print button: one page with a block of label lines (date, time,
// recording name, frame number), the picture at its screen size and the
// comments typed in frmImageDesc, word-wrapped to the picture's width.
// Everything is laid out here in millimetres from the page's top-left
// corner; the printer behind IFramePrinter measures text and draws.
#pragma once

#include "interfaces.h"
#include "langtexts.h"
#include "timezones.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::halvin {

class PlayerCore;
class IFrameDialogs;

// Label texts (upper-cased on the page) and the comments window's texts.
enum PrintTextId : std::int32_t {
    kTextComments = 115,
    kTextNext = 186,
    kTextDate = 220,
    kTextTime = 221,
    kTextRecording = 222,
    kTextPicture = 223,
    kTextRecordingName = 224,
    kTextFrame = 225,
};

// The page is taken as 210 mm wide (A4); other papers print off centre.
inline constexpr double kPageWidthMm = 210;
inline constexpr double kLabelPoints = 10.5;
inline constexpr double kCommentPoints = 10;
// Where comments go on when they run past a page's bottom.
inline constexpr double kPageMarginMm = 10;

struct PrintFont {
    double points = kLabelPoints;
    bool bold = false;
};

// Text metrics of the printer's monospace face, in millimetres.
class ITextMeasure {
public:
    virtual ~ITextMeasure() = default;
    virtual double text_width(std::string_view text, PrintFont font) = 0;
    virtual double text_height(PrintFont font) = 0;
};

struct PrintLine {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
// Text whose top-left corner is at (x, y) on page `page` (0 first).
struct PrintItem {
    double x = 0, y = 0;
    std::string text;
    PrintFont font;
    int page = 0;
};
struct PrintPicture {
    double x = 0, y = 0, w = 0, h = 0;
};

// What the label lines say.
struct LabelFacts {
    std::string date_text;  // long date, local time
    std::string time_text;  // hh:mm:ss
    std::string name;       // the recording's name
    std::int32_t index = 0;
};

struct PageLayout {
    double block_width = 0, block_x = 0;
    PrintLine rule;
    std::vector<PrintItem> labels;
    PrintPicture picture;
    // Where the comments start, and their wrap width (the picture's width,
    // rounded).
    double comments_x = 0, comments_y = 0;
    double wrap_limit = 0;
};

// Pixels shown at `dpi` as millimetres.
double pixels_to_mm(std::int32_t pixels, double dpi);
// "Friday, 12 December 2025" and "08:00:00".
std::string long_date_text(DateValue d);
std::string time_text(DateValue d);

PageLayout layout_page(const LanguageTexts& texts, const LabelFacts& facts, Size picture_pixels, double dpi_x,
                       double dpi_y, ITextMeasure& measure);

// The comment's lines for a wrap width: a text no wider than the limit is
// one line; a wider one is cut after every space (each word keeps its
// trailing space) and the words fill lines up to the limit. Line breaks
// typed in the comment start new lines; a word wider than the limit is
// broken between characters. No length limit.
std::vector<std::string> wrap_comment(std::string_view text, double limit, ITextMeasure& measure, PrintFont font);

// The comment lines from (x, y) down, one text height apart; a line that
// would pass the page's bottom margin goes on the next page at the top
// margin.
std::vector<PrintItem> place_comment_lines(const std::vector<std::string>& lines, double x, double y,
                                           double page_height, ITextMeasure& measure, PrintFont font);

// The printer: its dialog, the picture, drawing and the end of the job.
class IFramePrinter : public ITextMeasure {
public:
    // False when no printer is installed (the button does nothing then).
    virtual bool installed() = 0;
    // The printer dialog: false when cancelled.
    virtual bool choose() = 0;
    // Loads a picture from image file bytes (JPEG or bitmap): its size in
    // pixels, nullopt when the bytes are no picture.
    virtual std::optional<Size> load_picture(std::span<const std::uint8_t> bytes) = 0;
    virtual double screen_dpi_x() = 0;
    virtual double screen_dpi_y() = 0;
    virtual double page_height_mm() = 0;
    virtual void draw_line(const PrintLine& line) = 0;
    virtual void draw_text(const PrintItem& item) = 0;
    // The loaded picture at its place.
    virtual void draw_picture(const PrintPicture& place) = 0;
    // Ends the document (the page is printed): the error text on failure.
    virtual std::optional<std::string> end_document() = 0;
    // Cancels the job.
    virtual void abort() = 0;
};

// The print button's handler.
void PrintFrame(PlayerCore& core, IFrameDialogs& dialogs, IFramePrinter& printer, IPrompt& prompt,
                const LanguageTexts& texts, TimeZones& zones, const std::string& caption);

}  // namespace cvn::halvin
