// The audio transform chain: decoded PCM runs through the filters it holds,
// in the order they were added, in place. Without filters it passes the
// PCM through untouched (GetPCM then points at the caller's bytes).
//
// Threads: the owner runs Transform on its audio thread and changes the
// filters on its window thread; it serialises the two with a lock of its
// own (the live view uses the lock that guards its video filters).
#pragma once

#include <cstdint>
#include <vector>

#include <audioinfo.h>

namespace cvn::wendal {

// (user, record, record size) for each metadata record a filter reports;
// the result is ignored.
using MetaDataCallback = int (*)(void* user, void* record, int size);

class CVN_Wendal;

// An audio filter: works on 16-bit samples in place.
class CVN_AudioFilter {
public:
    virtual ~CVN_AudioFilter() = default;
    // 0 when the filter takes this format.
    virtual int Initialize(const AUDIOINFO& info) = 0;
    // `count` interleaved samples; 0 on success.
    virtual int Transform(std::int16_t* samples, int count) = 0;
    // The filter's own property block; 0 when taken.
    virtual int SetFilterProps(const void* props, int size) = 0;

protected:
    // Reports a metadata record through the chain's callback (nothing
    // before the filter is added).
    void ReportMetaData(void* record, int size);

private:
    friend class CVN_Wendal;
    CVN_Wendal* m_chain = nullptr;
};

#pragma pack(push, 1)
// CVN_FIAudioLevelDetection's property block (little-endian), at least 4
// bytes: the milliseconds of sound each level covers; 0 reports after
// every Transform.
struct AudioLevelProps {
    std::int32_t interval_ms;
};
// Its record: the root mean square of the interval's samples (all
// channels), 0 .. 32768.
struct AudioLevelRecord {
    std::int32_t type;    // kAudioLevelRecordType
    std::int32_t length;  // 4
    float level;
};
#pragma pack(pop)
static_assert(sizeof(AudioLevelRecord) == 12);
inline constexpr std::int32_t kAudioLevelRecordType = 20;

// Measures the sound level and reports it, one record per interval of
// samples (counted in samples, so the pace follows the sound, not the
// clock).
class CVN_FIAudioLevelDetection : public CVN_AudioFilter {
public:
    static constexpr int kDefaultIntervalMs = 500;

    int Initialize(const AUDIOINFO& info) override;
    // The samples pass unchanged.
    int Transform(std::int16_t* samples, int count) override;
    // 1, nothing changed, for a block shorter than 4 bytes or a negative
    // interval.
    int SetFilterProps(const void* props, int size) override;

    int interval_ms() const { return m_intervalMs; }

private:
    void Report();
    std::int64_t WindowSamples() const;

    AUDIOINFO m_info{8000, 1, 16};
    int m_intervalMs = kDefaultIntervalMs;
    double m_sum = 0;  // of the squared samples since the last report
    std::int64_t m_count = 0;
};

class CVN_Wendal {
public:
    CVN_Wendal() = default;
    CVN_Wendal(const CVN_Wendal&) = delete;
    CVN_Wendal& operator=(const CVN_Wendal&) = delete;

    // The format of what Transform will get; also set up in every filter.
    // 0; 1 when a filter refuses it (that filter is then skipped).
    int Initialize(const AUDIOINFO& info);
    // Runs the filters over `size` bytes of PCM. 0; -1 for a null or
    // negative input (the output is then empty).
    int Transform(const void* pcm, int size);
    // The transformed PCM and the address of its byte count.
    void* GetPCM() { return m_out; }
    int* GetPCMSZ() { return &m_outSize; }

    void SetMetaDataCallback(MetaDataCallback callback, void* user);
    // The chain keeps the pointer, not the object: the caller deletes a
    // filter after removing it. 0; 1 for null or a filter already held.
    int AddFilter(CVN_AudioFilter* filter);
    // 0; 1 when the filter is not in the chain.
    int RemoveFilter(CVN_AudioFilter* filter);
    int FilterCount() const { return static_cast<int>(m_filters.size()); }

private:
    friend class CVN_AudioFilter;
    struct Entry {
        CVN_AudioFilter* filter;
        bool active;  // took the format
    };
    void Report(void* record, int size);

    std::vector<Entry> m_filters;
    AUDIOINFO m_info{8000, 1, 16};
    bool m_haveInfo = false;
    std::vector<std::uint8_t> m_buffer;
    void* m_out = nullptr;
    int m_outSize = 0;
    MetaDataCallback m_callback = nullptr;
    void* m_user = nullptr;
};

}  // namespace cvn::wendal
