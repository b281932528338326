/*
 * Keeps the host's wishes for picture filters as a bit word and stored property blocks, and brings
 * the filter chain into line with them later. Host requests change that state under the filter
 * lock and tell the caller when a set-up is due; Rebuild then walks kRows and creates, configures
 * or drops the filter of each row. The deinterlacer and the audio level filter stand outside the
 * table and are switched at once. The frame queries look for filter objects, not bits, so an added
 * filter counts there only after Rebuild. Metadata records queue up under a second lock of their
 * own.
 */
#include "FilterSlots.h"

#include <brevik.h>

#include <cstring>
#include <mutex>

namespace cvn::sorbin {

using cvn::lumeral::IVideoFilter;

namespace {

// Gives every row the same plain function pointer type whatever its filter class. The caller owns
// the result; Ensure puts it straight into the slot's unique_ptr.
template <class F>
IVideoFilter* make() {
    return new F;
}

// Marks rows the host cannot reach by id. Rebuild also reads it as "configured from properties",
// so such a filter gets a block each time.
constexpr SHORT kNoHostId = -1;

// One row per slot, in the rebuild's order. min and capacity bound the
// host's block: min the filter's fixed fields (the analytics filters refuse
// less than their 28 bytes, zoom, mask and fisheye read exactly their
// record), capacity what the control keeps for the next set-up.
struct SlotRow {
    FilterSlots::Slot slot;
    std::uint32_t bit;
    SHORT host_id;
    std::size_t min;
    std::size_t capacity;
    bool empty_ok;             // a block of 0 bytes means something (motion: the whole frame)
    bool remove_needs_object;  // RemoveFilter clears the bit only once the filter exists
    IVideoFilter* (*make)();
};
// Row n must describe slot n: Ensure indexes this table by slot, while Rebuild and ReleaseAll walk
// it and use the row's own slot field. A row out of place would make Ensure create another slot's
// filter.
constexpr SlotRow kRows[] = {
    {FilterSlots::kEqualizer, FilterSlots::kBitEqualizer, kNoHostId, 0, 0, false, false,
     &make<lumeral::CVN_FIEqualizer>},
    {FilterSlots::kLevels, FilterSlots::kBitLevels, kNoHostId, 0, 0, false, false, &make<lumeral::CVN_FILevels>},
    {FilterSlots::kMotion, FilterSlots::kBitMotion, FilterSlots::kIdMotion, 4, 128, true, false,
     &make<lumeral::CVN_FIMotDetection>},
    {FilterSlots::kVideoDelay, FilterSlots::kBitVideoDelay, FilterSlots::kIdVideoDelay, 4, 4, false, true,
     &make<lumeral::CVN_FIVideoDelay>},
    {FilterSlots::kMirror, FilterSlots::kBitMirror, kNoHostId, 0, 0, false, false, &make<lumeral::CVN_FIMirror>},
    {FilterSlots::kVirtualBarrier, FilterSlots::kBitVirtualBarrier, FilterSlots::kIdVirtualBarrier, 28, 256, false,
     false, &make<lumeral::CVN_FIVirtualBarrier>},
    {FilterSlots::kAbandonedObjects, FilterSlots::kBitAbandonedObjects, FilterSlots::kIdAbandonedObjects, 28, 256,
     false, false, &make<lumeral::CVN_FIAbandonedObjs>},
    {FilterSlots::kTextOverlay, FilterSlots::kBitTextOverlay, FilterSlots::kIdTextOverlay, 4, 1024, false, true,
     &make<lumeral::CVN_FITextOverlay>},
    {FilterSlots::kHemispheric, FilterSlots::kBitHemispheric, FilterSlots::kIdHemispheric, 24, 24, false, true,
     &make<lumeral::CVN_FIHemispheric>},
    {FilterSlots::kDigitalZoom, FilterSlots::kBitDigitalZoom, FilterSlots::kIdDigitalZoom, 20, 20, false, true,
     &make<lumeral::CVN_FIDigitalZoom>},
    {FilterSlots::kMaskZone, FilterSlots::kBitMaskZone, FilterSlots::kIdMaskZone, 16, 16, false, true,
     &make<lumeral::CVN_FIMaskZone>},
};
// Checks the number of rows only, not their order; a new slot needs its row at the same position
// as its enum value.
static_assert(std::size(kRows) == FilterSlots::kSlots);

// The test against kNoHostId keeps a host that passes -1 from reaching the equalizer, which is the
// first row without an id.
const SlotRow* row_of_host_id(SHORT id) {
    for (const SlotRow& r : kRows)
        if (r.host_id != kNoHostId && r.host_id == id) return &r;
    return nullptr;
}

// Copies the object's raw bytes, so T has to be a trivially copyable property record.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
    std::vector<std::uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

bool analytics(FilterSlots::Slot s) {
    return s == FilterSlots::kMotion || s == FilterSlots::kVirtualBarrier || s == FilterSlots::kAbandonedObjects;
}

}  // namespace

FilterSlots::FilterSlots(cvn::lumeral::CVN_Lumeral& chain, cvn::platform::CriticalSection& lock)
    : m_chain(chain), m_lock(lock) {}

// Takes the filters out of the chain and locks on the way, so the chain and the lock passed to the
// constructor must outlive this object.
FilterSlots::~FilterSlots() { ReleaseAll(); }

// The caller holds the filter lock. The result tells whether the word changed: setting 0x02 in
// 0x01 gives 0x03 and true, setting it again gives false, and so a repeated request causes no new
// set-up.
bool FilterSlots::SetBit(std::uint32_t bit, bool on) {
    const std::uint32_t before = m_bits;
    m_bits = on ? (m_bits | bit) : (m_bits & ~bit);
    return m_bits != before;
}

// Only a new filter is added to the chain, so table order holds among filters created in the same
// Rebuild. If the mask zone is already running and motion is added later, motion ends up behind
// it.
IVideoFilter* FilterSlots::Ensure(Slot slot) {
    if (!m_filters[slot]) {
        m_filters[slot].reset(kRows[slot].make());
        m_chain.AddFilter(m_filters[slot].get());
    }
    return m_filters[slot].get();
}

void FilterSlots::Drop(Slot slot) {
    if (!m_filters[slot]) return;
    // The chain was given a raw pointer, so the filter has to leave it before the object is
    // destroyed. The kept block is not touched.
    m_chain.RemoveFilter(m_filters[slot].get());
    m_filters[slot].reset();
}

// ---------------------------------------------------------------- host requests

SHORT FilterSlots::Add(SHORT id, bool* invalidate) {
    *invalidate = false;
    std::lock_guard lock(m_lock);
    switch (id) {
    case kIdAnalyticsAlways: m_analyticsAlways = true; return 0;
    case kIdNoDecode: m_noDecode = true; return 0;
    case kIdDeinterlace:
        // Takes effect here rather than in Rebuild, because the deinterlacer has no bit and no
        // row.
        SwitchDeinterlacer(true);
        // Records the host's claim, which stops AutoDeinterlace(false) from taking this
        // deinterlacer away.
        m_hostDeinterlace = true;
        *invalidate = true;
        return 0;
    case kIdAudioLevel:
        // The audio level filter needs a chain to join; the request is not remembered for a chain
        // that is set later.
        if (!m_audioChain) return kUnsupported;
        SwitchAudioLevel(true);
        return 0;
    default: break;
    }
    const SlotRow* row = row_of_host_id(id);
    if (!row) return kUnsupported;
    *invalidate = SetBit(row->bit, true);
    return 0;
}

SHORT FilterSlots::Remove(SHORT id, bool* invalidate) {
    *invalidate = false;
    std::lock_guard lock(m_lock);
    switch (id) {
    case kIdAnalyticsAlways: m_analyticsAlways = false; return 0;
    case kIdNoDecode:
        // Taking this flag away asks for a new set-up, whereas setting it in Add does not.
        m_noDecode = false;
        *invalidate = true;
        return 0;
    case kIdDeinterlace:
        SwitchDeinterlacer(false);
        m_hostDeinterlace = false;
        *invalidate = true;
        return 0;
    case kIdAudioLevel:
        if (!m_audioChain) return kUnsupported;
        SwitchAudioLevel(false);
        return 0;
    default: break;
    }
    const SlotRow* row = row_of_host_id(id);
    if (!row) return kUnsupported;
    // Rows with remove_needs_object go by the object, the others by the bit. A text overlay added
    // and removed before any Rebuild therefore keeps its bit, and the next Rebuild still creates
    // it; a motion filter treated the same way is gone.
    const bool clear = row->remove_needs_object ? m_filters[row->slot] != nullptr : (m_bits & row->bit) != 0;
    if (clear) *invalidate = SetBit(row->bit, false);
    return 0;
}

SHORT FilterSlots::SetProps(SHORT id, std::span<const std::uint8_t> block) {
    if (id == kIdAudioLevel) {
        // Not kept: the audio level filter lives until it is removed.
        std::lock_guard lock(m_lock);
        if (!m_audioChain) return kUnsupported;
        // A block may be longer than the record but not shorter, and its full length is passed on.
        if (block.size() < sizeof(cvn::wendal::AudioLevelProps)) return kUnsupported;
        if (!m_audioLevel) return 0;
        return m_audioLevel->SetFilterProps(block.data(), static_cast<int>(block.size())) == 0 ? 0 : kUnsupported;
    }
    const SlotRow* row = row_of_host_id(id);
    if (!row) return kUnsupported;
    const std::size_t n = block.size();
    // Motion, for example, takes 0 bytes or 4 to 128 and refuses 1 to 3; the mask zone takes
    // exactly 16. The limits are constants, so the check can run before the lock is taken.
    if ((n == 0 && !row->empty_ok) || (n != 0 && n < row->min) || n > row->capacity) {
        cvn::log::ilog_info("CTRL filter %d: property block of %zu bytes refused (takes %zu to %zu)", id, n,
                            row->min, row->capacity);
        return kUnsupported;
    }
    std::lock_guard lock(m_lock);
    // A filter the host has not added ignores the block.
    if (!(m_bits & row->bit)) return 0;
    // A private copy is needed because ApplyMotionRate may rewrite the rate byte, and the caller's
    // span is const.
    std::vector<std::uint8_t> copy(block.begin(), block.end());
    if (row->slot == kMotion) ApplyMotionRate(copy);
    // A filter that is already running gets the block now. Otherwise the block waits in m_kept for
    // the Rebuild that creates the filter.
    if (IVideoFilter* f = m_filters[row->slot].get()) f->SetFilterProps(copy.data(), static_cast<int>(copy.size()));
    // The flag tells a stored empty block from no block at all. Neither Remove nor Drop clears it,
    // so a filter that is added again starts with its last block.
    m_kept[row->slot] = {std::move(copy), true};
    return 0;
}

std::optional<cvn::lumeral::HemisphericProps> FilterSlots::HemisphericBlock() {
    std::lock_guard lock(m_lock);
    const Kept& kept = m_kept[kHemispheric];
    // The size check comes before the memcpy, which would otherwise read past the end of a shorter
    // block.
    if (!(m_bits & kBitHemispheric) || !kept.stored || kept.block.size() < sizeof(cvn::lumeral::HemisphericProps))
        return std::nullopt;
    cvn::lumeral::HemisphericProps props;
    std::memcpy(&props, kept.block.data(), sizeof props);
    return props;
}

void FilterSlots::SteerHemispheric(const cvn::lumeral::HemisphericProps& props) {
    std::lock_guard lock(m_lock);
    Kept& kept = m_kept[kHemispheric];
    if (!(m_bits & kBitHemispheric) || !kept.stored || kept.block.size() < sizeof props) return;
    // Overwrites the front of the stored block only, so any bytes after the record and the block's
    // length stay as the host gave them. The next Rebuild then hands over the steered view.
    std::memcpy(kept.block.data(), &props, sizeof props);
    if (IVideoFilter* f = m_filters[kHemispheric].get())
        f->SetFilterProps(kept.block.data(), static_cast<int>(kept.block.size()));
}

// Byte 3 of a motion block is the analysis rate per second; above 16 its
// low four bits are the rate and only key frames are analysed. A rate of 0
// (given, or left by the mask) asks for no thinning: the filter then keeps
// its own default pace.
void FilterSlots::ApplyMotionRate(std::vector<std::uint8_t>& block) {
    if (block.size() < 4) return;  // no rate byte: the thinning stays
    std::uint8_t rate = block[3];
    bool keyOnly = false;
    // 26 becomes rate 10 with key frames only; 16 is still an ordinary rate. 32 masks to 0, which
    // the check below turns back into no thinning.
    if (rate > 16) {
        rate &= 0x0F;
        // Written back so that the filter and the kept block both see the plain rate without the
        // high bits.
        block[3] = rate;
        keyOnly = true;
    }
    if (rate == 0) keyOnly = false;
    // Whole milliseconds between analysed frames, rounded down: rate 10 gives 100, rate 16 gives
    // 62. The test on rate also avoids a division by zero.
    m_interval = rate ? 1000u / rate : 0u;
    m_keyFramesOnly = keyOnly;
}

bool FilterSlots::Equalize(double level) {
    std::lock_guard lock(m_lock);
    // Level 0 means off. m_level keeps its old value, which does no harm because BlockFor reads it
    // only while the bit is set.
    if (level == 0) return SetBit(kBitEqualizer, false);
    m_level = level;
    // When the bit is newly set, Rebuild passes the level on through BlockFor. When it was set
    // already no set-up follows, so the running filter has to be given the new level here.
    if (SetBit(kBitEqualizer, true)) return true;
    if (IVideoFilter* f = m_filters[kEqualizer].get()) {
        lumeral::EqualizerProps p{level};
        f->SetFilterProps(&p, sizeof p);
    }
    return false;
}

bool FilterSlots::AdjustLevels(std::int16_t black, std::int16_t white, double gamma) {
    std::lock_guard lock(m_lock);
    // Off only when all three are 0; a single nonzero value keeps the filter on. The rest follows
    // the same two paths as Equalize.
    if (black == 0 && white == 0 && gamma == 0) return SetBit(kBitLevels, false);
    m_black = black;
    m_white = white;
    m_gamma = gamma;
    if (SetBit(kBitLevels, true)) return true;
    if (IVideoFilter* f = m_filters[kLevels].get()) {
        lumeral::LevelsProps p{black, white, gamma, {}};
        f->SetFilterProps(&p, sizeof p);
    }
    return false;
}

bool FilterSlots::SetFlips(VARIANT_BOOL vertical, VARIANT_BOOL horizontal, VARIANT_BOOL put) {
    std::lock_guard lock(m_lock);
    m_flipVertical = vertical;
    m_flipHorizontal = horizontal;
    // Both values are stored first because BlockFor reads them at the next Rebuild, the one place
    // where the mirror filter is configured. Putting one flip to false while the other is still
    // set leaves the bit alone.
    if (put) return SetBit(kBitMirror, true);
    if (!vertical && !horizontal) return SetBit(kBitMirror, false);
    return false;
}

// ---------------------------------------------------------------- set-up

std::vector<std::uint8_t> FilterSlots::BlockFor(Slot slot) const {
    switch (slot) {
    case kEqualizer: return bytes_of(lumeral::EqualizerProps{m_level});
    case kLevels: return bytes_of(lumeral::LevelsProps{m_black, m_white, m_gamma, {}});
    case kMirror: {
        // TRUE as a BOOL property stores it: -1.
        const bool v = m_flipVertical == VARIANT_TRUE, h = m_flipHorizontal == VARIANT_TRUE;
        // The mode is 2 for both flips, 1 for vertical alone and 0 for horizontal alone.
        return bytes_of(lumeral::MirrorProps{static_cast<std::int16_t>(v && h ? 2 : v ? 1 : 0)});
    }
    default: return m_kept[slot].block;
    }
}

// Runs under the lock from start to end, so no frame passes through a half-built chain and no host
// request changes the bits midway.
void FilterSlots::Rebuild() {
    std::lock_guard lock(m_lock);
    for (const SlotRow& row : kRows) {
        if (!(m_bits & row.bit)) {
            Drop(row.slot);
            continue;
        }
        IVideoFilter* f = Ensure(row.slot);
        // Filters set from properties always get a block. The others get one only if the host has
        // stored it, and otherwise run on their own defaults.
        const bool hand = row.host_id == kNoHostId || m_kept[row.slot].stored;
        if (!hand) continue;
        std::vector<std::uint8_t> block = BlockFor(row.slot);
        // A stored empty block still reaches the filter, as a null pointer with length 0; for
        // motion that call carries a meaning.
        f->SetFilterProps(block.empty() ? nullptr : block.data(), static_cast<int>(block.size()));
    }
}

void FilterSlots::AutoDeinterlace(bool wanted) {
    std::lock_guard lock(m_lock);
    // Switching on always goes through; switching off is ignored while the host has asked for the
    // deinterlacer itself.
    if (wanted || !m_hostDeinterlace) SwitchDeinterlacer(wanted);
}

void FilterSlots::SetAudioChain(cvn::wendal::CVN_Wendal* chain) {
    std::lock_guard lock(m_lock);
    // Has to come before the pointer changes, since the filter must be removed from the chain it
    // was added to. It is not carried over: the host has to add id 20 again for the new chain.
    SwitchAudioLevel(false);
    m_audioChain = chain;
}

void FilterSlots::SwitchAudioLevel(bool on) {
    if (on && !m_audioLevel && m_audioChain) {
        m_audioLevel = std::make_unique<cvn::wendal::CVN_FIAudioLevelDetection>();
        m_audioChain->AddFilter(m_audioLevel.get());
    } else if (!on && m_audioLevel) {
        // The chain pointer cannot be null here: the filter is created only with a chain present,
        // and both places that replace the pointer switch the filter off first.
        m_audioChain->RemoveFilter(m_audioLevel.get());
        m_audioLevel.reset();
    }
}

// Safe to repeat in the sense that a second call with the same value does nothing, so the filter
// is never added twice. The caller holds the filter lock.
void FilterSlots::SwitchDeinterlacer(bool on) {
    if (on && !m_deinterlace) {
        m_deinterlace = std::make_unique<lumeral::CVN_FIDeinterlace>();
        m_chain.AddFilter(m_deinterlace.get());
    } else if (!on && m_deinterlace) {
        m_chain.RemoveFilter(m_deinterlace.get());
        m_deinterlace.reset();
    }
}

// Counts picture filters only; the audio level filter belongs to another chain.
bool FilterSlots::any() const {
    std::lock_guard lock(m_lock);
    if (m_deinterlace) return true;
    for (const auto& f : m_filters)
        if (f) return true;
    return false;
}

// ---------------------------------------------------------------- frames

bool FilterSlots::WantsHiddenPictures() {
    std::lock_guard lock(m_lock);
    if (m_analyticsAlways) return true;
    for (const SlotRow& row : kRows)
        if (analytics(row.slot) && m_filters[row.slot]) return true;
    return false;
}

bool FilterSlots::ThinHidden(int frameType, bool jpegStream, std::uint32_t now) {
    std::lock_guard lock(m_lock);
    // Thinning exists for motion analysis alone, so without that filter every frame goes through.
    if (!m_filters[kMotion]) return false;
    const bool keyOnly = m_keyFramesOnly;
    if (keyOnly && frameType > 1) return true;
    // Without key-frames-only, the interval applies to JPEG streams alone; other streams are
    // analysed frame by frame.
    if (!jpegStream && !keyOnly) return false;
    // Tick counts wrap; the difference does not.
    if (now - m_lastAnalysed < m_interval.load()) return true;
    // Moves on for analysed frames only; if skipped frames moved it too, a fast stream would never
    // reach the interval.
    m_lastAnalysed = now;
    return false;
}

bool FilterSlots::Transforms(int frameType) {
    std::lock_guard lock(m_lock);
    return !(m_filters[kMotion] && frameType > 1 && m_keyFramesOnly);
}

// ---------------------------------------------------------------- metadata

bool FilterSlots::KeepRecord(const void* record, int size) {
    // The head is two 32-bit values, so 8 bytes is the shortest record taken.
    if (!record || size < static_cast<int>(2 * sizeof(std::int32_t))) return false;
    std::lock_guard lock(m_metaLock);
    // One picture's or sample's records; more means a filter gone wild.
    if (m_records.size() >= kMaxRecords) {
        // Logged once per overflow. The flag is reset by DropRecords, not by TakeRecord, so the
        // log stays quiet until the queue is cleared as a whole.
        if (!m_recordsDropped) cvn::log::ilog_error("CTRL more than %zu metadata records at once, dropped", kMaxRecords);
        m_recordsDropped = true;
        return false;
    }
    m_records.emplace_back().store(record, size);
    return true;
}

bool FilterSlots::HasRecords() {
    std::lock_guard lock(m_metaLock);
    return !m_records.empty();
}

std::optional<FilterSlots::Record> FilterSlots::TakeRecord() {
    std::lock_guard lock(m_metaLock);
    if (m_records.empty()) return std::nullopt;
    const cvn::vexal::MetaDataCopy::Taken t = m_records.front().take();
    // The payload is copied before pop_front destroys the queue entry it was taken from.
    Record r{t.type, std::vector<std::uint8_t>(t.payload.begin(), t.payload.end())};
    m_records.pop_front();
    return r;
}

void FilterSlots::DropRecords() {
    std::lock_guard lock(m_metaLock);
    m_records.clear();
    m_recordsDropped = false;
}

// ---------------------------------------------------------------- the rest

std::uint32_t FilterSlots::bits() const {
    std::lock_guard lock(m_lock);
    return m_bits;
}

// The slot keeps ownership, and the lock is released on return; the pointer is good only until the
// next Rebuild or ReleaseAll drops the filter.
IVideoFilter* FilterSlots::filter(Slot slot) const {
    std::lock_guard lock(m_lock);
    return m_filters[slot].get();
}

IVideoFilter* FilterSlots::deinterlacer() const {
    std::lock_guard lock(m_lock);
    return m_deinterlace.get();
}

cvn::wendal::CVN_FIAudioLevelDetection* FilterSlots::audio_level() const {
    std::lock_guard lock(m_lock);
    return m_audioLevel.get();
}

// Can be called more than once, and the destructor calls it again. The bits and kept blocks
// survive, so a later Rebuild would create the same filters anew.
void FilterSlots::ReleaseAll() {
    std::lock_guard lock(m_lock);
    for (const SlotRow& row : kRows) Drop(row.slot);
    SwitchDeinterlacer(false);
    m_hostDeinterlace = false;
    // The audio chain may go before this object.
    SwitchAudioLevel(false);
    m_audioChain = nullptr;
}

}  // namespace cvn::sorbin
