// CPlayTime: the play clock, a FILETIME (100-ns ticks, UTC) that the timer
// steps and the recording's frame dates move.
#pragma once

#include "timefuncs.h"

namespace cvn::halvin {

class CPlayTime {
public:
    FileTime DateTime = 0;

    // A new clock reads 30 December 1899 00:00:00.000.
    CPlayTime() : DateTime(DateToFileTime({})) {}

    DateValue FullDate() const { return civil_date().date; }
    // Keeps the milliseconds, replaces the rest.
    void SetFullDate(DateValue d) { DateTime = DateToFileTime({d, Millisecond()}); }
    std::int16_t Millisecond() const { return civil_date().ms; }
    // Keeps the whole seconds.
    void SetMillisecond(std::int16_t ms) { DateTime = DateToFileTime({FullDate(), ms}); }
    void AddMilliseconds(std::int32_t ms) { DateTime += FileTime(ms) * kTicksPerMs; }
    // Sub-millisecond steps: 1/32 of a 20 ms interval is 6250 ticks.
    void AddTicks(FileTime ticks) { DateTime += ticks; }

private:
    // Unlike FileTimeToDate, a clock at FILETIME 0 keeps its real date.
    DateMs civil_date() const {
        const FileTime date0 = DateToFileTime({});
        const FileTime since = DateTime - date0;
        std::int64_t s = since / kTicksPerSecond;
        FileTime rest = since % kTicksPerSecond;
        if (rest < 0) {
            rest += kTicksPerSecond;
            --s;
        }
        return DateMs{DateValue{s}, static_cast<std::int16_t>(rest / kTicksPerMs)};
    }
};

}  // namespace cvn::halvin
