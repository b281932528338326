// Event texts of a recording: loaded once per recording, shown under the
// picture while a frame lies up to two seconds after an event, marked on
// the strip under the position slider, and the targets of the previous and
// next text buttons. Event and frame dates are both UTC FILETIME ticks,
// compared as integers to the tick (an event at 10:00:05.500 shows from the
// frame dated 10:00:05.500 or later, not from the one 20 ms before it): the
// two-second window holds exactly, with no tolerance to tune.
#pragma once

#include "interfaces.h"
#include "timezones.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace cvn::halvin {

class EventTexts {
public:
    struct Record {
        FileTime date = 0;  // UTC
        std::string text;   // kTextLength bytes, padded with spaces
    };
    static constexpr std::size_t kTextLength = 2048;
    static constexpr FileTime kWindow = 2 * kTicksPerSecond;
    static constexpr const char* kLoadingMessage = "Cargando textos...";

    // Reads every text of the recording (local dates turned to UTC) with a
    // progress window shown meanwhile; what was read before a failure stays.
    // Returns the number of records.
    std::size_t Load(IRecording& rec, IView& view, TimeZones& zones);
    void clear() { records_.clear(); }
    bool empty() const { return records_.empty(); }
    const std::vector<Record>& records() const { return records_; }
    void add(FileTime utc, const std::string& text);

    // The text of the last event at most two seconds before `d` (or at it),
    // without leading and trailing spaces; empty when there is none.
    std::string EventTextAt(FileTime d) const;
    // The latest event more than two seconds before `d` (the one shown now is
    // passed over), and the first event after `d`.
    std::optional<FileTime> PreviousTextDate(FileTime d) const;
    std::optional<FileTime> NextTextDate(FileTime d) const;
    // Left edges of the markers on a strip `strip_width` pixels wide for a
    // slider of that span whose value 0 lies at `start`: whole seconds from
    // the start times (strip width - 5) / (max - min). An empty span (max ==
    // min) gives no markers.
    std::vector<std::int32_t> MarkerPositions(SliderSpan span, FileTime start, std::int32_t strip_width) const;

private:
    std::vector<Record> records_;
};

// A text cut or padded with spaces to `length` bytes; a cut never splits a
// UTF-8 sequence (the bytes of a split one become spaces).
std::string fixed_length_text(const std::string& text, std::size_t length);

}  // namespace cvn::halvin
