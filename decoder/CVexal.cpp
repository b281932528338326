#include "CVexal.h"

#include <cvnkit/frameformat.h>

#include <cvnkit/platform/trace.h>
#include <cvnkit/platform/variant.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace cvn::vexal {

using namespace cvn::com;
using cvn::lumeral::IVideoFilter;
using cvn::platform::trace;

namespace {

template <class F>
IVideoFilter* make() {
    return new F;
}

// What each slot holds and the host's id for it. A null maker: the filter
// is not part of this build, and the host's AddFilter answers -2.
struct SlotRow {
    CVexal::Slot slot;
    SHORT host_id;
    IVideoFilter* (*make)();
};
constexpr SlotRow kSlotRows[] = {
    {CVexal::kDeinterlace, 0, &make<lumeral::CVN_FIDeinterlace>},
    {CVexal::kMotion, VEXAL_FILTER_MOTION, &make<lumeral::CVN_FIMotDetection>},
    {CVexal::kEqualizer, 0, &make<lumeral::CVN_FIEqualizer>},
    {CVexal::kLevels, 0, &make<lumeral::CVN_FILevels>},
    {CVexal::kMirror, 0, &make<lumeral::CVN_FIMirror>},
    {CVexal::kTextOverlay, VEXAL_FILTER_TEXT_OVERLAY, &make<lumeral::CVN_FITextOverlay>},
    {CVexal::kMaskZone, VEXAL_FILTER_MASK_ZONE, &make<lumeral::CVN_FIMaskZone>},
};
static_assert(std::size(kSlotRows) == CVexal::kSlots);

std::optional<CVexal::Slot> slot_of_host_id(SHORT id) {
    for (const SlotRow& r : kSlotRows)
        if (r.host_id && r.host_id == id) return r.slot;
    return std::nullopt;
}

// Where an MPEG-4 part 2 configuration starts: the visual object sequence,
// else the first video object.
std::optional<std::size_t> mpeg4_config_start(std::span<const BYTE> data) {
    for (BYTE code : {BYTE{0xB0}, BYTE{0x01}}) {
        const BYTE pattern[] = {0, 0, 1, code};
        auto it = std::search(data.begin(), data.end(), std::begin(pattern), std::end(pattern));
        if (it != data.end()) return static_cast<std::size_t>(it - data.begin());
    }
    return std::nullopt;
}

// The mirror axis the filter takes (0 upside down, 1 left to right, 2 both).
std::int16_t mirror_axis(SHORT flags) {
    const bool upside_down = flags & KLR_FLAG_FLIPHORIZONTAL;
    const bool left_right = flags & KLR_FLAG_FLIPVERTIVAL;
    return upside_down && left_right ? 2 : left_right ? 1 : 0;
}

const VARIANT& deref(const VARIANT& v) {
    return v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal ? *v.pvarVal : v;
}

void hand_block(IVideoFilter* f, const std::vector<BYTE>& block) {
    if (f) f->SetFilterProps(const_cast<BYTE*>(block.data()), static_cast<int>(block.size()));
}

}  // namespace

const DispatchTable& CVexal::dispatch_table() {
    using D = Disp<CVexal>;
    static constexpr Member members[] = {
        D::retval_method<&CVexal::Initialize>(DISPID_VEXAL_INITIALIZE, "Initialize",
                                              "InitinfoByteArray,VideoFormat,OutColor,Padding,Flags,RetVal"),
        D::retval_method<&CVexal::Decode>(DISPID_VEXAL_DECODE, "Decode", "frame,RetVal"),
        D::method<&CVexal::AdjustLevels>(DISPID_VEXAL_ADJUSTLEVELS, "AdjustLevels", "Black,White,Gamma"),
        D::method<&CVexal::Equalize>(DISPID_VEXAL_EQUALIZE, "Equalize", "Value"),
        D::retval_method<&CVexal::AddFilter>(DISPID_VEXAL_ADDFILTER, "AddFilter", "FilterId,RetVal"),
        D::retval_method<&CVexal::RemoveFilter>(DISPID_VEXAL_REMOVEFILTER, "RemoveFilter", "FilterId,RetVal"),
        D::retval_method<&CVexal::SetFilterProps>(DISPID_VEXAL_SETFILTERPROPS, "SetFilterProps",
                                                  "FilterId,Props,RetVal"),
        D::retval_method<&CVexal::GetMetaData>(DISPID_VEXAL_GETMETADATA, "GetMetaData", "FilterId,data,RetVal"),
        D::method<&CVexal::SetTimeStamp>(DISPID_VEXAL_SETTIMESTAMP, "SetTimeStamp", "HighDateTime,LowDateTime"),
    };
    static const DispatchTable table{IVexal::iid, members, {.named_args = false, .deref_variants = true}};
    return table;
}

CVexal::CVexal() : chain_(std::make_unique<lumeral::CVN_Lumeral>()) {}

CVexal::~CVexal() { reset(); }

void CVexal::reset() {
    ready_ = false;
    chain_ready_ = false;
    metadata_.clear();
    decoder_.reset();
    for (auto& f : filters_) {
        if (f) chain_->RemoveFilter(f.get());
        f.reset();
    }
    chain_ = std::make_unique<lumeral::CVN_Lumeral>();
    std::memset(&header_, 0, sizeof header_);
}

IVideoFilter* CVexal::ensure(Slot slot, bool* created) {
    if (created) *created = false;
    if (filters_[slot]) return filters_[slot].get();
    if (!kSlotRows[slot].make) return nullptr;
    filters_[slot].reset(kSlotRows[slot].make());
    chain_->AddFilter(filters_[slot].get());
    if (created) *created = true;
    return filters_[slot].get();
}

void CVexal::drop(Slot slot) {
    if (!filters_[slot]) return;
    chain_->RemoveFilter(filters_[slot].get());
    filters_[slot].reset();
}

void CVexal::reinitialize_chain() {
    if (ready_) chain_ready_ = chain_->Initialize(&header_) == 0;
}

int CVexal::metadata_cb(void* user, void* record, int size) {
    static_cast<CVexal*>(user)->metadata_.store(record, size);
    return 0;
}

SHORT CVexal::initialize(std::span<const BYTE> data) {
    decoder_.reset(kalvor::CreateKalvor(format_));
    if (!decoder_) {
        trace("Vexal: no decoder for format %d", format_);
        return -1;
    }
    std::size_t start = 0;
    if (format_ == kalvor::KLR_FORMAT_MPEG4) {
        const auto at = mpeg4_config_start(data);
        if (!at) {
            trace("Vexal: MPEG-4 configuration without a sequence or object start code");
            return -1;
        }
        start = *at;
    }
    const std::span<const BYTE> config = data.subspan(start);
    if (config.size() > INT_MAX) return -1;
    const int r = decoder_->Initialize(config.data(), static_cast<int>(config.size()),
                                       static_cast<kalvor::KalvorColorEnum>(static_cast<USHORT>(color_)), padding_, 0);
    if (r != 0) {
        trace("Vexal: decoder set-up for format %d, output %d: %d", format_, color_, r);
        return static_cast<SHORT>(r);
    }
    decoder_->GetBitmapInfo(&header_);
    const BITMAPINFOHEADER& h = header_.bmiHeader;
    if (!frame::layout(h) || h.biSizeImage < frame::frame_bytes(h.biCompression, h.biWidth, h.biHeight) ||
        h.biSizeImage > 0x7FFFFFFFu) {
        trace("Vexal: the decoder describes no usable picture (%dx%d, code %u, %u bytes)", h.biWidth, h.biHeight,
              h.biCompression, h.biSizeImage);
        return -1;
    }

    // The filters, in this order; motion, levels and equaliser are the
    // host's to add again.
    if (text_block_) hand_block(ensure(kTextOverlay), *text_block_);
    if (mask_block_) hand_block(ensure(kMaskZone), *mask_block_);
    if (flags_ & KLR_FLAG_INTERLACED) ensure(kDeinterlace);
    if (flags_ & (KLR_FLAG_FLIPVERTIVAL | KLR_FLAG_FLIPHORIZONTAL)) {
        lumeral::MirrorProps axis{mirror_axis(flags_)};
        if (IVideoFilter* m = ensure(kMirror)) m->SetFilterProps(&axis, sizeof axis);
    }
    chain_->SetMetaDataCallback(&CVexal::metadata_cb, this);
    ready_ = true;
    reinitialize_chain();
    return 0;
}

HRESULT CVexal::Initialize(VARIANT InitinfoByteArray, SHORT VideoFormat, SHORT OutColor, SHORT Padding, SHORT Flags,
                           SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    reset();
    format_ = VideoFormat;
    color_ = OutColor;
    padding_ = Padding;
    flags_ = Flags;
    ByteArrayView config(deref(InitinfoByteArray));
    if (!config.valid()) {
        *RetVal = -1;
        return S_OK;
    }
    *RetVal = initialize(config.bytes());
    return S_OK;
}

template <class Target>
LONG CVexal::decode_picture(std::span<const BYTE> frame, Target&& target) {
    if (!ready_ || frame.size() > INT_MAX) return -1;
    for (int attempt = 0;; ++attempt) {
        BYTE* out = target(static_cast<std::size_t>(header_.bmiHeader.biSizeImage));
        if (!out) return kVexalBufferTooSmall;
        // The decoder writes into the first filter's buffer, or straight into
        // the target (told its size, so no other picture size lands there).
        void* into = out;
        int pitch = 0;
        if (chain_ready_) {
            chain_->SetDestination(out);
            into = chain_->GetPTR();
            pitch = chain_->GetPitch();
        }
        decoder_->SetOutputBuffer(into, into == out ? static_cast<int>(header_.bmiHeader.biSizeImage) : 0);
        decoder_->SetPitch(pitch);
        const int r = decoder_->Decode(frame.data(), static_cast<int>(frame.size()));
        if (r == kalvor::KLR_SUCCESS) {
            if (chain_ready_) chain_->Transform();
            return 0;
        }
        // A JPEG picture of another size: set up again from this frame, once.
        if (r == kalvor::KLR_UNSUPPORTED_OUTPUT && format_ == kalvor::KLR_FORMAT_JPEG && attempt == 0) {
            reset();
            if (initialize(frame) == 0) continue;
        }
        return -1;
    }
}

namespace {
// The header a picture leaves the object with: biCompression 0.
BITMAPINFO shown_header(const BITMAPINFO& h) {
    BITMAPINFO info = h;
    info.bmiHeader.biCompression = 0;
    return info;
}
}  // namespace

HRESULT CVexal::Decode(VARIANT frame, VARIANT* RetVal) {
    if (!RetVal) return E_POINTER;
    VariantInit(RetVal);
    if (!ready_) return S_OK;
    ByteArrayView bytes(deref(frame));
    if (!bytes.valid()) return S_OK;
    Variant picture;
    const LONG r = decode_picture(bytes.bytes(), [&](std::size_t pixels) -> BYTE* {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(kBitmapInfoBytes + pixels));
        if (!psa) {
            trace("Vexal: no memory for a picture of %zu bytes", pixels);
            return nullptr;
        }
        picture = Variant::adopt(psa);
        BYTE* data = static_cast<BYTE*>(psa->pvData);
        const BITMAPINFO info = shown_header(header_);
        static_assert(sizeof(BITMAPINFO) == kBitmapInfoBytes);
        std::memcpy(data, &info, kBitmapInfoBytes);
        return data + kBitmapInfoBytes;
    });
    if (r == 0) picture.detach(RetVal);
    return S_OK;
}

HRESULT CVexal::DecodeInto(const BYTE* frame, ULONG length, BYTE* pixels, ULONG capacity, BITMAPINFO* header,
                           LONG* RetVal) {
    if (!RetVal || !header || (!frame && length)) return E_POINTER;
    *RetVal = -1;
    std::memset(header, 0, sizeof *header);
    if (!ready_ || !frame) return S_OK;
    *RetVal = decode_picture(std::span<const BYTE>(frame, length), [&](std::size_t need) -> BYTE* {
        *header = shown_header(header_);
        return pixels && need <= capacity ? pixels : nullptr;
    });
    if (ready_) *header = shown_header(header_);
    return S_OK;
}

HRESULT CVexal::DecodeOnly(const BYTE* frame, ULONG length, LONG* RetVal) {
    if (!RetVal || (!frame && length)) return E_POINTER;
    *RetVal = -1;
    if (!ready_ || !frame || length > INT_MAX) return S_OK;
    *RetVal = 0;
    // JPEG pictures stand alone: a frame that is not shown needs no decoding.
    if (format_ == kalvor::KLR_FORMAT_JPEG) return S_OK;
    // Without an output buffer the decoder takes the frame into its
    // reference pictures and writes nothing.
    decoder_->SetOutputBuffer(nullptr, 0);
    decoder_->SetPitch(0);
    decoder_->Decode(frame, static_cast<int>(length));
    return S_OK;
}

IVideoFilter* CVexal::switch_filter(Slot slot, bool on, bool* created) {
    bool made = false;
    IVideoFilter* f = nullptr;
    if (on) {
        f = ensure(slot, &made);
    } else if (filters_[slot]) {
        drop(slot);
        made = true;  // changed all the same
    }
    if (made) reinitialize_chain();
    if (created) *created = on && made;
    return f;
}

HRESULT CVexal::AdjustLevels(SHORT Black, SHORT White, DOUBLE Gamma) {
    const bool on = Black != 0 || White != 0 || Gamma != 0;
    if (IVideoFilter* f = switch_filter(kLevels, on)) {
        lumeral::LevelsProps p{Black, White, Gamma, {}};
        f->SetFilterProps(&p, sizeof p);
    }
    return S_OK;
}

HRESULT CVexal::Equalize(DOUBLE Value) {
    if (IVideoFilter* f = switch_filter(kEqualizer, Value != 0)) {
        lumeral::EqualizerProps p{Value};
        f->SetFilterProps(&p, sizeof p);
    }
    return S_OK;
}

HRESULT CVexal::AddFilter(SHORT FilterId, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = kUnsupportedFilter;
    const auto slot = slot_of_host_id(FilterId);
    if (!slot) return S_OK;
    bool created = false;
    IVideoFilter* f = switch_filter(*slot, true, &created);
    if (!f) return S_OK;  // not in this build
    if (created) {
        // A block the host stored before goes to the new filter at once.
        if (*slot == kTextOverlay && text_block_) hand_block(f, *text_block_);
        if (*slot == kMaskZone && mask_block_) hand_block(f, *mask_block_);
    }
    *RetVal = 0;
    return S_OK;
}

HRESULT CVexal::RemoveFilter(SHORT FilterId, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = kUnsupportedFilter;
    const auto slot = slot_of_host_id(FilterId);
    if (!slot) return S_OK;
    switch_filter(*slot, false);
    *RetVal = 0;
    return S_OK;
}

HRESULT CVexal::SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = kUnsupportedFilter;
    const auto slot = slot_of_host_id(FilterId);
    if (!slot) return S_OK;
    auto block = props_block(Props);
    if (!block) return S_OK;
    if (*slot == kTextOverlay) text_block_ = *block;
    if (*slot == kMaskZone) mask_block_ = *block;
    hand_block(filters_[*slot].get(), *block);
    *RetVal = 0;
    return S_OK;
}

HRESULT CVexal::GetMetaData(SHORT* FilterId, VARIANT* data, SHORT* RetVal) {
    if (!RetVal || !FilterId || !data) return E_POINTER;
    *RetVal = 0;
    if (!metadata_.pending()) return S_OK;
    const MetaDataCopy::Taken t = metadata_.take();
    SAFEARRAY* psa = make_byte_array(t.payload.data(), t.payload.size());
    if (!psa) return S_OK;
    // An [out] VARIANT: whatever it held on the way in is not ours to free.
    VariantInit(data);
    data->vt = VT_ARRAY | VT_UI1;
    data->parray = psa;
    *FilterId = t.type;
    *RetVal = static_cast<SHORT>(t.payload.size());
    return S_OK;
}

HRESULT CVexal::SetTimeStamp(LONG HighDateTime, LONG LowDateTime) {
    // A FILETIME: the low part is unsigned.
    next_timestamp_ = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(HighDateTime)) << 32) |
                                            static_cast<ULONG>(LowDateTime));
    if (auto* m = static_cast<lumeral::CVN_FIMotDetection*>(filters_[kMotion].get()))
        m->SetTimeStamp(static_cast<std::uint64_t>(next_timestamp_));
    return S_OK;
}

}  // namespace cvn::vexal
