/*
 * Puts the requested frame on paper: label lines, the picture and the typed comments. PrintFrame
 * drives the order: it gets the image bytes, loads them into the printer to learn their pixel
 * size, has layout_page work out positions in millimetres, draws those, then wraps and places the
 * comments and ends the document. The layout functions keep no state and draw nothing; they know
 * the printer only as an ITextMeasure, so their results depend on its text metrics and their
 * arguments alone.
 */
#include "printframe.h"

#include "player.h"
#include "saveframe.h"

#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cvn::halvin {

using cvn::platform::trace;

namespace {

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character are all 0x80 or above and
// pass through, so an accented small letter stays small.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Bytes of the UTF-8 sequence that starts at s[i] (1 for a stray byte).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII below without
    // this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is clipped, so callers never step past s.size().
    return std::min(n, s.size() - i);
}

}  // namespace

// 96 pixels at 96 dpi give 25.4 mm; a zero or negative dpi gives 0 instead of a division by zero.
double pixels_to_mm(std::int32_t pixels, double dpi) { return dpi > 0 ? double(pixels) * 25.4 / dpi : 0; }

// Day and month names are English whatever language the labels use. The weekday indexes kDays, so
// 0 has to mean Sunday.
std::string long_date_text(DateValue d) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    const CivilTime c = civil_of(d);
    const int weekday = weekday_of_days(days_from_civil(c.year, c.month, c.day));
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d", kDays[weekday], c.day, kMonths[c.month - 1], c.year);
    return text;
}

std::string time_text(DateValue d) {
    const CivilTime c = civil_of(d);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return text;
}

PageLayout layout_page(const LanguageTexts& texts, const LabelFacts& facts, Size picture_pixels, double dpi_x,
                       double dpi_y, ITextMeasure& measure) {
    auto label = [&](std::int32_t id) { return upper(texts.GetLangString(id)); };
    const std::string index = std::to_string(facts.index);
    const PrintFont normal{kLabelPoints, false}, bold{kLabelPoints, true};

    PageLayout page;
    const std::string a = label(kTextDate) + ": " + facts.date_text + "  " + label(kTextTime) + ": " + facts.time_text;
    const std::string b = label(kTextRecording) + ": " + facts.name + "  " + label(kTextFrame) + ": " + index;
    // The block is as wide as the wider of two joined lines, date with time and recording with
    // frame, measured in normal weight. These strings are only measured; the lines drawn are built
    // further down.
    page.block_width = std::max({measure.text_width(a, normal), measure.text_width(b, normal), 0.0});
    // Centred, then moved 5 mm left, but never nearer than 10 mm to the edge: a width of 100 gives
    // 55 - 5 = 50, a width of 190 gives 5, raised to 10.
    page.block_x = std::max(10.0, (kPageWidthMm - page.block_width) / 2 - 5);
    const double x = page.block_x;
    page.rule = PrintLine{x, 10, x + page.block_width, 10};

    const double line_height = measure.text_height(normal);
    double y = 20;
    // A bold label at `at`, its value in normal weight after label + ": ";
    // the x just past the value.
    auto labelled = [&](double at, const std::string& name, const std::string& value) {
        page.labels.push_back(PrintItem{at, y, name + ":", bold});
        // The space after the colon is measured but not drawn; it makes the gap before the value.
        const double vx = at + measure.text_width(name + ": ", bold);
        if (!value.empty()) page.labels.push_back(PrintItem{vx, y, value, normal});
        return vx;
    };
    const double date_x = labelled(x, label(kTextDate), facts.date_text);
    // The time shares the date's line, two spaces after it.
    labelled(date_x + measure.text_width(facts.date_text + "  ", normal), label(kTextTime), facts.time_text);
    // The lambda holds y by reference, so each step moves the labels that follow.
    y += line_height;
    labelled(x, label(kTextRecordingName), facts.name);
    y += line_height;
    labelled(x, label(kTextFrame), index);
    y += line_height;
    labelled(x, label(kTextPicture), "");

    const double w = pixels_to_mm(picture_pixels.w, dpi_x), h = pixels_to_mm(picture_pixels.h, dpi_y);
    const double xp = (kPageWidthMm - w) / 2;
    // The last label line starts at 20 + 3 line heights, and the picture's top lies 10 mm below
    // that start: with 4 mm lines, 32 and 42. The 5 mm shift to the left matches the label
    // block's.
    page.picture = PrintPicture{xp - 5, 3 * line_height + 20 + 10, w, h};
    page.comments_x = xp - 5;
    page.comments_y = page.picture.y + h + 10;
    page.wrap_limit = std::round(w);
    return page;
}

std::vector<std::string> wrap_comment(std::string_view text, double limit, ITextMeasure& measure, PrintFont font) {
    std::vector<std::string> lines;
    auto fits = [&](std::string_view s) { return measure.text_width(s, font) <= limit; };
    // A word wider than the limit on its own: as many characters per line
    // as fit (at least one).
    auto add_word = [&](std::string& line, std::string_view word) {
        // With room for four characters, "abcdefghij " puts out "abcd" and "efgh" and leaves "ij "
        // in `line`, where following words can join it.
        while (!fits(word)) {
            std::size_t cut = 0;
            while (cut < word.size()) {
                const std::size_t next = cut + utf8_length(word, cut);
                // The check is skipped for the first character, so every pass takes at least one
                // and the loop ends even when a single character is too wide.
                if (cut > 0 && !fits(word.substr(0, next))) break;
                cut = next;
            }
            if (cut >= word.size()) break;
            lines.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        line = word;
    };
    std::size_t start = 0;
    // An empty text gives one empty line, and a line break at the very end adds one: start then
    // equals text.size(), which is still a valid position for substr.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view paragraph = text.substr(start, end - start);
        // Drops the carriage return of a CR LF line end, which would otherwise be measured and
        // printed.
        if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
        if (fits(paragraph)) {
            lines.emplace_back(paragraph);
        } else {
            std::string line;
            std::size_t at = 0;
            while (at < paragraph.size()) {
                const std::size_t space = paragraph.find(' ', at);
                const std::size_t cut = space == std::string_view::npos ? paragraph.size() : space + 1;
                const std::string_view word = paragraph.substr(at, cut - at);
                at = cut;
                if (line.empty()) {
                    add_word(line, word);
                } else if (fits(line + std::string(word))) {
                    line += word;
                } else {
                    lines.push_back(line);
                    add_word(line, word);
                }
            }
            if (!line.empty()) lines.push_back(line);
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

std::vector<PrintItem> place_comment_lines(const std::vector<std::string>& lines, double x, double y,
                                           double page_height, ITextMeasure& measure, PrintFont font) {
    std::vector<PrintItem> items;
    const double h = measure.text_height(font);
    int page = 0;
    for (const std::string& line : lines) {
        // On a 297 mm page with 4 mm lines, a line at 283 ends at 287 and stays; one at 284 moves
        // on. The first condition turns paging off when not even one line fits between the
        // margins, where every line would otherwise start a new page.
        if (page_height > 2 * kPageMarginMm + h && y + h > page_height - kPageMarginMm) {
            ++page;
            y = kPageMarginMm;
        }
        items.push_back(PrintItem{x, y, line, font, page});
        y += h;
    }
    return items;
}

void PrintFrame(PlayerCore& core, IFrameDialogs& dialogs, IFramePrinter& printer, IPrompt& prompt,
                const LanguageTexts& texts, TimeZones& zones, const std::string& caption) {
    IRecording* rec = core.recording();
    if (!rec || !printer.installed()) return;
    if (!printer.choose()) return;
    const std::int32_t n = core.requested_index();
    FileTime date = 0;
    // `date` is set only when bytes come back, so it is not used before the check below.
    const std::vector<std::uint8_t> bytes = frame_picture_bytes(core, &date);
    if (bytes.empty()) {
        trace("halvin: frame %d has no picture to print\n", int(n));
        return;
    }
    // Cancels the job before showing the message, so no unfinished job waits on the user's answer.
    auto fail = [&](const std::string& error) {
        trace("halvin: printing frame %d failed: %s\n", int(n), error.c_str());
        printer.abort();
        prompt.message(error, caption, Icon::Critical);
    };
    // Loading comes before the layout, which needs the pixel size, and before draw_picture, which
    // is given only a place.
    const std::optional<Size> size = printer.load_picture(bytes);
    if (!size) return fail("The picture of frame " + std::to_string(n) + " cannot be read.");

    const DateValue local = zones.UTCToLocal(FileTimeToDate(date).date);
    const LabelFacts facts{long_date_text(local), time_text(local), rec->RecName(), n};
    const PageLayout page = layout_page(texts, facts, *size, printer.screen_dpi_x(), printer.screen_dpi_y(), printer);
    printer.draw_line(page.rule);
    for (const PrintItem& item : page.labels) printer.draw_text(item);
    printer.draw_picture(page.picture);

    // The comments are asked for after the page is drawn. An empty answer just leaves them out;
    // the document is still ended and printed.
    const std::string comments =
        dialogs.comments(texts.GetLangString(kTextComments), texts.GetLangString(kTextNext));
    if (!comments.empty()) {
        const PrintFont font{kCommentPoints, false};
        const auto lines = wrap_comment(comments, page.wrap_limit, printer, font);
        for (const PrintItem& item :
             place_comment_lines(lines, page.comments_x, page.comments_y, printer.page_height_mm(), printer, font))
            printer.draw_text(item);
    }
    if (const auto error = printer.end_document()) fail(*error);
}

}  // namespace cvn::halvin
