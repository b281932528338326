// The filter chain: slots, the backward walk of destination and pitch,
// initialisation, re-initialisation and metadata delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <cvnkit/lumeral.h>

#include "picture.h"

using namespace cvn::lumeral;
using cvn::frame::make_info;
using lumeral_test::Picture;

namespace {

// A filter that records what the chain does with it.
class Probe : public BaseVideoFilter {
public:
    Probe(std::vector<int>* log, int id) : m_log(log), m_id(id) {}
    int SetFilterProps(void*, int) override { return 0; }
    // Keeps the format the chain handed over and lets the base class take it in any case;
    // init_result only decides what the chain is told. A test can thus simulate a refusal while
    // inits still counts the attempt.
    int Initialize(BITMAPINFO* f) override {
        ++inits;
        if (f) seen = *f;
        BaseVideoFilter::Initialize(f);
        return init_result;
    }
    // Logs before it returns, so a failing filter still appears in the log. The result of sending
    // the record is ignored: a callback's return value does not affect Transform.
    int Transform() override {
        if (m_log) m_log->push_back(m_id);
        if (record_to_send) send_event(FE_METADATA, record_to_send, record_size);
        return transform_result;
    }
    // The base class fills out afresh on each call, so the mark does not add up over repeated
    // calls: a filter given n reports n + 1.
    void GetBitmapInfo(BITMAPINFO* out) override {
        BaseVideoFilter::GetBitmapInfo(out);
        out->bmiHeader.biClrImportant += 1;  // marks that this stage ran
    }
    // Lets a test raise an event directly, without a Transform, and see the value that comes back.
    int send(int event, void* data, int size) { return send_event(event, data, size); }

    int inits = 0;
    int init_result = 0;
    int transform_result = 0;
    BITMAPINFO seen{};
    MetaDataRecord* record_to_send = nullptr;
    int record_size = 0;

private:
    std::vector<int>* m_log;
    int m_id;
};

// Clears the log first, so the ids returned are those of this one pass, in the order the filters
// ran.
std::vector<int> run(CVN_Lumeral& chain, std::vector<int>& log) {
    log.clear();
    chain.Transform();
    return log;
}

TEST(LumeralChain, EmptyChainHandsOutItsOwnDestination) {
    CVN_Lumeral chain;
    BITMAPINFO bi = make_info(5, 640, 480);
    EXPECT_EQ(chain.Initialize(&bi), 0);
    EXPECT_EQ(chain.GetPitch(), 640);
    std::vector<std::uint8_t> buf(640 * 480 * 3 / 2);
    chain.SetDestination(buf.data());
    // A pitch set by the caller replaces the 640 that Initialize derived from the width. With no
    // filter in between, both the pointer and the pitch come back unchanged.
    chain.SetPitch(704);
    EXPECT_EQ(chain.GetPTR(), buf.data());
    EXPECT_EQ(chain.GetPitch(), 704);
    EXPECT_EQ(chain.Transform(), 0);
    BITMAPINFO out;
    chain.GetBitmapInfo(&out);
    EXPECT_EQ(std::memcmp(&out, &bi, sizeof bi), 0);
}

TEST(LumeralChain, SlotsFillRemoveAndKeepOrder) {
    std::vector<int> log;
    std::vector<std::unique_ptr<Probe>> probes;
    // One filter more than the chain has slots. The surplus one is neither run nor given an owner,
    // which the null pointer of probes[15] shows; adding a null filter is ignored as well.
    for (int i = 0; i < 16; ++i) probes.push_back(std::make_unique<Probe>(&log, i));
    CVN_Lumeral chain;
    for (auto& p : probes) chain.AddFilter(p.get());
    chain.AddFilter(nullptr);
    std::vector<int> first15;
    for (int i = 0; i < 15; ++i) first15.push_back(i);
    EXPECT_EQ(run(chain, log), first15) << "a 16th filter is ignored";
    EXPECT_EQ(probes[0]->_vt_getvt(), &chain);
    EXPECT_EQ(probes[15]->_vt_getvt(), nullptr);

    CVN_Lumeral small;
    Probe a(&log, 1), b(&log, 2), c(&log, 3), stranger(&log, 9);
    small.AddFilter(&a);
    small.AddFilter(&b);
    small.AddFilter(&c);
    // Removing a filter that was never added must leave the others and their order alone.
    small.RemoveFilter(&stranger);
    EXPECT_EQ(run(small, log), (std::vector<int>{1, 2, 3}));
    small.RemoveFilter(&a);
    EXPECT_EQ(run(small, log), (std::vector<int>{2, 3}));
    EXPECT_EQ(a._vt_getvt(), &small) << "removing leaves the owner pointer";
    small.AddFilter(&b);  // twice: two slots; removal takes the first
    EXPECT_EQ(run(small, log), (std::vector<int>{2, 3, 2}));
    small.RemoveFilter(&b);
    EXPECT_EQ(run(small, log), (std::vector<int>{3, 2}));
}

TEST(LumeralChain, TransformStopsAtTheFirstFailure) {
    std::vector<int> log;
    Probe a(&log, 1), b(&log, 2), c(&log, 3);
    // The chain reports its own 1 and not the filter's 7, so callers can't learn the filter's code
    // from it. The third filter must not run on a picture the second failed to finish.
    b.transform_result = 7;
    CVN_Lumeral chain;
    for (Probe* p : {&a, &b, &c}) chain.AddFilter(p);
    EXPECT_EQ(chain.Transform(), 1);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(LumeralChain, InitializeHandsEachFilterThePreviousOutput) {
    Probe a(nullptr, 1), b(nullptr, 2), c(nullptr, 3);
    CVN_Lumeral chain;
    for (Probe* p : {&a, &b, &c}) chain.AddFilter(p);
    BITMAPINFO bi = make_info(4, 640, 480);
    EXPECT_EQ(chain.Initialize(&bi), 0);
    // Each stage adds one to the mark: the first filter sees 0, the second 1, the third 2, and the
    // chain's output carries 3. A wrong count would mean that a filter was given the original
    // format or skipped.
    EXPECT_EQ(a.seen.bmiHeader.biClrImportant, 0u);
    EXPECT_EQ(c.seen.bmiHeader.biClrImportant, 2u);
    BITMAPINFO out;
    chain.GetBitmapInfo(&out);
    EXPECT_EQ(out.bmiHeader.biClrImportant, 3u);
    EXPECT_EQ(c.GetPitch(), 1280) << "YUY2 of width 640: pitch 1280 reaches the last filter";
    EXPECT_EQ(chain.GetPitch(), 1280);

    b.init_result = 1;
    EXPECT_EQ(chain.Initialize(&bi), 1);
    EXPECT_EQ(c.inits, 1) << "filters after a refusing one are not initialised";
}

TEST(LumeralChain, UnsupportedFormatKeepsTheFormatAndTouchesNoFilter) {
    Probe a(nullptr, 1);
    CVN_Lumeral chain;
    chain.AddFilter(&a);
    // An unknown format code, a zero width, a negative height and a width one above the limit.
    // Each is refused with 1 before a filter is asked, yet GetBitmapInfo gives back the refused
    // format.
    for (BITMAPINFO bi : {make_info(3, 640, 480), make_info(0, 0, 480), make_info(5, 640, -2),
                          make_info(4, cvn::frame::kMaxSide + 1, 8)}) {
        EXPECT_EQ(chain.Initialize(&bi), 1);
        BITMAPINFO out;
        chain.GetBitmapInfo(&out);
        EXPECT_EQ(std::memcmp(&out, &bi, sizeof bi), 0);
    }
    EXPECT_EQ(a.inits, 0);
    EXPECT_EQ(chain.Initialize(nullptr), 1);
}

// [deinterlace, levels]: in-place filters share the final buffer, the
// deinterlace filter's own buffer is where the decoder writes.
TEST(LumeralChain, BackwardWalkThroughDeinterlace) {
    CVN_FIDeinterlace deint;
    CVN_FILevels levels;
    CVN_Lumeral chain;
    chain.AddFilter(&deint);
    chain.AddFilter(&levels);
    BITMAPINFO bi = make_info(0, 64, 32);
    ASSERT_EQ(chain.Initialize(&bi), 0);
    // A BGR line of 64 pixels is 192 bytes, and the decoder is told 384, twice that, because the
    // deinterlace filter wants the fields apart. The chain's pointer is then that filter's own
    // buffer and no longer the caller's.
    EXPECT_EQ(chain.GetPitch(), 2 * 64 * 3);
    std::vector<std::uint8_t> d(64 * 3 * 32);
    chain.SetDestination(d.data());
    EXPECT_EQ(levels.GetPTR(), d.data());
    EXPECT_EQ(deint.GetPTR(), chain.GetPTR());
    EXPECT_NE(chain.GetPTR(), d.data());
}

// [levels, deinterlace, mirror] on a real picture: the decoder writes at
// twice the pitch into the deinterlace buffer, levels work on the stacked
// fields there, the woven result lands in the caller's buffer at the
// caller's pitch and is mirrored in place.
TEST(LumeralChain, NotInPlaceFilterInTheMiddle) {
    const int w = 48, h = 20;
    const std::size_t pitch = 64;  // the renderer's, wider than a line
    CVN_FILevels levels;
    CVN_FIDeinterlace deint;
    CVN_FIMirror mirror;
    CVN_Lumeral chain;
    for (IVideoFilter* f : std::initializer_list<IVideoFilter*>{&levels, &deint, &mirror}) chain.AddFilter(f);
    LevelsProps lp{16, 235, 1.0, {}};
    ASSERT_EQ(levels.SetFilterProps(&lp, sizeof lp), 0);
    MirrorProps mp{1};
    ASSERT_EQ(mirror.SetFilterProps(&mp, sizeof mp), 0);
    BITMAPINFO bi = make_info(5, w, h);
    ASSERT_EQ(chain.Initialize(&bi), 0);

    Picture out(5, w, h, pitch);
    lumeral_test::fill_noise(out, 1);
    const std::vector<std::uint8_t> before = out.bytes;
    chain.SetDestination(out.data());
    chain.SetPitch(static_cast<int>(pitch));
    // The caller's 64 reaches only the filters after the deinterlace one. Before it the pitch is 2
    // * 48 = 96 whatever the caller asks for, since that part works in a buffer of the filter's
    // own.
    EXPECT_EQ(levels.GetPitch(), 2 * w);
    EXPECT_EQ(mirror.GetPitch(), static_cast<int>(pitch));
    EXPECT_EQ(deint.GetPitch(), 2 * w);

    // The decoder's picture, written at the chain's pitch.
    Picture stacked(5, w, h);
    lumeral_test::fill_noise(stacked, 2);
    // The same picture twice: stacked has no padding and feeds the reference calculation, decoded
    // has the chain's pitch of 96 so that its bytes can be copied to the chain's pointer as they
    // are.
    Picture decoded(5, w, h, static_cast<std::size_t>(chain.GetPitch()));
    decoded.set_visible(stacked.visible());
    std::memcpy(chain.GetPTR(), decoded.data(), decoded.bytes.size());
    // The mirror was set before Initialize: no re-initialisation pending.
    ASSERT_EQ(chain.Transform(), 0);

    // Expected: levels on luma, weave and smoothing, mirror of every plane.
    std::vector<std::uint8_t> v = stacked.visible();
    // Only the first w * h bytes, the luma plane, go through the levels. The range 16..235 is
    // stretched to 0..255 and cut to whole numbers: 125 gives 109 / 219 * 255 = 126.9, stored as
    // 126.
    for (int i = 0; i < w * h; ++i) {
        int x = v[i];
        v[i] = x < 16 ? 0 : x >= 235 ? 255 : static_cast<std::uint8_t>((x - 16) / 219.0 * 255.0);
    }
    v = lumeral_test::reference_deinterlace(5, w, h, v);
    Picture expected(5, w, h, pitch);
    // Starting from the earlier noise leaves the padding at the end of each line in the expected
    // result, so the comparison of whole buffers also catches a write outside the picture.
    expected.bytes = before;
    expected.set_visible(v);
    for (const auto& p : lumeral_test::planes(expected.layout))
        for (std::size_t r = 0; r < p.rows; ++r) {
            std::uint8_t* line = expected.data() + p.offset + r * p.pitch;
            // Reversing bytes mirrors a line only because each plane holds one byte a sample. It
            // has to follow the deinterlacing, as the mirror is last in the chain.
            std::reverse(line, line + p.width_bytes);
        }
    EXPECT_EQ(out.bytes, expected.bytes);
}

// A mirror axis change asks for a re-initialisation at the next Transform;
// the caller's destination and pitch (walked before that Transform) must
// still hold afterwards.
TEST(LumeralChain, ReinitialisationWalksTheCallersPitchAgain) {
    std::vector<int> log;
    CVN_FIMirror mirror;
    Probe after(&log, 2);
    CVN_Lumeral chain;
    chain.AddFilter(&mirror);
    chain.AddFilter(&after);
    const int w = 8, h = 4;
    const std::size_t pitch = 40;
    BITMAPINFO bi = make_info(0, w, h);
    ASSERT_EQ(chain.Initialize(&bi), 0);
    Picture pic(0, w, h, pitch);
    chain.SetDestination(pic.data());
    MirrorProps same{0};
    mirror.SetFilterProps(&same, sizeof same);
    EXPECT_EQ(chain.Transform(), 0);
    EXPECT_EQ(after.inits, 1) << "the same axis asks for nothing";

    lumeral_test::fill_noise(pic, 3);
    Picture expected = pic;
    for (int r = 0; r < h; ++r) {
        std::uint8_t* line = expected.data() + r * pitch;
        // BGR has to be mirrored by whole pixels, or the colours would be swapped: for a width of
        // 8, bytes 0 to 2 change places with 21 to 23. Stopping at the middle keeps the pairs from
        // being swapped back.
        for (int x = 0; x < w / 2; ++x) std::swap_ranges(line + 3 * x, line + 3 * x + 3, line + 3 * (w - 1 - x));
    }

    MirrorProps axis{1};
    EXPECT_EQ(mirror.SetFilterProps(&axis, sizeof axis), 0);
    chain.SetDestination(pic.data());
    // The pending initialisation happens inside the next Transform, after this call. It would fall
    // back to the 24 bytes of an unpadded line, so the chain must walk the caller's destination
    // and pitch of 40 once more before the filters run.
    chain.SetPitch(static_cast<int>(pitch));
    EXPECT_EQ(chain.Transform(), 0);
    EXPECT_EQ(after.inits, 2) << "the whole chain was initialised again";
    EXPECT_EQ(mirror.GetPitch(), static_cast<int>(pitch));
    EXPECT_EQ(after.GetPitch(), static_cast<int>(pitch));
    EXPECT_EQ(after.GetPTR(), pic.data());
    EXPECT_EQ(pic.bytes, expected.bytes);
    BITMAPINFO out;
    chain.GetBitmapInfo(&out);
    EXPECT_EQ(out.bmiHeader.biClrUsed, 1u) << "the output format carries the new axis";
    EXPECT_EQ(chain.Transform(), 0);
    EXPECT_EQ(after.inits, 2) << "the request is consumed";
}

TEST(LumeralChain, FailedReinitialisationIsRetried) {
    Probe first(nullptr, 1);
    CVN_Lumeral chain;
    chain.AddFilter(&first);
    BITMAPINFO bi = make_info(5, 16, 16);
    ASSERT_EQ(chain.Initialize(&bi), 0);
    first.send(FE_REINITIALIZE, nullptr, 0);
    // The request stays pending until an initialisation succeeds. inits goes from 1 to 2 and 3 in
    // the two failing transforms and to 4 in the one that succeeds; the last Transform leaves it
    // at 4.
    first.init_result = 1;
    EXPECT_EQ(chain.Transform(), 1);
    EXPECT_EQ(chain.Transform(), 1);
    EXPECT_EQ(first.inits, 3);
    first.init_result = 0;
    EXPECT_EQ(chain.Transform(), 0);
    EXPECT_EQ(chain.Transform(), 0);
    EXPECT_EQ(first.inits, 4);
}

struct Received {
    void* user = nullptr;
    std::vector<std::uint8_t> bytes;
    int calls = 0;
};

// Copies the bytes so that they can be compared after the call. The 5 is a value that nothing else
// here returns, which makes it recognisable when it comes back through send.
int on_record(void* user, void* record, int size) {
    auto* r = static_cast<Received*>(user);
    r->user = user;
    r->bytes.assign(static_cast<std::uint8_t*>(record), static_cast<std::uint8_t*>(record) + size);
    ++r->calls;
    return 5;
}

TEST(LumeralChain, MetadataRecordsReachTheCallback) {
    Received got;
    MetaDataRecord level{MDT_MOTION_LEVEL, 4, {}};
    level.payload.level = 12.5f;
    Probe p(nullptr, 1);
    p.record_to_send = &level;
    // A record is 8 bytes in front of its payload: a level takes 8 + 4 = 12, the short form 8 + 2
    // = 10. The size passed is what the callback receives.
    p.record_size = kMetaDataSizeLevel;
    EXPECT_EQ(p.send(FE_METADATA, &level, kMetaDataSizeLevel), 0) << "no owner, nothing reported";

    CVN_Lumeral chain;
    chain.AddFilter(&p);
    EXPECT_EQ(p.send(FE_METADATA, &level, kMetaDataSizeLevel), 0) << "default callback";
    chain.SetMetaDataCallback(on_record, &got);
    ASSERT_EQ(chain.Transform(), 0);
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(got.user, &got);
    ASSERT_EQ(got.bytes.size(), 12u);
    EXPECT_EQ(std::memcmp(got.bytes.data(), &level, 12), 0);

    MetaDataRecord barrier{MDT_BARRIER_CONDITION, 2, {}};
    barrier.payload.value = 3;
    EXPECT_EQ(p.send(FE_METADATA, &barrier, kMetaDataSizeShort), 5) << "the callback's result comes back";
    EXPECT_EQ(got.bytes.size(), 10u);
    // An event the chain doesn't know gives 0 and does not reach the callback. The two calls so
    // far are the one from Transform and the barrier record.
    EXPECT_EQ(p.send(99, &barrier, 10), 0);
    EXPECT_EQ(got.calls, 2);

    // A null callback is allowed and turns delivery off. The probe still sends its record in the
    // next Transform, so the unchanged count shows that it was dropped.
    chain.SetMetaDataCallback(nullptr, &got);
    chain.Transform();
    EXPECT_EQ(got.calls, 2);
}

}  // namespace
