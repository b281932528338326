/*
 * Reads a recording's event texts into a list sorted by UTC date and answers date questions from
 * it: the text to show at a date, the neighbouring events and the marker positions. Load fills the
 * list and sorts it once at the end; the queries then walk it in order and change nothing. Records
 * put in through add alone are not sorted, so they must come in date order.
 */
#include "eventtexts.h"

#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <exception>

namespace cvn::halvin {

using cvn::platform::trace;

std::string fixed_length_text(const std::string& text, std::size_t length) {
    if (text.size() <= length) return text + std::string(length - text.size(), ' ');
    // text[cut] is the first byte dropped. With length 4 and a two-byte character at bytes 3 and
    // 4, cut goes back to 3 and one space fills the gap.
    std::size_t cut = length;
    // Back off to the start of a sequence the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + std::string(length - cut, ' ');
}

void EventTexts::add(FileTime utc, const std::string& text) {
    records_.push_back(Record{utc, fixed_length_text(text, kTextLength)});
}

std::size_t EventTexts::Load(IRecording& rec, IView& view, TimeZones& zones) {
    std::unique_ptr<IProgress> progress = view.open_progress();
    if (progress) {
        progress->Msg(kLoadingMessage);
        progress->SetVal(0);
    }
    view.pump_messages();
    // Emptied before LoadTexts, so a recording without texts does not keep those of the one
    // before.
    records_.clear();
    try {
        if (rec.LoadTexts() < 0) {
            trace("halvin: the recording's event texts cannot be loaded\n");
            return 0;
        }
        const std::int32_t n = rec.TextCount();
        if (n > 0) records_.reserve(static_cast<std::size_t>(n));
        // The count is asked for again on each pass; n serves only the reserve and the trace.
        for (std::int32_t i = 0; i < rec.TextCount(); ++i) {
            std::string text;
            FileTime local = 0;
            if (!rec.GetText(i, text, local)) {
                trace("halvin: event text %d of %d cannot be read; keeping the %d read before\n", int(i), int(n),
                      int(i));
                break;
            }
            DateMs d = FileTimeToDate(local);
            d.date = zones.LocalToUTC(d.date);
            add(DateToFileTime(d), text);
            view.pump_messages();
        }
    } catch (const std::exception& e) {
        // Not passed on: the records read so far still go through the sort below.
        trace("halvin: loading event texts failed after %zu: %s\n", records_.size(), e.what());
    }
    // The walks below stop at the first later event. The recording gives
    // its texts in date order, but their local dates turned to UTC across
    // the hour a clock goes back can step back: keep the records sorted.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const Record& a, const Record& b) { return a.date < b.date; });
    return records_.size();
}

namespace {

std::string trim_spaces(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    // A text of spaces alone must leave here, as substr would throw on npos.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string EventTexts::EventTextAt(FileTime d) const {
    const Record* found = nullptr;
    for (const Record& r : records_) {
        if (d < r.date) break;
        // Later matches replace earlier ones. With events at 0 s and 1 s, a date of 1.5 s gives
        // the second, and so does 3 s; just after 3 s there is none.
        if (r.date + kWindow >= d) found = &r;
    }
    return found ? trim_spaces(found->text) : std::string();
}

std::optional<FileTime> EventTexts::PreviousTextDate(FileTime d) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->date + kWindow < d) return it->date;
    return std::nullopt;
}

std::optional<FileTime> EventTexts::NextTextDate(FileTime d) const {
    for (const Record& r : records_)
        if (r.date > d) return r.date;
    return std::nullopt;
}

std::vector<std::int32_t> EventTexts::MarkerPositions(SliderSpan span, FileTime start,
                                                      std::int32_t strip_width) const {
    std::vector<std::int32_t> xs;
    const std::int64_t range = std::int64_t(span.maximum) - span.minimum;
    if (range == 0) return xs;
    const std::int64_t base = whole_seconds_1601(start);
    for (const Record& r : records_) {
        const std::int64_t s = whole_seconds_1601(r.date) - base;
        // Strip 205 wide, range 100, event 30 seconds in: 30 * 200 / 100 = 60. Events outside the
        // span are not clipped.
        xs.push_back(static_cast<std::int32_t>(s * (std::int64_t(strip_width) - 5) / range));
    }
    return xs;
}

}  // namespace cvn::halvin
