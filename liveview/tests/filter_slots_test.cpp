// The control's filter state on its own: the filter bit word the host's
// requests set, the property blocks it keeps or refuses, the rebuild that
// makes and drops the filters, motion thinning and the metadata copy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FilterSlots.h"

using namespace cvn::sorbin;
using F = FilterSlots;

namespace {

class FilterSlotsTest : public ::testing::Test {
protected:
    cvn::lumeral::CVN_Lumeral chain;
    cvn::platform::CriticalSection lock;
    FilterSlots slots{chain, lock};

    SHORT add(SHORT id, bool* invalidate = nullptr) {
        bool dummy;
        return slots.Add(id, invalidate ? invalidate : &dummy);
    }
    SHORT remove(SHORT id, bool* invalidate = nullptr) {
        bool dummy;
        return slots.Remove(id, invalidate ? invalidate : &dummy);
    }
    SHORT props(SHORT id, std::vector<std::uint8_t> block) { return slots.SetProps(id, block); }
};

std::vector<std::uint8_t> motion_block(std::uint8_t rate) { return {0, 0, 0, rate}; }

TEST_F(FilterSlotsTest, EachHostIdSetsItsBitOrSwitch) {
    struct Row {
        SHORT id;
        SHORT result;
        bool invalidate;
        std::uint32_t bits;
    };
    const Row rows[] = {
        {0, 0, false, 0},
        {1, 0, true, F::kBitTextOverlay},
        {2, 0, true, F::kBitVideoDelay},
        {3, 0, true, F::kBitHemispheric},
        {4, 0, true, F::kBitDigitalZoom},
        {5, 0, true, F::kBitMaskZone},
        {6, -2, false, 0},
        {7, 0, true, F::kBitMotion},
        {8, 0, true, 0},
        {9, 0, true, F::kBitVirtualBarrier},
        {10, 0, true, F::kBitAbandonedObjects},
        {11, 0, false, 0},
        {12, -2, false, 0},
        {20, -2, false, 0},  // without an audio chain
        {-1, -2, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        FilterSlots fresh(chain, lock);
        bool invalidate = true;
        EXPECT_EQ(fresh.Add(r.id, &invalidate), r.result);
        EXPECT_EQ(invalidate, r.invalidate);
        EXPECT_EQ(fresh.bits(), r.bits);
        // Setting a bit that is already set changes nothing.
        fresh.Add(r.id, &invalidate);
        EXPECT_EQ(invalidate, r.id == 8);
    }
}

TEST_F(FilterSlotsTest, SwitchesAndTheDeinterlacerTakeEffectAtOnce) {
    add(0);
    EXPECT_TRUE(slots.analytics_always());
    EXPECT_TRUE(slots.WantsHiddenPictures());
    add(11);
    EXPECT_TRUE(slots.no_decode());
    add(8);
    EXPECT_NE(slots.deinterlacer(), nullptr);
    bool invalidate = false;
    remove(0, &invalidate);
    EXPECT_FALSE(invalidate);
    EXPECT_FALSE(slots.WantsHiddenPictures());
    remove(11, &invalidate);
    EXPECT_TRUE(invalidate);
    EXPECT_FALSE(slots.no_decode());
    remove(8, &invalidate);
    EXPECT_TRUE(invalidate);
    EXPECT_EQ(slots.deinterlacer(), nullptr);
}

TEST_F(FilterSlotsTest, TheAudioLevelFilterJoinsTheAudioChainAtOnce) {
    cvn::wendal::CVN_Wendal audio;
    slots.SetAudioChain(&audio);
    EXPECT_EQ(props(20, {0, 0, 0, 0}), 0);  // none yet: ignored
    bool invalidate = true;
    EXPECT_EQ(slots.Add(20, &invalidate), 0);
    EXPECT_FALSE(invalidate);
    ASSERT_NE(slots.audio_level(), nullptr);
    EXPECT_EQ(audio.FilterCount(), 1);
    add(20);
    EXPECT_EQ(audio.FilterCount(), 1);
    EXPECT_EQ(props(20, {200, 0, 0, 0}), 0);
    EXPECT_EQ(slots.audio_level()->interval_ms(), 200);
    EXPECT_EQ(props(20, {200, 0}), -2);
    EXPECT_EQ(props(20, {0xFF, 0xFF, 0xFF, 0xFF}), -2);  // a negative interval
    EXPECT_EQ(slots.audio_level()->interval_ms(), 200);
    EXPECT_EQ(slots.bits(), 0u);
    EXPECT_EQ(slots.Remove(20, &invalidate), 0);
    EXPECT_FALSE(invalidate);
    EXPECT_EQ(slots.audio_level(), nullptr);
    EXPECT_EQ(audio.FilterCount(), 0);
    add(20);
    slots.ReleaseAll();
    EXPECT_EQ(audio.FilterCount(), 0);
}

TEST_F(FilterSlotsTest, TheHostsDeinterlacerOutlivesTheAutomaticRule) {
    add(8);
    slots.AutoDeinterlace(false);
    EXPECT_NE(slots.deinterlacer(), nullptr);
    remove(8);
    slots.AutoDeinterlace(true);
    EXPECT_NE(slots.deinterlacer(), nullptr);
    slots.AutoDeinterlace(false);
    EXPECT_EQ(slots.deinterlacer(), nullptr);
}

TEST_F(FilterSlotsTest, RemovingAnOverlayBeforeAnyPictureKeepsItsBit) {
    add(1);
    bool invalidate = true;
    EXPECT_EQ(remove(1, &invalidate), 0);
    EXPECT_FALSE(invalidate);
    EXPECT_EQ(slots.bits(), F::kBitTextOverlay);
    slots.Rebuild();
    EXPECT_NE(slots.filter(F::kTextOverlay), nullptr);
    EXPECT_EQ(remove(1, &invalidate), 0);
    EXPECT_TRUE(invalidate);
    slots.Rebuild();
    EXPECT_EQ(slots.filter(F::kTextOverlay), nullptr);
    EXPECT_FALSE(slots.any());
}

TEST_F(FilterSlotsTest, AnalyticsBitsAreClearedWithoutAFilterObject) {
    for (SHORT id : {7, 9, 10}) {
        SCOPED_TRACE(id);
        add(id);
        bool invalidate = false;
        EXPECT_EQ(remove(id, &invalidate), 0);
        EXPECT_TRUE(invalidate);
        EXPECT_EQ(slots.bits(), 0u);
        remove(id, &invalidate);
        EXPECT_FALSE(invalidate);
    }
}

TEST_F(FilterSlotsTest, ABlockBeforeItsFilterIsForgotten) {
    EXPECT_EQ(props(7, motion_block(10)), 0);
    EXPECT_EQ(slots.motion_interval_ms(), 0u);
    add(7);
    slots.Rebuild();
    EXPECT_NE(slots.filter(F::kMotion), nullptr);
    EXPECT_EQ(slots.motion_interval_ms(), 0u);
    EXPECT_EQ(props(7, motion_block(10)), 0);
    EXPECT_EQ(slots.motion_interval_ms(), 100u);
}

TEST_F(FilterSlotsTest, TheStoredFisheyeBlockIsSteeredOnlyWhileItsFilterIsAdded) {
    EXPECT_FALSE(slots.HemisphericBlock());
    add(3);
    slots.Rebuild();
    EXPECT_FALSE(slots.HemisphericBlock()) << "no block stored yet";
    const cvn::lumeral::HemisphericProps start{1, 0.0f, 45.0f, 90.0f, 60.0f, 1.0f};
    std::vector<std::uint8_t> block(sizeof start);
    std::memcpy(block.data(), &start, sizeof start);
    ASSERT_EQ(props(3, block), 0);
    auto stored = slots.HemisphericBlock();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tilt, 45.0f);
    cvn::lumeral::HemisphericProps aimed = *stored;
    aimed.pan = 30.0f;
    aimed.tilt = 10.0f;
    slots.SteerHemispheric(aimed);
    stored = slots.HemisphericBlock();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pan, 30.0f);
    EXPECT_EQ(stored->tilt, 10.0f);
    remove(3);
    EXPECT_FALSE(slots.HemisphericBlock()) << "the camera gets the clicks again";
}

TEST_F(FilterSlotsTest, BlocksOutsideTheirFixedFieldsAndCapacityAreRefused) {
    struct Row {
        SHORT id;
        std::size_t size;
        SHORT result;
    };
    const Row rows[] = {
        {7, 0, 0},    {7, 3, -2},   {7, 4, 0},    {7, 128, 0},  {7, 129, -2},   // motion: header, 128 kept
        {1, 0, -2},   {1, 3, -2},   {1, 408, 0},  {1, 1024, 0}, {1, 1025, -2},  // text: count, 1024 kept
        {2, 2, -2},   {2, 4, 0},    {2, 8, -2},                                 // delay
        {3, 23, -2},  {3, 24, 0},   {3, 25, -2},                                // fisheye: exactly 24
        {4, 19, -2},  {4, 20, 0},   {4, 21, -2},                                // zoom: exactly 20
        {5, 15, -2},  {5, 16, 0},   {5, 17, -2},                                // mask: exactly 16
        {9, 27, -2},  {9, 28, 0},   {9, 256, 0},  {9, 257, -2},                 // barrier
        {10, 27, -2}, {10, 28, 0},  {10, 300, -2},                              // abandoned objects
        {0, 4, -2},   {8, 4, -2},   {11, 4, -2},  {20, 4, -2},  // 20: without an audio chain
    };
    for (SHORT id : {1, 2, 3, 4, 5, 7, 9, 10}) add(id);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "id " << r.id << ", " << r.size << " bytes");
        EXPECT_EQ(props(r.id, std::vector<std::uint8_t>(r.size, 0)), r.result);
    }
}

TEST_F(FilterSlotsTest, MotionRateSetsTheThinning) {
    struct Row {
        std::uint8_t rate;
        std::uint32_t interval;
        bool keyOnly;
    };
    const Row rows[] = {
        {1, 1000, false}, {10, 100, false}, {16, 62, false}, {17, 1000, true},
        {25, 111, true},  // 25 & 0x0F = 9
        {0, 0, false},    // no thinning, no division by zero
        {32, 0, false},   // masked to 0: the same
    };
    add(7);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.rate));
        ASSERT_EQ(props(7, motion_block(r.rate)), 0);
        EXPECT_EQ(slots.motion_interval_ms(), r.interval);
        EXPECT_EQ(slots.key_frames_only(), r.keyOnly);
    }
    // A block without its rate byte leaves the thinning as it was.
    ASSERT_EQ(props(7, motion_block(25)), 0);
    ASSERT_EQ(props(7, {}), 0);
    EXPECT_EQ(slots.motion_interval_ms(), 111u);
}

TEST_F(FilterSlotsTest, HiddenMotionAnalysisIsThinnedToTheRate) {
    add(7);
    slots.Rebuild();
    ASSERT_EQ(props(7, motion_block(25)), 0);  // key frames only, 111 ms
    const std::uint32_t t = 100000;
    EXPECT_TRUE(slots.ThinHidden(2, false, t));  // not a key frame
    EXPECT_FALSE(slots.Transforms(2));
    EXPECT_TRUE(slots.Transforms(0));
    EXPECT_FALSE(slots.ThinHidden(0, false, t));
    EXPECT_TRUE(slots.ThinHidden(0, false, t + 50));
    EXPECT_FALSE(slots.ThinHidden(0, false, t + 111));
    // Rate 10 on a JPEG stream: every frame is a key frame, 100 ms apart.
    ASSERT_EQ(props(7, motion_block(10)), 0);
    EXPECT_FALSE(slots.ThinHidden(2, true, t + 300));
    EXPECT_TRUE(slots.ThinHidden(2, true, t + 399));
    EXPECT_FALSE(slots.ThinHidden(2, true, t + 400));
    // Other codecs without key-frames-only: every frame.
    EXPECT_FALSE(slots.ThinHidden(2, false, t + 401));
    // Rate 0: nothing is thinned.
    ASSERT_EQ(props(7, motion_block(0)), 0);
    for (std::uint32_t dt = 0; dt < 5; ++dt) EXPECT_FALSE(slots.ThinHidden(2, true, t + 500 + dt));
    EXPECT_TRUE(slots.WantsHiddenPictures());
}

TEST_F(FilterSlotsTest, EqualizeLevelsAndFlipsAskForASetUpOnlyWhenTheirBitChanges) {
    EXPECT_FALSE(slots.Equalize(0));
    EXPECT_TRUE(slots.Equalize(0.5));
    EXPECT_FALSE(slots.Equalize(0.8));
    EXPECT_TRUE(slots.Equalize(0));
    EXPECT_TRUE(slots.AdjustLevels(16, 235, 1.0));
    EXPECT_FALSE(slots.AdjustLevels(0, 255, 1.0));
    EXPECT_TRUE(slots.AdjustLevels(0, 0, 0));
    EXPECT_TRUE(slots.SetFlips(VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE));
    EXPECT_FALSE(slots.SetFlips(VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE));
    // Clearing one flip while the other is set keeps the mirror.
    EXPECT_FALSE(slots.SetFlips(VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE));
    EXPECT_EQ(slots.bits(), F::kBitMirror);
    EXPECT_TRUE(slots.SetFlips(VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE));
    EXPECT_EQ(slots.bits(), 0u);
}

TEST_F(FilterSlotsTest, RebuildMakesTheWantedFiltersAndDropsTheRest) {
    slots.Equalize(0.5);
    slots.AdjustLevels(16, 235, 1.0);
    slots.SetFlips(VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE);
    for (SHORT id : {1, 2, 3, 4, 5, 7, 9, 10}) add(id);
    slots.Rebuild();
    for (int s = 0; s < F::kSlots; ++s) EXPECT_NE(slots.filter(static_cast<F::Slot>(s)), nullptr) << s;
    for (SHORT id : {1, 2, 3, 4, 5, 7, 9, 10}) remove(id);
    slots.Equalize(0);
    slots.Rebuild();
    EXPECT_EQ(slots.filter(F::kEqualizer), nullptr);
    EXPECT_EQ(slots.filter(F::kMotion), nullptr);
    EXPECT_NE(slots.filter(F::kLevels), nullptr);
    EXPECT_NE(slots.filter(F::kMirror), nullptr);
    EXPECT_FALSE(slots.WantsHiddenPictures());
}

TEST_F(FilterSlotsTest, MetadataPayloadIsBoundedByTheRecordPassed) {
    struct Row {
        std::int32_t type;
        std::int32_t claimed;
        int size;
        bool kept;
        std::size_t payload;
    };
    const Row rows[] = {
        {7, 4, 12, true, 4},
        {9, 2, 10, true, 2},
        {7, 1000, 12, true, 4},   // claims more than it holds
        {7, -1, 12, true, 4},     // low 16 bits 0xFFFF, still bounded
        {0x10007, 2, 12, true, 2},  // type: its low 16 bits
        {7, 4, 7, false, 0},      // shorter than its head
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.type << " " << r.claimed << " " << r.size);
        std::uint8_t record[12] = {};
        std::memcpy(record, &r.type, 4);
        std::memcpy(record + 4, &r.claimed, 4);
        EXPECT_EQ(slots.KeepRecord(record, r.size), r.kept);
        const auto taken = slots.TakeRecord();
        ASSERT_EQ(taken.has_value(), r.kept);
        if (!taken) continue;
        EXPECT_EQ(taken->type, static_cast<SHORT>(r.type & 0xFFFF));
        EXPECT_EQ(taken->payload.size(), r.payload);
        EXPECT_FALSE(slots.TakeRecord().has_value());
    }
    EXPECT_FALSE(slots.KeepRecord(nullptr, 12));
}

TEST_F(FilterSlotsTest, RecordsWaitInOrderUpToABound) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(F::kMaxRecords) + 3; ++i) {
        const std::int32_t record[3] = {i, 4, 0};
        EXPECT_EQ(slots.KeepRecord(record, 12), i < static_cast<std::int32_t>(F::kMaxRecords)) << i;
    }
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(slots.TakeRecord()->type, i);
    slots.DropRecords();
    EXPECT_FALSE(slots.HasRecords());
    const std::int32_t record[3] = {9, 2, 0};
    EXPECT_TRUE(slots.KeepRecord(record, 10));
    EXPECT_TRUE(slots.HasRecords());
}

}  // namespace
