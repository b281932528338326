// CVexal: the video decoder object. One Kalvor decoder and one Lumeral
// chain; the filters it may hold live in a table of slots, rebuilt by every
// Initialize from the flags and the stored property blocks.
#pragma once

#include <cvnkit/vexal.h>

#include "MetaDataCopy.h"

#include <kalvor.h>
#include <cvnkit/lumeral.h>

#include <cvnkit/platform/dispatch.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cvn::vexal {

class CVexal : public cvn::com::DispatchImpl<CVexal, IVexal>,
               public cvn::com::SupportErrorInfoImpl<CVexal>,
               public cvn::com::ClassInfoImpl<CVexal>,
               public IVexalFrames {
public:
    using interfaces = cvn::com::Interfaces<IVexal, ISupportErrorInfo, IProvideClassInfo2, cvn::com::IDispatchTables,
                                            IVexalFrames>;

    CVexal();
    ~CVexal();

    static const cvn::com::DispatchTable& dispatch_table();

    HRESULT Initialize(VARIANT InitinfoByteArray, SHORT VideoFormat, SHORT OutColor, SHORT Padding, SHORT Flags,
                       SHORT* RetVal) override;
    HRESULT Decode(VARIANT frame, VARIANT* RetVal) override;
    HRESULT AdjustLevels(SHORT Black, SHORT White, DOUBLE Gamma) override;
    HRESULT Equalize(DOUBLE Value) override;
    HRESULT AddFilter(SHORT FilterId, SHORT* RetVal) override;
    HRESULT RemoveFilter(SHORT FilterId, SHORT* RetVal) override;
    HRESULT SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) override;
    HRESULT GetMetaData(SHORT* FilterId, VARIANT* data, SHORT* RetVal) override;
    HRESULT SetTimeStamp(LONG HighDateTime, LONG LowDateTime) override;

    // IVexalFrames
    HRESULT DecodeInto(const BYTE* frame, ULONG length, BYTE* pixels, ULONG capacity, BITMAPINFO* header,
                       LONG* RetVal) override;
    HRESULT DecodeOnly(const BYTE* frame, ULONG length, LONG* RetVal) override;

    // The filters the object can hold, one slot each.
    enum Slot { kDeinterlace, kMotion, kEqualizer, kLevels, kMirror, kTextOverlay, kMaskZone, kSlots };

private:
    struct DecoderDeleter {
        void operator()(kalvor::CVN_Kalvor* d) const { kalvor::DeleteDecoder(d); }
    };

    SHORT initialize(std::span<const BYTE> config);
    // Decode's steps for both interfaces: `target` gives room for the
    // picture's pixels (null: none), the chain runs on them. 0 a picture,
    // -1 none, kVexalBufferTooSmall when the target gave no room.
    template <class Target>
    LONG decode_picture(std::span<const BYTE> frame, Target&& target);
    // Drops decoder, filters and metadata: nothing decodes until the next
    // successful initialize.
    void reset();
    // The slot's filter, created and appended when absent; null when this
    // build has no such filter.
    lumeral::IVideoFilter* ensure(Slot slot, bool* created = nullptr);
    void drop(Slot slot);
    // Adds (on) or removes the slot's filter; after a change the chain takes
    // the picture format again. The filter when on, else null.
    lumeral::IVideoFilter* switch_filter(Slot slot, bool on, bool* created = nullptr);
    // After the set of filters changed: the chain takes the picture format again.
    void reinitialize_chain();
    static int metadata_cb(void* user, void* record, int size);

    std::unique_ptr<kalvor::CVN_Kalvor, DecoderDeleter> decoder_;
    BITMAPINFO header_{};
    std::unique_ptr<lumeral::CVN_Lumeral> chain_;
    std::array<std::unique_ptr<lumeral::IVideoFilter>, kSlots> filters_;
    SHORT format_ = 0, color_ = 0, padding_ = 0, flags_ = 0;
    std::optional<std::vector<BYTE>> text_block_, mask_block_;
    MetaDataCopy metadata_;
    LONGLONG next_timestamp_ = 0;  // for the motion filter's next frame
    bool ready_ = false;           // a fully successful Initialize
    bool chain_ready_ = false;     // the chain took the picture format
};

}  // namespace cvn::vexal
