/*
 * Turns a packed property record into a Props by walking one bounds-checked cursor through it. The
 * fixed fields and the exclusion regions are read alike for both kinds; then the kind decides
 * whether two event fields or the region and condition lists follow. The cursor works without
 * offsets, so the reads must stay in record order.
 */
#include "AnalyticsProps.h"

#include <algorithm>
#include <cstring>

namespace cvn::lumeral::analytics {
namespace {

// Reads fields in order; once a field runs past the end every later read
// fails, so the lists that follow a short one come out empty.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    template <class T>
    bool read(T& out) {
        // m_at never passes m_size, so the subtraction cannot wrap. The flag makes failure stick:
        // after a 4-byte read fails with 2 bytes left, a later int16 must not pick those up.
        if (m_ended || m_size - m_at < sizeof(T)) {
            m_ended = true;
            return false;
        }
        std::memcpy(&out, m_data + m_at, sizeof(T));
        m_at += sizeof(T);
        return true;
    }
    // A count field; negative counts are none.
    int count() {
        std::int16_t n = 0;
        return read(n) ? std::max<int>(n, 0) : 0;
    }
    // n points, clipped to 0..1000; fewer when the record ends first.
    std::vector<POINT> points(int n) {
        std::vector<POINT> out;
        // Capped by the bytes left, at 4 a point, so a huge count in a short record reserves
        // little.
        out.reserve(static_cast<std::size_t>(std::min<std::size_t>(n, (m_size - m_at) / 4)));
        for (int i = 0; i < n; ++i) {
            std::int16_t x, y;
            if (!read(x) || !read(y)) break;
            out.push_back({std::clamp<LONG>(x, 0, 1000), std::clamp<LONG>(y, 0, 1000)});
        }
        return out;
    }
    bool ended() const { return m_ended; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_ended = false;
};

}  // namespace

std::optional<Props> read_props(const void* record, int size, Kind kind) {
    if (!record || size < kMinRecordSize) return std::nullopt;
    Cursor in(static_cast<const std::uint8_t*>(record), static_cast<std::size_t>(size));
    Props p;
    in.read(p.a);
    in.read(p.b);
    in.read(p.c);
    in.read(p.d);
    in.read(p.display);
    for (int i = 0, r = in.count(); i < r && !in.ended(); ++i) {
        const int n = in.count();
        if (in.ended()) break;
        // With 28 bytes, R = 1 and n = 3, 8 bytes follow n: the region keeps two points, the third
        // read ends the cursor, and later fields stay 0.
        p.exclusions.push_back(in.points(n));
    }
    if (kind == Kind::abandoned) {
        in.read(p.event_code);
        in.read(p.extra);
        return p;
    }
    for (int i = 0, k = in.count(); i < k && !in.ended(); ++i) {
        ConditionRegion region;
        if (!in.read(region.id)) break;
        const int n = in.count();
        if (in.ended()) break;
        region.points = in.points(n);
        p.regions.push_back(std::move(region));
    }
    for (int i = 0, t = in.count(); i < t; ++i) {
        Condition c;
        if (!in.read(c.first) || !in.read(c.second) || !in.read(c.third)) break;
        p.conditions.push_back(c);
    }
    return p;
}

}  // namespace cvn::lumeral::analytics
