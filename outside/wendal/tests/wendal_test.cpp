// The audio transform chain: PCM passes untouched without filters, through
// each active filter in order with them, and filters report metadata
// through the chain's callback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <wendal.h>

using namespace cvn::wendal;

namespace {

// Adds `step` to every sample and reports how many it saw.
class StepFilter : public CVN_AudioFilter {
public:
    explicit StepFilter(int step, int onlyRate = 0) : m_step(step), m_onlyRate(onlyRate) {}
    // A nonzero result refuses the format: with onlyRate 44100, 8000 Hz gives 1. An onlyRate of 0
    // takes every format.
    int Initialize(const cvn::AUDIOINFO& info) override { return m_onlyRate && info.samplerate != m_onlyRate; }
    int Transform(std::int16_t* s, int n) override {
        for (int i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(s[i] + m_step);
        // Two ints, 8 bytes: on_record checks that size and keeps the second, the sample count.
        int record[2] = {7, n};
        ReportMetaData(record, sizeof record);
        return 0;
    }
    int SetFilterProps(const void*, int) override { return 0; }

private:
    int m_step;
    int m_onlyRate;
};

// Its address is the callback's user pointer, which is how the static on_record reaches the
// vector.
struct Records {
    std::vector<int> counts;
    static int on_record(void* user, void* record, int size) {
        EXPECT_EQ(size, 8);
        static_cast<Records*>(user)->counts.push_back(static_cast<int*>(record)[1]);
        return 0;
    }
};

}  // namespace

TEST(Wendal, WithoutFiltersThePcmPassesUntouched) {
    CVN_Wendal chain;
    EXPECT_EQ(chain.Initialize({8000, 1, 16}), 0);
    std::vector<std::int16_t> pcm = {1, 2, 3};
    EXPECT_EQ(chain.Transform(pcm.data(), 6), 0);
    // Equal addresses show that no copy was made.
    EXPECT_EQ(chain.GetPCM(), pcm.data());
    EXPECT_EQ(*chain.GetPCMSZ(), 6);
    // The failed call must also clear the size of 6 left by the one before.
    EXPECT_EQ(chain.Transform(nullptr, 6), -1);
    EXPECT_EQ(*chain.GetPCMSZ(), 0);
}

TEST(Wendal, FiltersRunInOrderOnACopyAndReportThroughTheChain) {
    CVN_Wendal chain;
    Records records;
    chain.SetMetaDataCallback(&Records::on_record, &records);
    StepFilter a(10), b(100), refuses(1000, 44100);
    EXPECT_EQ(chain.AddFilter(&a), 0);
    EXPECT_EQ(chain.AddFilter(&a), 1);
    EXPECT_EQ(chain.AddFilter(nullptr), 1);
    EXPECT_EQ(chain.AddFilter(&b), 0);
    // Gives 0 because the chain has no format yet; the refusal shows only in Initialize.
    EXPECT_EQ(chain.AddFilter(&refuses), 0);
    EXPECT_EQ(chain.Initialize({8000, 1, 16}), 1);  // one filter refuses 8 kHz and is skipped
    const std::vector<std::int16_t> pcm = {1, 2, 3, 4};
    EXPECT_EQ(chain.Transform(pcm.data(), 8), 0);
    const auto* out = static_cast<const std::int16_t*>(chain.GetPCM());
    EXPECT_NE(static_cast<const void*>(out), pcm.data());
    // 1 + 10 + 100 = 111; had the refusing filter run, it would be 1111.
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4), (std::vector<std::int16_t>{111, 112, 113, 114}));
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{1, 2, 3, 4}));
    // One record of 4 samples from each of the two active filters.
    EXPECT_EQ(records.counts, (std::vector<int>{4, 4}));

    EXPECT_EQ(chain.RemoveFilter(&a), 0);
    EXPECT_EQ(chain.RemoveFilter(&a), 1);
    chain.Transform(pcm.data(), 8);
    out = static_cast<const std::int16_t*>(chain.GetPCM());
    // Only b still changes samples: 1 + 100 = 101. The refusing filter is inactive but still held,
    // hence the count of 2.
    EXPECT_EQ(out[0], 101);
    EXPECT_EQ(chain.FilterCount(), 2);
}

TEST(Wendal, AudioLevelFilterReportsTheLevelOncePerInterval) {
    CVN_Wendal chain;
    std::vector<AudioLevelRecord> levels;
    chain.SetMetaDataCallback(
        [](void* user, void* record, int size) {
            EXPECT_EQ(size, static_cast<int>(sizeof(AudioLevelRecord)));
            AudioLevelRecord r;
            // The record is a local of the filter's Report and ends with it, so its bytes are
            // copied out.
            std::memcpy(&r, record, sizeof r);
            static_cast<std::vector<AudioLevelRecord>*>(user)->push_back(r);
            return 0;
        },
        &levels);
    CVN_FIAudioLevelDetection level;
    EXPECT_EQ(level.SetFilterProps(nullptr, 4), 1);
    const std::int32_t negative = -1;
    EXPECT_EQ(level.SetFilterProps(&negative, 4), 1);
    const AudioLevelProps props{100};
    // The interval is valid, but 2 bytes are too few for the 4-byte block.
    EXPECT_EQ(level.SetFilterProps(&props, 2), 1);
    EXPECT_EQ(level.SetFilterProps(&props, sizeof props), 0);
    ASSERT_EQ(chain.AddFilter(&level), 0);
    ASSERT_EQ(chain.Initialize({8000, 1, 16}), 0);
    // 250 ms of a square wave of amplitude 1000, in pieces of 60 samples.
    std::vector<std::int16_t> pcm(60);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = i % 2 ? 1000 : -1000;
    // 33 passes of 60 samples make 1980. As 800 is no multiple of 60, the first record falls
    // inside the 14th pass (780 + 20) and the second inside the 27th (1560 + 40).
    for (int n = 0; n < 2000 / 60; ++n) {
        ASSERT_EQ(chain.Transform(pcm.data(), 120), 0);
        EXPECT_EQ(static_cast<const std::int16_t*>(chain.GetPCM())[1], 1000);
    }
    ASSERT_EQ(levels.size(), 2u);  // 1980 samples: two whole 800-sample intervals
    for (const AudioLevelRecord& r : levels) {
        EXPECT_EQ(r.type, kAudioLevelRecordType);
        EXPECT_EQ(r.length, 4);
        // Both signs square to 1,000,000, so the root of the mean is 1000.
        EXPECT_FLOAT_EQ(r.level, 1000.0f);
    }
    // Interval 0: one record per Transform.
    const AudioLevelProps every{0};
    ASSERT_EQ(level.SetFilterProps(&every, sizeof every), 0);
    levels.clear();
    // This record also covers the 380 samples left over from before (1980 - 1600), 440 in all; the
    // next one covers 60.
    chain.Transform(pcm.data(), 120);
    chain.Transform(pcm.data(), 120);
    EXPECT_EQ(levels.size(), 2u);
}
