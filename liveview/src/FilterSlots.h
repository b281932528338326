// The live view's picture filters: which ones the host wants (the filter
// bit word), the property block kept for each, the filter objects in the
// control's chain, the thinning of motion analysis in hidden windows, and
// the copy of the last metadata record a filter reported.
//
// Most host requests only record the wish and tell the caller to set the
// pipeline up again; Rebuild, run by that set-up, creates, orders,
// configures and destroys the filters. A filter keeps its place in the
// chain once added.
//
// Threads: host requests come on the window thread, Rebuild and the frame
// queries on the frame thread; both sides hold the filter lock (recursive)
// for whatever they touch, the lock under which the chain transforms.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <cvnkit/lumeral.h>
#include <wendal.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/wintypes.h>

#include "MetaDataCopy.h"

namespace cvn::sorbin {

class FilterSlots {
public:
    // The host's filter ids of AddFilter, RemoveFilter and SetFilterProps.
    enum HostId : SHORT {
        kIdAnalyticsAlways = 0,
        kIdTextOverlay = 1,
        kIdVideoDelay = 2,
        kIdHemispheric = 3,
        kIdDigitalZoom = 4,
        kIdMaskZone = 5,
        kIdMotion = 7,
        kIdDeinterlace = 8,
        kIdVirtualBarrier = 9,
        kIdAbandonedObjects = 10,
        kIdNoDecode = 11,
        kIdAudioLevel = 20,
    };
    // The filter bit word.
    enum Bit : std::uint32_t {
        kBitMotion = 0x01,
        kBitMirror = 0x02,
        kBitLevels = 0x08,
        kBitEqualizer = 0x10,
        kBitVirtualBarrier = 0x20,
        kBitTextOverlay = 0x40,
        kBitAbandonedObjects = 0x80,
        kBitVideoDelay = 0x100,
        kBitHemispheric = 0x200,
        kBitDigitalZoom = 0x400,
        kBitMaskZone = 0x800,
    };
    // The slots in the order of the rebuild.
    enum Slot {
        kEqualizer,
        kLevels,
        kMotion,
        kVideoDelay,
        kMirror,
        kVirtualBarrier,
        kAbandonedObjects,
        kTextOverlay,
        kHemispheric,
        kDigitalZoom,
        kMaskZone,
        kSlots
    };
    static constexpr SHORT kUnsupported = -2;

    FilterSlots(cvn::lumeral::CVN_Lumeral& chain, cvn::platform::CriticalSection& lock);
    ~FilterSlots();
    FilterSlots(const FilterSlots&) = delete;
    FilterSlots& operator=(const FilterSlots&) = delete;

    // The audio transform chain the audio level filter (id 20) joins.
    void SetAudioChain(cvn::wendal::CVN_Wendal* chain);

    // ---- host requests (window thread): the RetVal, 0 or -2. *invalidate
    // is set when the pipeline has to be set up again.
    SHORT Add(SHORT id, bool* invalidate);
    SHORT Remove(SHORT id, bool* invalidate);
    // A block shorter than the filter's fixed fields, or longer than what
    // is kept for it, is refused whole (-2): neither applied nor kept.
    SHORT SetProps(SHORT id, std::span<const std::uint8_t> block);
    // The fisheye dewarping block the host stored, while that filter is
    // added; click and wheel steer it instead of the camera.
    std::optional<cvn::lumeral::HemisphericProps> HemisphericBlock();
    // Stores the steered block and hands it to the filter (with the length
    // stored), under the filter lock.
    void SteerHemispheric(const cvn::lumeral::HemisphericProps& props);
    // The following answer whether the pipeline has to be set up again.
    bool Equalize(double level);
    bool AdjustLevels(std::int16_t black, std::int16_t white, double gamma);
    // After a put of FlipVertical or FlipHorizontal (`put` the value just
    // put), with both properties' values as they stand now.
    bool SetFlips(VARIANT_BOOL vertical, VARIANT_BOOL horizontal, VARIANT_BOOL put);

    // ---- set-up (frame thread, from the renderer set-up)
    void Rebuild();
    // The automatic deinterlacing of full-size H.263 pictures; a
    // deinterlacer the host asked for (id 8) stays until it removes it.
    void AutoDeinterlace(bool wanted);
    // Whether the chain holds any filter.
    bool any() const;

    // ---- frames (frame thread)
    bool analytics_always() const { return m_analyticsAlways.load(); }
    bool no_decode() const { return m_noDecode.load(); }
    // Whether a hidden window still wants its pictures decoded: the host
    // asked so, or an analytics filter looks at them.
    bool WantsHiddenPictures();
    // Hidden windows only: whether this frame is neither decoded nor
    // analysed (motion thinning); an analysed one's tick is remembered.
    bool ThinHidden(int frameType, bool jpegStream, std::uint32_t now);
    // Whether the chain runs on this frame: with key-frames-only motion
    // analysis, frames that start no picture sequence pass unfiltered.
    bool Transforms(int frameType);

    // ---- motion thinning as the last motion block set it
    std::uint32_t motion_interval_ms() const { return m_interval.load(); }
    bool key_frames_only() const { return m_keyFramesOnly.load(); }

    // ---- metadata. Records arrive inside the chains' Transform, under the
    // filter lock; the host sees them only after the lock is released (a
    // window thread waiting for the lock could not handle them), so they
    // wait here in order (metadata lock inside). False for a record too
    // short to hold its head, or one past kMaxRecords (nothing is kept).
    static constexpr std::size_t kMaxRecords = 64;
    bool KeepRecord(const void* record, int size);
    bool HasRecords();
    // The oldest record's type and payload, the payload no longer than the
    // record the filter passed.
    struct Record {
        SHORT type = 0;
        std::vector<std::uint8_t> payload;
    };
    std::optional<Record> TakeRecord();
    void DropRecords();

    // ---- for tests and the final release
    std::uint32_t bits() const;
    cvn::lumeral::IVideoFilter* filter(Slot slot) const;
    cvn::lumeral::IVideoFilter* deinterlacer() const;
    cvn::wendal::CVN_FIAudioLevelDetection* audio_level() const;
    // Removes every filter from the chain and destroys it.
    void ReleaseAll();

private:
    struct Kept {
        std::vector<std::uint8_t> block;
        bool stored = false;
    };
    bool SetBit(std::uint32_t bit, bool on);
    // The slot's filter, made and appended when absent.
    cvn::lumeral::IVideoFilter* Ensure(Slot slot);
    void Drop(Slot slot);
    void SwitchDeinterlacer(bool on);
    void SwitchAudioLevel(bool on);
    // The block the rebuild hands the slot's filter; empty when none.
    std::vector<std::uint8_t> BlockFor(Slot slot) const;
    void ApplyMotionRate(std::vector<std::uint8_t>& block);

    cvn::lumeral::CVN_Lumeral& m_chain;
    cvn::platform::CriticalSection& m_lock;

    std::uint32_t m_bits = 0;  // under m_lock
    std::array<std::unique_ptr<cvn::lumeral::IVideoFilter>, kSlots> m_filters;
    std::array<Kept, kSlots> m_kept;
    std::unique_ptr<cvn::lumeral::CVN_FIDeinterlace> m_deinterlace;
    bool m_hostDeinterlace = false;
    cvn::wendal::CVN_Wendal* m_audioChain = nullptr;
    std::unique_ptr<cvn::wendal::CVN_FIAudioLevelDetection> m_audioLevel;
    double m_level = 0;
    std::int16_t m_black = 0, m_white = 0;
    double m_gamma = 0;
    VARIANT_BOOL m_flipVertical = VARIANT_FALSE, m_flipHorizontal = VARIANT_FALSE;

    std::atomic<bool> m_analyticsAlways{false};
    std::atomic<bool> m_noDecode{false};
    std::atomic<std::uint32_t> m_interval{0};
    std::atomic<bool> m_keyFramesOnly{false};
    std::uint32_t m_lastAnalysed = 0;  // frame thread

    cvn::platform::CriticalSection m_metaLock;
    std::deque<cvn::vexal::MetaDataCopy> m_records;  // under m_metaLock
    bool m_recordsDropped = false;
};

}  // namespace cvn::sorbin
