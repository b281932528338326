// The video decoder component "Vexal.Vexal.1": decodes one compressed frame
// per call with the Kalvor decoder, runs the picture through a Lumeral
// filter chain and returns it as a byte array of the 44-byte frame format
// (biCompression 0) followed by the pixels, rows top-down. The recording
// player creates one object and calls Initialize per recording and Decode
// per frame, on the thread that created it.
//
// Beside IVexal the object answers IVexalFrames, for a host in the same
// process that keeps its own picture buffer: the same decoder and chain,
// without a fresh byte array per picture, and a decode that feeds only the
// frames after it (no picture converted or filtered).
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/dispatch.h>

namespace cvn::vexal {

inline constexpr CLSID CLSID_Vexal = cvn::com::guid("AD161261-EE0B-46D9-826D-4827502AFE73");
inline constexpr GUID LIBID_Vexal = cvn::com::guid("210CF849-93C6-4C1A-A5C9-C232AABE8DB1");

// Initialize's Flags.
enum KalvorFlags : SHORT {
    KLR_FLAG_FLIPVERTIVAL = 1,    // mirror left to right
    KLR_FLAG_FLIPHORIZONTAL = 2,  // mirror upside down
    KLR_FLAG_INTERLACED = 4,      // deinterlace
};

// Filter ids of AddFilter, RemoveFilter and SetFilterProps.
enum VexalFilterId : SHORT {
    VEXAL_FILTER_TEXT_OVERLAY = 1,
    VEXAL_FILTER_MASK_ZONE = 5,
    VEXAL_FILTER_MOTION = 7,
};

inline constexpr SHORT kUnsupportedFilter = -2;
// Bytes of the frame format in front of the pixels of a decoded picture.
inline constexpr std::size_t kBitmapInfoBytes = 44;

enum VexalDispid : DISPID {
    DISPID_VEXAL_INITIALIZE = 1,
    DISPID_VEXAL_DECODE = 2,
    DISPID_VEXAL_ADJUSTLEVELS = 3,
    DISPID_VEXAL_EQUALIZE = 4,
    DISPID_VEXAL_ADDFILTER = 5,
    DISPID_VEXAL_REMOVEFILTER = 6,
    DISPID_VEXAL_SETFILTERPROPS = 7,
    DISPID_VEXAL_GETMETADATA = 8,
    DISPID_VEXAL_SETTIMESTAMP = 9,
};

}  // namespace cvn::vexal

struct IVexal : IDispatch {
    static constexpr IID iid = cvn::com::guid("7F1E5F7A-CDD0-4D21-AD6D-614AE8B3B244");
    using base = IDispatch;
    // InitinfoByteArray: the decoder configuration as a byte array (for
    // MPEG-4 part 2 from its first sequence or object start code on).
    // RetVal 0 ready, -1 error, or the decoder's own refusal.
    virtual HRESULT Initialize(VARIANT InitinfoByteArray, SHORT VideoFormat, SHORT OutColor, SHORT Padding,
                               SHORT Flags, SHORT* RetVal) = 0;
    // The picture as a byte array, or VT_EMPTY when there is none.
    virtual HRESULT Decode(VARIANT frame, VARIANT* RetVal) = 0;
    // All zero removes the levels filter.
    virtual HRESULT AdjustLevels(SHORT Black, SHORT White, DOUBLE Gamma) = 0;
    // 0 removes the equaliser.
    virtual HRESULT Equalize(DOUBLE Value) = 0;
    virtual HRESULT AddFilter(SHORT FilterId, SHORT* RetVal) = 0;
    virtual HRESULT RemoveFilter(SHORT FilterId, SHORT* RetVal) = 0;
    virtual HRESULT SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) = 0;
    // The last metadata record of the last Decode; RetVal its payload bytes,
    // 0 when none is pending.
    virtual HRESULT GetMetaData(SHORT* FilterId, VARIANT* data, SHORT* RetVal) = 0;
    // 100-ns units; for the motion filter's next frame.
    virtual HRESULT SetTimeStamp(LONG HighDateTime, LONG LowDateTime) = 0;
};

// Found by QueryInterface on the Vexal object; called on the thread that
// created it, between the same Initialize calls as IVexal's Decode.
struct IVexalFrames : IUnknown {
    static constexpr IID iid = cvn::com::guid("3C0E6B52-8F41-4D7A-9E2B-5A7D1C64F0B9");
    using base = IUnknown;
    // The frame's picture into `pixels` (`capacity` bytes), filtered as
    // Decode's; *header receives the 44-byte frame format (biCompression 0)
    // of the picture set up. RetVal 0: written; -3: the buffer is smaller
    // than the header's biSizeImage (nothing decoded; grow it and call
    // again); -1: no picture (not set up, a broken frame).
    virtual HRESULT DecodeInto(const BYTE* frame, ULONG length, BYTE* pixels, ULONG capacity, BITMAPINFO* header,
                               LONG* RetVal) = 0;
    // The frame goes to the decoder for the frames that follow it only:
    // no picture is converted, filtered or written. RetVal 0, or -1 when
    // nothing is set up.
    virtual HRESULT DecodeOnly(const BYTE* frame, ULONG length, LONG* RetVal) = 0;
};

namespace cvn::vexal {
inline constexpr LONG kVexalBufferTooSmall = -3;
}  // namespace cvn::vexal
