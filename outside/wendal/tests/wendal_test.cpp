// The audio transform chain: PCM passes untouched without filters, through
// each active filter in order with them, and filters report metadata
// through the chain's callback.
#include <gtest/gtest.h>

#include <vector>

#include <wendal.h>

using namespace cvn::wendal;

namespace {

// Adds `step` to every sample and reports how many it saw.
class StepFilter : public CVN_AudioFilter {
public:
    explicit StepFilter(int step, int onlyRate = 0) : m_step(step), m_onlyRate(onlyRate) {}
    int Initialize(const cvn::AUDIOINFO& info) override { return m_onlyRate && info.samplerate != m_onlyRate; }
    int Transform(std::int16_t* s, int n) override {
        for (int i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(s[i] + m_step);
        int record[2] = {7, n};
        ReportMetaData(record, sizeof record);
        return 0;
    }
    int SetFilterProps(const void*, int) override { return 0; }

private:
    int m_step;
    int m_onlyRate;
};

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
    EXPECT_EQ(chain.GetPCM(), pcm.data());
    EXPECT_EQ(*chain.GetPCMSZ(), 6);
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
    EXPECT_EQ(chain.AddFilter(&refuses), 0);
    EXPECT_EQ(chain.Initialize({8000, 1, 16}), 1);  // one filter refuses 8 kHz and is skipped
    const std::vector<std::int16_t> pcm = {1, 2, 3, 4};
    EXPECT_EQ(chain.Transform(pcm.data(), 8), 0);
    const auto* out = static_cast<const std::int16_t*>(chain.GetPCM());
    EXPECT_NE(static_cast<const void*>(out), pcm.data());
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 4), (std::vector<std::int16_t>{111, 112, 113, 114}));
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(records.counts, (std::vector<int>{4, 4}));

    EXPECT_EQ(chain.RemoveFilter(&a), 0);
    EXPECT_EQ(chain.RemoveFilter(&a), 1);
    chain.Transform(pcm.data(), 8);
    out = static_cast<const std::int16_t*>(chain.GetPCM());
    EXPECT_EQ(out[0], 101);
    EXPECT_EQ(chain.FilterCount(), 2);
}
