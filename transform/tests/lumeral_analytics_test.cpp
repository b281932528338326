// The analytics filters: binding the library (stand-ins that are unfit in
// one way each), reading their property records, the exclusion fill, the
// tracker on drawn masks, and what they draw into the picture.
#include <gtest/gtest.h>
#include <testsupport.h>

#include <dlfcn.h>

#include <set>

#include <cstring>
#include <string>
#include <vector>

#include <cvnkit/lumeral.h>

#include "AnalyticsPipeline.h"
#include "AnalyticsProps.h"
#include "CVNDLL.h"
#include "ColorConvert.h"
#include "picture.h"

using namespace cvn::lumeral;
using analytics::kMaskHeight;
using analytics::kMaskWidth;
using lumeral_test::Picture;

namespace {

// A property record, little-endian.
struct Record {
    std::vector<std::uint8_t> bytes;
    // The cast keeps the low 16 bits and the low byte goes first, so -3 is stored as FD FF. Every
    // append returns the record itself, so a test can spell out a whole record in one chained
    // expression, in the order the reader takes it.
    Record& i16(int v) {
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        return *this;
    }
    Record& i32(std::int32_t v) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
        return *this;
    }
    // Lays down the fixed front of a record, 16 bytes: a and b take four each, c and d two each,
    // display four. The variable part with its counts starts at offset 16.
    Record& head(int a, int b, int c, int d, int display) { return i32(a).i32(b).i16(c).i16(d).i32(display); }
    // A 16-bit point count, then x and y as 16-bit values for each point: a four-point region
    // takes 2 + 4 * 4 = 18 bytes.
    Record& polygon(const std::vector<POINT>& points) {
        i16(static_cast<int>(points.size()));
        for (const POINT& p : points) i16(p.x).i16(p.y);
        return *this;
    }
    // Only ever lengthens the record: the maximum with the present size keeps longer records
    // whole. The added zero bytes read as zero counts and zero fields.
    Record& pad(std::size_t to) {
        bytes.resize(std::max(bytes.size(), to), 0);
        return *this;
    }
    void* data() { return bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
};

// Region corners are in thousandths of the picture's width and height, not in pixels. On a picture
// 320 wide, x = 500 is column 160.
const std::vector<POINT> kLeftHalf{{0, 0}, {500, 0}, {500, 1000}, {0, 1000}};
const std::vector<POINT> kRightHalf{{500, 0}, {1000, 0}, {1000, 1000}, {500, 1000}};
const std::vector<POINT> kWhole{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};

// The stand-in's call counter, through a handle of our own on the same file.
struct FakeCalls {
    void* lib;
    int (*calls)();
    void (*reset)();
    // Opening a file that is already loaded yields the same library instance, so the counter read
    // here is the one that the wrappers' calls advance. A library that can't be opened leaves both
    // function pointers null, and count() then gives -1.
    explicit FakeCalls(const char* path) : lib(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        calls = lib ? reinterpret_cast<int (*)()>(dlsym(lib, "orlith_fake_calls")) : nullptr;
        reset = lib ? reinterpret_cast<void (*)()>(dlsym(lib, "orlith_fake_reset")) : nullptr;
        if (reset) reset();
    }
    ~FakeCalls() {
        if (lib) dlclose(lib);
    }
    int count() const { return calls ? calls() : -1; }
};

// Binding: each stand-in against both wrappers and both filters.
TEST(AnalyticsBinding, RefusesLibrariesOutOfRangeOrIncompleteAndMakesNoCall) {
    struct Case {
        const char* name;
        const char* path;
        int load;          // Load's result
        int detector;      // IMOTTDET Init(-1)
        int barrier;       // IVBARRIER Init(-1)
        int version;       // chosen by a fit library
    };
    // The two wrappers bind independently, so one missing function fails only the wrapper that
    // needs it. Without CVN_MOTTDET_GetCVN32fImage the detector is refused and the barrier wrapper
    // still binds; without CVN_VBARRIER_CheckConditions it is the other way round.
    const Case cases[] = {
        {"fit", ORLITH_FAKE_Fit, 0, 0, 0, 1},
        {"range 0..5", ORLITH_FAKE_Wide, 0, 0, 0, 1},
        {"range 2..3", ORLITH_FAKE_Newer, 0, 1, 1, -1},
        {"range 0..0", ORLITH_FAKE_Older, 0, 1, 1, -1},
        {"range 1..0", ORLITH_FAKE_Inverted, 0, 1, 1, -1},
        {"version call fails", ORLITH_FAKE_VersionFails, 0, 1, 1, -1},
        {"no version function", ORLITH_FAKE_NoVersion, 1, 1, 1, -1},
        {"no CVN_MOTTDET_GetCVN32fImage", ORLITH_FAKE_NoBackground, 0, 1, 0, 1},
        {"no CVN_VBARRIER_CheckConditions", ORLITH_FAKE_NoCheck, 0, 0, 1, 1},
        {"missing library", "libOrlithNotThere.so", 1, 1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCalls fake(c.path);
        IMOTTDET det(c.path);
        IVBARRIER bar(c.path);
        EXPECT_EQ(det.Load(), c.load);
        // Init is tried only after a successful Load; where Load fails, the expected detector
        // result of 1 serves the function pointer check and the filter expectations below.
        if (c.load == 0) { EXPECT_EQ(det.Init(-1), c.detector); }
        EXPECT_EQ(bind(bar), c.barrier);
        if (c.load == 0) { EXPECT_EQ(det.version(), c.version); }
        EXPECT_EQ(det.AddImage != nullptr, c.detector == 0);
        EXPECT_EQ(bar.CheckConditions != nullptr, c.barrier == 0);

        // The filters: Initialize refuses exactly when a wrapper they need
        // does, and a refused filter leaves the picture alone and calls nothing.
        Picture p(5, 64, 48);
        lumeral_test::fill_noise(p, 3);
        const auto before = p.bytes;
        CVN_FIAbandonedObjs abandoned(c.path);
        CVN_FIVirtualBarrier barrier(c.path);
        BITMAPINFO bi = p.info();
        // The abandoned-object filter needs the detector alone, the barrier filter needs both
        // wrappers. In the row without CVN_MOTTDET_GetCVN32fImage the barrier column is 0, yet 0
        // || 1 || 0 makes the barrier filter refuse as well.
        const int want_abandoned = c.load || c.detector, want_barrier = c.load || c.detector || c.barrier;
        // The wrappers above have been bound on the same library, so the counter is cleared here
        // to make what follows count the filters' calls alone.
        if (fake.reset) fake.reset();
        EXPECT_EQ(abandoned.Initialize(&bi), want_abandoned);
        EXPECT_EQ(barrier.Initialize(&bi), want_barrier);
        // Read before the transforms, so that a count above zero can only come from Initialize.
        const int after_init = fake.count();
        for (AnalyticsFilter* f : {static_cast<AnalyticsFilter*>(&abandoned), static_cast<AnalyticsFilter*>(&barrier)}) {
            f->SetDestination(p.data());
            f->SetPitch(64);
            // Transform reports success even on a filter whose Initialize was refused, so such a
            // filter does not stop a chain, which ends its run at the first non-zero result.
            EXPECT_EQ(f->Transform(), 0);
        }
        // The test on fake.calls leaves out the library that doesn't exist, for which count()
        // would be -1 instead of 0.
        if (want_abandoned && want_barrier && fake.calls) { EXPECT_EQ(fake.count(), 0) << "no call into the library"; }
        if (!want_abandoned) { EXPECT_GT(after_init, 0) << "the fit filter made its detector"; }
        if (want_abandoned && want_barrier) { EXPECT_EQ(p.bytes, before); }
    }
}

// Unload has to clear the function pointers along with the handle, because callers test those
// pointers to learn whether a function is there, and a pointer kept past dlclose would lead into
// unmapped code. The last step shows that the same wrapper can be bound a second time.
TEST(AnalyticsBinding, UnloadForgetsTheLibraryAndItsFunctions) {
    IMOTTDET det(ORLITH_FAKE_Fit);
    EXPECT_EQ(det.Unload(), 0) << "nothing loaded";
    ASSERT_EQ(bind(det), 0);
    EXPECT_TRUE(det.loaded());
    EXPECT_EQ(det.Unload(), 0);
    EXPECT_FALSE(det.loaded());
    EXPECT_EQ(det.AddImage, nullptr);
    EXPECT_EQ(det.GetVersion(nullptr, nullptr), 1) << "no version function once unloaded";
    EXPECT_EQ(bind(det), 0) << "loads again";
}

// The record reader.
TEST(AnalyticsProps, ShortRecordsAreRefusedAndChangeNothing) {
    CVN_FIVirtualBarrier f;
    Record r;
    // 28 bytes is the least that SetFilterProps accepts, and this record stops one byte short
    // although its 16-byte front is complete. The refusal must come before anything is stored,
    // hence the look at the default a = 8 afterwards.
    r.head(1, 2, 3, 4, 2).pad(27);
    EXPECT_EQ(f.SetFilterProps(r.data(), r.size()), 1);
    EXPECT_EQ(f.pipeline().props().a, 8) << "defaults kept";
    EXPECT_EQ(f.SetFilterProps(nullptr, 40), 1);
    r.pad(28);
    EXPECT_EQ(f.SetFilterProps(r.data(), r.size()), 0);
    EXPECT_EQ(f.pipeline().props().a, 1);
    EXPECT_EQ(f.pipeline().props().display, 2);
}

TEST(AnalyticsProps, CountsStopAtTheRecordsEndAndPointsAreClipped) {
    using analytics::Kind;
    using analytics::read_props;
    {   // Abandoned objects: one region, event code, extra.
        Record r;
        // The reader clips each coordinate to 0..1000: -20 becomes 0, 1200 and 30000 become 1000.
        // The event code and extra come right after the last region, so they are read correctly
        // only if the region is consumed to its exact length.
        r.head(5, 6, 7, 8, 1).i16(1).polygon({{-20, 5}, {1200, 30000}, {500, 500}}).i16(42).i16(25);
        const auto p = read_props(r.data(), r.size(), Kind::abandoned);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->exclusions.size(), 1u);
        EXPECT_EQ(p->exclusions[0][0].x, 0);
        EXPECT_EQ(p->exclusions[0][1].x, 1000);
        EXPECT_EQ(p->exclusions[0][1].y, 1000);
        EXPECT_EQ(p->event_code, 42);
        EXPECT_EQ(p->extra, 25);
    }
    {   // A count far beyond the record: the regions the record holds.
        Record r;
        // The first region is complete. The second announces 200 points, but only (10, 20) follows
        // before the record ends, so it keeps one point and the remaining 29998 announced regions
        // are not created.
        r.head(0, 0, 0, 0, 0).i16(30000).polygon({{1, 1}, {2, 2}, {3, 3}}).i16(200).i16(10).i16(20);
        const auto p = read_props(r.data(), r.size(), Kind::abandoned);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->exclusions.size(), 2u);
        EXPECT_EQ(p->exclusions[1].size(), 1u) << "a region cut short keeps the points present";
        EXPECT_EQ(p->event_code, 0) << "nothing is left for the fields after it";
    }
    {   // Negative counts are none.
        Record r;
        // FD FF is read as -3 and taken as zero regions, so no bytes are skipped and the next
        // value, 9, is the event code. Read as unsigned it would be 65533 regions and would
        // swallow the fields behind it.
        r.head(0, 0, 0, 0, 0).i16(-3).i16(9).i16(1).pad(28);
        const auto p = read_props(r.data(), r.size(), Kind::abandoned);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->exclusions.empty());
        EXPECT_EQ(p->event_code, 9);
    }
    {   // The barrier: regions with ids, then conditions; the last cut short.
        Record r;
        r.head(0, 0, 0, 0, 0).i16(0).i16(2).i16(1).polygon(kLeftHalf).i16(2).polygon(kRightHalf);
        // Three conditions of three values each are announced, but the third has only 9 and 1. An
        // incomplete condition is dropped whole, unlike a region cut short, which keeps the points
        // it has.
        r.i16(3).i16(7).i16(1).i16(2).i16(8).i16(2).i16(1).i16(9).i16(1);
        const auto p = read_props(r.data(), r.size(), Kind::barrier);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->regions.size(), 2u);
        EXPECT_EQ(p->regions[1].id, 2);
        EXPECT_EQ(p->regions[1].points[1].x, 1000);
        ASSERT_EQ(p->conditions.size(), 2u);
        EXPECT_EQ(p->conditions[1].first, 8);
        EXPECT_EQ(p->conditions[1].second, 2);
        EXPECT_EQ(p->conditions[1].third, 1);
    }
}

// The exclusion fill against a per-pixel even-odd test.
bool inside_reference(const std::vector<POINT>& poly, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
        if ((poly[i].y > y) != (poly[j].y > y) &&
            x < poly[i].x + (y - poly[i].y) * double(poly[j].x - poly[i].x) / double(poly[j].y - poly[i].y))
            in = !in;
    return in;
}

TEST(AnalyticsFill, ScanlinesFillByTheEvenOddRule) {
    const int w = 97, h = 61;
    const std::vector<std::vector<POINT>> polygons{
        {{10, 10}, {50, 10}, {50, 40}, {10, 40}},
        {{0, 0}, {96, 30}, {5, 60}},
        {{10, 5}, {90, 5}, {90, 55}, {50, 20}, {10, 55}},            // concave
        {{48, 0}, {77, 58}, {2, 22}, {94, 22}, {19, 58}},            // pentagram: centre left out
        {{-30, -30}, {200, -10}, {60, 300}},                          // beyond the plane
        {{5, 5}, {30, 5}},                                            // no area
    };
    for (std::size_t k = 0; k < polygons.size(); ++k) {
        // Each row is three bytes wider than the area to fill. Those bytes must still be zero at
        // the end, which catches a span that runs past the right edge and a fill that confuses
        // width with stride.
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(w + 3) * h, 0);
        analytics::fill_even_odd(polygons[k], w, h, plane.data(), w + 3, 255);
        int filled = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Pixels are judged at their centres. For the first rectangle, columns 10 to 49
                // have centres between 10 and 50, and rows 10 to 39 between 10 and 40, which gives
                // 40 * 30 = 1200 filled pixels. A polygon of fewer than three points must fill
                // nothing.
                const bool want = polygons[k].size() >= 3 && inside_reference(polygons[k], x + 0.5, y + 0.5);
                ASSERT_EQ(plane[static_cast<std::size_t>(y) * (w + 3) + x] == 255, want)
                    << "polygon " << k << " at " << x << "," << y;
                filled += want;
            }
        for (int y = 0; y < h; ++y)
            for (int x = w; x < w + 3; ++x) ASSERT_EQ(plane[static_cast<std::size_t>(y) * (w + 3) + x], 0);
        if (k == 3) { EXPECT_FALSE(inside_reference(polygons[k], 48, 30)) << "the star's centre is outside"; }
        // Guards against a comparison that passes because nothing was filled on either side; the
        // last entry, a bare line, is left out.
        if (k < 5) { EXPECT_GT(filled, 0); }
    }
}

// The tracker, fed masks directly after an Initialize with the real library.
struct Seen {
    std::vector<MetaDataRecord> records;
    bool well_formed = true;
};

// The callback given to the chain; user is the Seen of the Rig. It copies the short form of the
// record into a zeroed one, so the tests can read it after the call. well_formed stays false once
// a record has had the wrong size or length.
int collect(void* user, void* record, int size) {
    auto* seen = static_cast<Seen*>(user);
    MetaDataRecord r{};
    std::memcpy(&r, record, kMetaDataSizeShort);
    seen->well_formed = seen->well_formed && size == kMetaDataSizeShort && r.length == 2;
    seen->records.push_back(r);
    return 0;
}

// An analysis mask with 0 for background and 255 for foreground, one byte per pixel and no padding
// between rows. box does no clipping, so the caller must keep it within kMaskWidth by kMaskHeight.
// Boxes can be chained to put several objects in one mask.
struct Mask {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kMaskWidth * kMaskHeight, 0);
    Mask& box(int x, int y, int w, int h) {
        for (int j = y; j < y + h; ++j) std::memset(bytes.data() + j * kMaskWidth + x, 255, static_cast<std::size_t>(w));
        return *this;
    }
};

// Joins one analytics filter, a chain and a picture. The chain keeps the address of seen, which is
// declared first and therefore destroyed last, so it outlives the chain and the filter that report
// into it.
struct Rig {
    Seen seen;
    CVN_Lumeral chain;
    std::unique_ptr<AnalyticsFilter> filter;
    Picture picture;

    Rig(bool barrier, Record record, std::uint32_t code = 5, int w = kMaskWidth, int h = kMaskHeight)
        : picture(code, w, h) {
        if (barrier) filter = std::make_unique<CVN_FIVirtualBarrier>();
        else filter = std::make_unique<CVN_FIAbandonedObjs>();
        // The callback and the properties are in place before Initialize, because exclusion
        // regions take effect only there. The checks are EXPECT and not ASSERT since an ASSERT
        // returns from the function, which a constructor does not allow.
        chain.SetMetaDataCallback(collect, &seen);
        chain.AddFilter(filter.get());
        EXPECT_EQ(filter->SetFilterProps(record.data(), record.size()), 0);
        BITMAPINFO bi = picture.info();
        EXPECT_EQ(chain.Initialize(&bi), 0) << "the analytics library loads by name";
    }
    analytics::Pipeline& pipe() { return filter->pipeline(); }
    // Hands the mask straight to the pipeline, past the detector, so a test decides exactly what
    // the tracker sees. The result is the number of records this one analysis sent, taken from the
    // growth of seen.records.
    std::size_t analyse(const Mask& m) {
        const std::size_t before = seen.records.size();
        pipe().analyse(m.bytes.data());
        return seen.records.size() - before;
    }
    // A slot counts as a live track when its rectangle has an area; a free slot is recognised by
    // an empty one.
    int live() {
        int n = 0;
        for (int s = 0; s < analytics::kSlots; ++s) {
            const RECT& r = pipe().track(s).rect;
            n += r.right > r.left && r.bottom > r.top;
        }
        return n;
    }
};

Record abandoned_record(int event_code) {
    Record r;
    // With no exclusion regions, the values end at 16 + 3 * 2 = 22 bytes, so padding is needed to
    // reach the accepted minimum of 28.
    r.head(8, 20, 8, 200, 0).i16(0).i16(event_code).i16(25).pad(28);
    return r;
}

TEST(AnalyticsTracking, AnObjectThatStaysIsReportedOnceAndAgainAfterAGap) {
    Rig rig(false, abandoned_record(33));
    Mask object;
    object.box(100, 80, 30, 20);
    EXPECT_EQ(rig.analyse(object), 1u);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(rig.analyse(object), 0u);
    // A single analysis without the object is enough to end its track, so there is no grace
    // period. That is why the same box in the same place is reported a second time.
    EXPECT_EQ(rig.analyse(Mask{}), 0u) << "gone for one analysis";
    EXPECT_EQ(rig.analyse(object), 1u) << "back: a new track";
    ASSERT_EQ(rig.seen.records.size(), 2u);
    EXPECT_TRUE(rig.seen.well_formed);
    EXPECT_EQ(rig.seen.records[0].type, MDT_ABANDONED_OBJECT);
    EXPECT_EQ(rig.seen.records[0].payload.value, 33);
}

TEST(AnalyticsTracking, NearBlobsMergeIntoTheTrackAndAFarSmallerOneStartsItsOwn) {
    Rig rig(false, abandoned_record(1));
    Mask first;
    first.box(100, 100, 40, 40);
    rig.analyse(first);
    ASSERT_EQ(rig.live(), 1);
    // Two parts of the object 4 pixels apart (2 after the dilation, within a
    // fifth of the first), both overlapping the track; a small blob far away.
    Mask split;
    // The parts cover columns 100 to 116 and 121 to 139, both inside the 40 columns of the first
    // object. Had they not merged, three live rectangles would be possible instead of two.
    split.box(100, 100, 17, 40).box(121, 100, 19, 40).box(250, 30, 10, 10);
    rig.analyse(split);
    EXPECT_EQ(rig.live(), 2);
    const RECT& merged = rig.pipe().track(0).rect;
    EXPECT_EQ(merged.left, 99);  // the dilation adds a pixel on each side
    // Rectangles exclude their right edge: the second part ends at 121 + 19 = 140, and the
    // dilation makes that 141. The far box likewise goes from 250..260 to 249..261.
    EXPECT_EQ(merged.right, 141);
    const RECT& other = rig.pipe().track(1).rect;
    EXPECT_EQ(other.left, 249);
    EXPECT_EQ(other.right, 261);
}

TEST(AnalyticsTracking, MoreThanFiftyBlobsAreCutAtFifty) {
    Rig rig(false, abandoned_record(1));
    Mask many;
    // Fourteen boxes a row in five rows, 14 pixels apart across and 32 down, far enough not to
    // merge. The last one ends at column 299 and row 173, inside the mask. Each new track reports
    // once, so the cap on blobs shows up as 50 records too.
    for (int k = 0; k < 70; ++k) many.box(5 + (k % 14) * 22, 5 + (k / 14) * 40, 8, 8);
    EXPECT_EQ(rig.analyse(many), 50u);
    EXPECT_EQ(rig.pipe().blobs().size(), 50u);
    EXPECT_EQ(rig.live(), 50);
}

// Builds the barrier layout: front, exclusion count 0, regions each led by its id, then
// conditions. A condition is its own id followed by the region a track comes from and the region
// it goes to.
Record barrier_record(int c, const std::vector<std::vector<int>>& conditions,
                      const std::vector<std::pair<int, std::vector<POINT>>>& regions, int display = 0) {
    Record r;
    r.head(8, 20, c, 200, display).i16(0).i16(static_cast<int>(regions.size()));
    for (const auto& [id, points] : regions) r.i16(id).polygon(points);
    r.i16(static_cast<int>(conditions.size()));
    for (const auto& t : conditions) r.i16(t[0]).i16(t[1]).i16(t[2]);
    return r.pad(28);
}

// A box that moves 4 pixels an analysis.
std::vector<std::size_t> run_steps(Rig& rig, int steps, int x0 = 20) {
    std::vector<std::size_t> out;
    for (int n = 0; n < steps; ++n) {
        Mask m;
        m.box(x0 + 4 * n, 100, 20, 20);
        out.push_back(rig.analyse(m));
    }
    return out;
}

TEST(AnalyticsTracking, BarrierTracksAreTestedPastAQuarterOfC) {
    // Staying inside the whole-frame region 1 fulfils condition 5 at every step.
    struct Case {
        int c;
        std::vector<std::size_t> records;
    };
    // A path has one point after the first analysis and gains one with each further one. C = 8
    // gives a quarter of 2, so testing starts at the third analysis with 3 points; C = 16 gives 4
    // and starts at the fifth. Even C = 0 sends nothing on the analysis that creates the track.
    const Case cases[] = {{8, {0, 0, 1, 1, 1}}, {0, {0, 1, 1, 1, 1}}, {16, {0, 0, 0, 0, 1}}};
    for (const Case& k : cases) {
        Rig rig(true, barrier_record(k.c, {{5, 1, 1}}, {{1, kWhole}}));
        EXPECT_EQ(run_steps(rig, 5), k.records) << "C = " << k.c;
        for (const MetaDataRecord& r : rig.seen.records) {
            EXPECT_EQ(r.type, MDT_BARRIER_CONDITION);
            EXPECT_EQ(r.payload.value, 5);
        }
    }
}

TEST(AnalyticsTracking, APathRestartsFromItsLastPointAt512) {
    Rig rig(true, barrier_record(8, {}, {}));
    Mask still;
    still.box(150, 100, 20, 20);
    for (int n = 0; n < 600; ++n) {
        rig.analyse(still);
        // A box that stands still adds a point at every analysis as well. At n = 510 the path
        // holds 511 points; the next analysis would make it 512 and leaves one instead, and it
        // grows again from there to 89 points at n = 599. The track itself must survive this.
        const std::size_t want = n < 511 ? static_cast<std::size_t>(n + 1) : static_cast<std::size_t>(n - 510);
        ASSERT_EQ(rig.pipe().track(0).path.size(), want) << "analysis " << n;
    }
    EXPECT_EQ(rig.live(), 1);
}

TEST(AnalyticsTracking, ACrossingIsReportedOnceWithItsConditionId) {
    // The box starts wholly left of column 160 and ends wholly right of it. Condition 7 asks for
    // region 1 to 2 and fires once; condition 9 asks for the opposite direction and must stay
    // silent, so the order of the two regions matters.
    Rig rig(true, barrier_record(8, {{7, 1, 2}, {9, 2, 1}}, {{1, kLeftHalf}, {2, kRightHalf}}));
    const auto per_step = run_steps(rig, 60);
    std::size_t total = 0;
    for (std::size_t n : per_step) total += n;
    ASSERT_EQ(total, 1u);
    EXPECT_EQ(rig.seen.records[0].payload.value, 7);
    EXPECT_EQ(rig.live(), 1) << "one track all the way";
}

// Drawing and exclusion on the picture.
bool red_in_first_plane(const Picture& p) {
    const auto& l = p.layout;
    bool red = false;
    for (std::size_t j = 0; j < l.chroma_height; ++j)
        for (std::size_t i = 0; i < l.chroma_width; ++i) {
            const int v = p.bytes[l.v_offset + j * l.chroma_pitch + i], u = p.bytes[l.u_offset + j * l.chroma_pitch + i];
            if (u > 200 && v < 110) return false;  // red with the planes swapped
            red = red || (v > 200 && u < 110);
        }
    return red;
}

TEST(AnalyticsDrawing, BarrierDrawsRedPathsWithVInTheFirstChromaPlane) {
    Rig rig(true, barrier_record(0, {}, {}, 1));
    Picture& p = rig.picture;
    // A value of 128 is neutral in both chroma planes, so any colour found afterwards has been
    // drawn.
    std::memset(p.data(), 128, p.bytes.size());  // grey
    run_steps(rig, 6);  // one track in slot 0: red
    rig.chain.SetDestination(p.data());
    rig.chain.Transform();  // the detector has no mask yet; the drawing is shown anyway
    EXPECT_TRUE(red_in_first_plane(p));
}

// Smooth colours inside the gamut, so that a trip through 24-bit B G R
// comes back within rounding.
void smooth_colours(Picture& p) {
    const auto& l = p.layout;
    Picture bgr(0, l.width, l.height);
    lumeral_test::fill_smooth(bgr);
    if (l.code == 0) p.set_visible(bgr.visible());
    if (l.code == 4) color::bgr_to_yuy2(bgr.data(), bgr.layout.pitch, l.width, l.height, p.data(), l.pitch);
    if (l.code == 5)
        color::bgr_to_yv12(bgr.data(), bgr.layout.pitch, l.width, l.height, p.data(), l.pitch, p.data() + l.v_offset,
                           p.data() + l.u_offset, l.chroma_pitch);
}

TEST(AnalyticsDrawing, DisplayModesShowPictureOrMask) {
    for (std::uint32_t code : {0u, 4u, 5u}) {
        for (int display : {0, 1, 2}) {
            Record r;
            r.head(8, 20, 1, 200, display).i16(0).i16(0).i16(0).pad(28);
            Rig rig(false, r, code, 160, 120);
            Picture& p = rig.picture;
            smooth_colours(p);
            const auto before = p.bytes;
            rig.chain.SetDestination(p.data());
            rig.chain.Transform();  // learns the scene
            // The first Transform may have drawn into the buffer; without this the detector would
            // be shown its own output as the second picture, and the comparisons below would no
            // longer start from a known state.
            p.bytes = before;       // the decoder's next picture: the same scene
            rig.chain.Transform();  // first mask (warm-up 1): no foreground
            if (display == 0) {
                EXPECT_EQ(p.bytes, before) << "mode 0 leaves the picture";
            } else if (display == 1) {
                Picture ref = p;
                ref.bytes = before;
                // Likeness and not equality is asked for here, because this mode may change values
                // by rounding, whereas mode 0 must leave every byte as it was.
                EXPECT_GT(lumeral_test::psnr(p.visible(), ref.visible()), 40.0) << "the picture, code " << code;
            } else {
                // The empty mask scaled to the frame: black everywhere.
                const auto v = p.visible();
                const std::uint8_t luma_black = code == 0 ? 0 : 16;
                // In YUY2 luma sits at the even bytes, hence the step of two. In YV12 the luma
                // plane comes first, 160 * 120 = 19200 bytes, and the loop stops where chroma
                // begins.
                for (std::size_t i = 0; i < v.size(); i += (code == 4 ? 2 : 1)) {
                    if (code == 5 && i >= 160u * 120u) break;
                    ASSERT_EQ(v[i], luma_black) << "code " << code << " byte " << i;
                }
            }
        }
    }
}

TEST(AnalyticsDrawing, MaskModeShowsTheScaledMaskWithTrackRectangles) {
    // 640 x 480 BGR: the mask is scaled by two.
    Record r;
    r.head(8, 20, 1, 200, 2).i16(0).i16(0).i16(0).pad(28);
    Rig rig(false, r, 0, 640, 480);
    Picture& p = rig.picture;
    const auto& l = p.layout;
    auto scene = [&](bool box) {
        std::memset(p.data(), 128, p.bytes.size());
        if (box)
            for (int y = 200; y < 280; ++y) std::memset(p.data() + y * l.pitch + 3 * 300, 255, 3 * 80);
        rig.chain.SetDestination(p.data());
        rig.chain.Transform();
    };
    scene(false);  // learns
    scene(true);   // the box is foreground: one blob, one track in slot 0 (red)
    ASSERT_EQ(rig.live(), 1);
    auto px = [&](int x, int y) { return p.data() + y * l.pitch + 3 * x; };
    EXPECT_EQ(px(340, 240)[0], 255) << "the box is white in the mask";
    EXPECT_EQ(px(100, 100)[1], 0) << "background black";
    const RECT& t = rig.pipe().track(0).rect;
    // Track rectangles are in mask pixels, so they are doubled to find the drawn line. The 20
    // pixels to the right keep the sample off the corner; the bytes there are B, G, R, so red
    // reads 0, 0, 255.
    const std::uint8_t* edge = px(t.left * 2 + 20, t.top * 2);  // on the top edge of the rectangle
    EXPECT_EQ(edge[0], 0);
    EXPECT_EQ(edge[1], 0);
    EXPECT_EQ(edge[2], 255) << "slot 0 draws red";
}

TEST(AnalyticsDrawing, AnalysisAndDrawingRunOnTheCallersThread) {
    const std::set<int> before = cvn::testing::thread_ids();
    Record r = barrier_record(0, {{5, 1, 1}}, {{1, kWhole}}, 1);
    Rig rig(true, r, 4, 640, 480);
    Picture& p = rig.picture;
    for (int n = 0; n < 12; ++n) {
        smooth_colours(p);
        // The bright block moves 40 pixels a picture and is 60 wide, so it overlaps its last
        // position. The last one starts at column 440 and ends at 500 of 640, with two bytes a
        // pixel.
        for (int y = 100; y < 160; ++y) std::memset(p.data() + y * p.layout.pitch + 2 * (40 * n), 235, 2 * 60);
        rig.chain.SetDestination(p.data());
        rig.chain.Transform();
    }
    // Records prove that the analysis really ran; otherwise the absence of new threads would say
    // nothing.
    EXPECT_FALSE(rig.seen.records.empty());
    EXPECT_EQ(cvn::testing::threads_since(before).size(), 0u);
}

TEST(AnalyticsDrawing, ExclusionRegionsAreBlackenedFromTheNextInitialize) {
    for (std::uint32_t code : {0u, 4u, 5u}) {
        Record none;
        none.head(8, 20, 8, 200, 0).i16(0).i16(0).i16(0).pad(28);
        Rig rig(false, none, code);
        Picture& p = rig.picture;
        Record one;
        one.head(8, 20, 8, 200, 0).i16(1).polygon({{250, 250}, {750, 250}, {500, 750}}).i16(0).i16(0);
        // The new region is accepted but the mask built by the last Initialize stays in force, so
        // the picture filled with 200 must come back without a changed byte.
        ASSERT_EQ(rig.filter->SetFilterProps(one.data(), one.size()), 0);
        std::memset(p.data(), 200, p.bytes.size());
        rig.chain.SetDestination(p.data());
        rig.chain.Transform();
        EXPECT_EQ(p.bytes, std::vector<std::uint8_t>(p.bytes.size(), 200)) << "the active mask is still empty";

        BITMAPINFO bi = p.info();
        ASSERT_EQ(rig.chain.Initialize(&bi), 0);
        rig.chain.SetDestination(p.data());
        rig.chain.Transform();
        const auto& active = rig.pipe().active_mask();
        const auto& l = p.layout;
        // For YV12 this covers the luma plane only, one byte a pixel; its chroma planes have
        // another resolution and are looked at separately below.
        const std::size_t bpp = code == 0 ? 3 : code == 4 ? 2 : 1;
        int blackened = 0;
        for (int y = 0; y < l.height; ++y)
            for (int x = 0; x < l.width; ++x) {
                const std::uint8_t* px = p.data() + y * l.pitch + x * bpp;
                const bool in = active[static_cast<std::size_t>(y) * l.width + x] != 0;
                // The triangle in pixels of the 320 by 240 picture: 250 * 320 / 1000 = 80 and 250
                // * 240 / 1000 = 60, and so on for the other corners. This checks the scaling of
                // the regions along with the fill.
                const bool in_triangle = inside_reference({{80, 60}, {240, 60}, {160, 180}}, x + 0.5, y + 0.5);
                ASSERT_EQ(in, in_triangle) << x << "," << y;
                // Black: zero luma, and for YUY2 neutral chroma beside it.
                ASSERT_EQ(px[0], in ? 0 : 200) << "code " << code;
                for (std::size_t b = 1; b < bpp; ++b) ASSERT_EQ(px[b], in ? (code == 4 ? 128 : 0) : 200) << "code " << code;
                blackened += in;
            }
        // The triangle is 160 wide and 120 high, so about 9600 pixels are expected; the lower
        // bound allows for the edges.
        EXPECT_GT(blackened, 9000);
        if (code == 5) {
            // Chroma neutral on the blocks touching the triangle, untouched elsewhere.
            for (std::size_t offset : {l.v_offset, l.u_offset}) {
                // A chroma sample stands for two by two luma pixels. Sample (80, 60) is luma (160,
                // 120), inside the triangle; (80, 20) is (160, 40), above its top edge at 60; (10,
                // 100) is (20, 200), below and to the left of it.
                EXPECT_EQ(p.bytes[offset + 60 * l.chroma_pitch + 80], 128);
                EXPECT_EQ(p.bytes[offset + 20 * l.chroma_pitch + 80], 200);
                EXPECT_EQ(p.bytes[offset + 100 * l.chroma_pitch + 10], 200);
            }
        }
    }
}

}  // namespace
