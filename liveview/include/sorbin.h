// The live view control: its class, interfaces and enumerations, for hosts
// that bind early. Late-bound hosts reach the same members through IDispatch
// by DISPID (or by name).
//
//   ProgID "Sorbin.Sorbin.1" (version-independent "Sorbin.Sorbin").
#pragma once

#include <platform/dispatch.h>

namespace cvn::sorbin {

// COM finds the control by this value alone: it is what a host passes to DllGetClassObject, so
// changing it cuts off every host built against it.
inline constexpr CLSID CLSID_Sorbin = cvn::com::guid("73A49119-E475-4EB2-86F8-F86109B3843E");
// A host's event sink connects under this ID. The events have no struct in this header, only the
// DISPIDs of SorbinEventDispids.
inline constexpr IID DIID__ISorbinEvents = cvn::com::guid("18546F1D-D3B9-4146-BB4C-AAE4D57E13D8");
inline constexpr CLSID CLSID_DataObj = cvn::com::guid("8E52504A-63CA-4151-830A-59094B0B8F41");
// IDataObj::iid and the dispatch table of CDataObj both take this constant, so early and late
// binding agree on one ID.
inline constexpr IID IID_IDataObj = cvn::com::guid("370D6AA6-0FA8-4538-A277-A1E7E5BFE4FE");
inline constexpr GUID APPID_Sorbin = cvn::com::guid("397843B1-8228-4B92-8407-D6C3319D53F7");

// Camera makes of the Brand property. (The camera query component numbers
// its own brand list differently.)
enum CameraBrandsEnum : std::int32_t {
    // The values run from 0 to 25 without a gap and cross the interface as plain 32-bit numbers. A
    // new make goes at the end, since inserting one would shift the meaning of numbers that hosts
    // have compiled in or stored.
    CB_AXIS = 0,
    CB_PANASONIC = 1,
    CB_SONY = 2,
    CB_BOSCH = 3,
    CB_CANON = 4,
    CB_MOBOTIX = 5,
    CB_FILE = 6,
    CB_PELCO = 7,
    CB_VIVOTEK = 8,
    CB_ACTI = 9,
    CB_CISCO = 10,
    CB_HONEYWELL = 11,
    CB_DLINK = 12,
    CB_ARECONT = 13,
    CB_PLANET = 14,
    CB_SAMSUNG = 15,
    CB_TRUEN = 16,
    CB_3S = 17,
    CB_SIQURA = 18,
    CB_LILIN = 19,
    CB_HIKVISION = 20,
    CB_GRANDSTREAM = 21,
    CB_XTS = 22,
    CB_FLIR = 23,
    CB_ONVIF = 24,
    CB_APEXIS = 25,
};

// RM_DDRAW (1) and RM_DIRECTDRAW (2) are separate values, so code that branches on the mode has to
// deal with both.
enum RenderModesEnum : std::int32_t {
    RM_GDI = 0,
    RM_DDRAW = 1,
    RM_DIRECTDRAW = 2,
    RM_DIRECT2D = 3,
    RM_DIRECT3D = 4,
    RM_NULL = 5,
};

// AudioPipeline::Format returns the parser's codec number unconverted for coded audio, and hosts
// compare it with these values. AudioPipeline.h spells the start value of m_pcmFormat as a literal
// 3, so AF_UNKNOWN cannot be renumbered alone.
enum AudioFormatsEnum : std::int32_t {
    AF_G711 = 0,
    AF_G721 = 1,
    AF_G723 = 2,
    AF_UNKNOWN = 3,
};

// DISPIDs of ISorbin.
enum SorbinDispids : DISPID {
    // A property has one DISPID for both getter and setter, told apart by the flags of Invoke: 4
    // reads or writes MediaURL. The numbers 0xa, 0x11 and 0x12 are not assigned, so a DISPID
    // cannot be worked out from a member's position.
    DISPID_MediaType = 1,
    DISPID_MediaUserName = 2,
    DISPID_MediaPassword = 3,
    DISPID_MediaURL = 4,
    DISPID_NetworkTimeout = 5,
    DISPID_PTZControlURL = 6,
    DISPID_AutoStart = 7,
    DISPID_Reconnect = 8,
    DISPID_Brand = 9,
    DISPID_Play = 0xb,
    DISPID_Stop = 0xc,
    DISPID_GetCurrentImage = 0xd,
    DISPID_Equalize = 0xe,
    DISPID_AdjustLevels = 0xf,
    DISPID_SetImage = 0x10,
    DISPID_Audio = 0x13,
    DISPID_AudioReceiveURL = 0x14,
    DISPID_FlipVertical = 0x15,
    DISPID_Volume = 0x16,
    DISPID_Mute = 0x17,
    DISPID_Overlay = 0x18,
    DISPID_RenderMode = 0x19,
    DISPID_GetCurrentAudio = 0x1a,
    DISPID_GetAudioFormat = 0x1b,
    DISPID_AudioPlayback = 0x1c,
    DISPID_AddFilter = 0x1d,
    DISPID_SetFilterProps = 0x1e,
    DISPID_RemoveFilter = 0x1f,
    DISPID_SetDesthWnd = 0x20,
    DISPID_AudioTransmitURL = 0x21,
    DISPID_TransmitVolume = 0x22,
    DISPID_AudioTransmitMute = 0x23,
    DISPID_FlipHorizontal = 0x24,
    DISPID_GetCurrentImageRegion = 0x25,
    DISPID_Dispatcher = 0x26,
    DISPID_OLEDropMode = 0x27,
    DISPID_InitializeDecoder = 0x28,
    DISPID_Decode = 0x29,
    DISPID_HTTPProxy = 0x2a,
    DISPID_GetCurrentImageWithTimestamp = 0x2b,
    DISPID_GetCurrentImageRegionWithTimestamp = 0x2c,
    DISPID_GetCurrentAudioWithTimestamp = 0x2d,
    DISPID_Buffering = 0x2e,
};

// DISPIDs of _ISorbinEvents.
enum SorbinEventDispids : DISPID {
    // These numbers overlap those of SorbinDispids without a clash, because a DISPID counts only
    // within its interface: 1 is OnNewImage here and MediaType there.
    DISPID_OnNewImage = 1,
    DISPID_OnConnectionBroken = 2,
    DISPID_OnConnectionFailed = 3,
    DISPID_OnDoubleClick = 4,
    DISPID_OnMouseDown = 5,
    DISPID_OnMouseUp = 6,
    DISPID_OnMouseMove = 7,
    DISPID_OnMouseWheel = 8,
    DISPID_OnNewAudio = 9,
    DISPID_OnMetaData = 10,
    DISPID_OnInfo = 11,
    DISPID_OLEDragOver = 12,
    DISPID_OLEDragDrop = 13,
};

// The dual interface, members in slot order (each property's getter before
// its setter).
struct ISorbin : IDispatch {
    // This ID stands for the exact order and signatures of the methods below. Early-bound hosts
    // call by slot, so adding a method in the middle, or moving one, sends their calls to the
    // wrong member.
    static constexpr IID iid = cvn::com::guid("4E206376-5733-40EC-9AFB-5213443773BB");
    using base = IDispatch;

    // By COM's rules a string handed out by a getter belongs to the caller, who frees it with
    // SysFreeString, while a string passed to a setter stays the caller's and has to be copied if
    // it is to be kept.
    virtual HRESULT get_MediaType(BSTR* v) = 0;
    virtual HRESULT put_MediaType(BSTR v) = 0;
    virtual HRESULT get_MediaUserName(BSTR* v) = 0;
    virtual HRESULT put_MediaUserName(BSTR v) = 0;
    virtual HRESULT get_MediaPassword(BSTR* v) = 0;
    virtual HRESULT put_MediaPassword(BSTR v) = 0;
    virtual HRESULT get_MediaURL(BSTR* v) = 0;
    virtual HRESULT put_MediaURL(BSTR v) = 0;
    virtual HRESULT get_NetworkTimeout(LONG* v) = 0;
    virtual HRESULT put_NetworkTimeout(LONG v) = 0;
    virtual HRESULT get_PTZControlURL(BSTR* v) = 0;
    virtual HRESULT put_PTZControlURL(BSTR v) = 0;
    // VARIANT_TRUE is -1, not 1, so a flag is tested against VARIANT_FALSE and never compared with
    // 1 or a C++ true.
    virtual HRESULT get_AutoStart(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AutoStart(VARIANT_BOOL v) = 0;
    virtual HRESULT get_Reconnect(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Reconnect(VARIANT_BOOL v) = 0;
    virtual HRESULT get_Brand(CameraBrandsEnum* v) = 0;
    virtual HRESULT put_Brand(CameraBrandsEnum v) = 0;
    virtual HRESULT Play() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetCurrentImage(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize) = 0;
    virtual HRESULT Equalize(DOUBLE EQULevel) = 0;
    // The fuzz target of FilterSlots::AdjustLevels passes black points from -64 to 191, white
    // points from 0 to 255 and gammas from 0 to just under 4, so black above white has to be
    // survived as well.
    virtual HRESULT AdjustLevels(SHORT BlackPoint, SHORT WhitePoint, DOUBLE Gamma) = 0;
    virtual HRESULT SetImage(VARIANT theBuffer, LONG theSize) = 0;
    virtual HRESULT get_Audio(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Audio(VARIANT_BOOL v) = 0;
    virtual HRESULT get_AudioReceiveURL(BSTR* v) = 0;
    virtual HRESULT put_AudioReceiveURL(BSTR v) = 0;
    virtual HRESULT get_FlipVertical(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_FlipVertical(VARIANT_BOOL v) = 0;
    virtual HRESULT get_Volume(LONG* v) = 0;
    virtual HRESULT put_Volume(LONG v) = 0;
    virtual HRESULT get_Mute(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Mute(VARIANT_BOOL v) = 0;
    virtual HRESULT get_Overlay(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Overlay(VARIANT_BOOL v) = 0;
    virtual HRESULT get_RenderMode(RenderModesEnum* v) = 0;
    virtual HRESULT put_RenderMode(RenderModesEnum v) = 0;
    virtual HRESULT GetCurrentAudio(VARIANT* result) = 0;
    // The number has two readings: an AudioFormatsEnum value for coded audio, or the packed code
    // from AudioPipeline::Format when the source sends raw PCM.
    virtual HRESULT GetAudioFormat(SHORT* result) = 0;
    virtual HRESULT get_AudioPlayback(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AudioPlayback(VARIANT_BOOL v) = 0;
    virtual HRESULT AddFilter(SHORT FilterId, SHORT* RetVal) = 0;
    // The filter's own answer travels in RetVal, apart from the HRESULT of the call.
    // FilterSlots::SetProps answers 0 or kUnsupported for any property block, which its fuzz
    // target enforces.
    virtual HRESULT SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) = 0;
    virtual HRESULT RemoveFilter(SHORT FilterId, SHORT* RetVal) = 0;
    // The window handle travels as a 32-bit LONG, so it has to fit that width. Hosts may look the
    // member up by name, which makes its spelling part of the interface.
    virtual HRESULT SetDesthWnd(LONG hWnd) = 0;
    virtual HRESULT get_AudioTransmitURL(BSTR* v) = 0;
    virtual HRESULT put_AudioTransmitURL(BSTR v) = 0;
    virtual HRESULT get_TransmitVolume(LONG* v) = 0;
    virtual HRESULT put_TransmitVolume(LONG v) = 0;
    virtual HRESULT get_AudioTransmitMute(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AudioTransmitMute(VARIANT_BOOL v) = 0;
    virtual HRESULT get_FlipHorizontal(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_FlipHorizontal(VARIANT_BOOL v) = 0;
    // SnapshotRegion yields either nothing or a region inside the picture whose width is a
    // multiple of 8. A requested width of 100 therefore cannot come back as 100, and a host should
    // not compute the picture's size from its request.
    virtual HRESULT GetCurrentImageRegion(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize, LONG Left,
                                          LONG Top, LONG Width, LONG Height) = 0;
    virtual HRESULT get_Dispatcher(BSTR* v) = 0;
    virtual HRESULT put_Dispatcher(BSTR v) = 0;
    virtual HRESULT get_OLEDropMode(SHORT* v) = 0;
    virtual HRESULT put_OLEDropMode(SHORT v) = 0;
    virtual HRESULT InitializeDecoder(VARIANT ConfigFrame, LONG Codec, LONG* RetVal) = 0;
    virtual HRESULT Decode(VARIANT Frame, LONG FrameType, LONG* RetVal) = 0;
    virtual HRESULT get_HTTPProxy(BSTR* v) = 0;
    virtual HRESULT put_HTTPProxy(BSTR v) = 0;
    // Timestamp cannot simply be appended to GetCurrentImage: a changed parameter list would break
    // hosts already bound to that slot.
    virtual HRESULT GetCurrentImageWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                                 LONG* Timestamp) = 0;
    virtual HRESULT GetCurrentImageRegionWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                                       LONG Left, LONG Top, LONG Width, LONG Height,
                                                       LONG* Timestamp) = 0;
    virtual HRESULT GetCurrentAudioWithTimestamp(VARIANT* theBuffer, LONG* Timestamp) = 0;
    virtual HRESULT get_Buffering(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Buffering(VARIANT_BOOL v) = 0;
};

// Defined after the struct because it reads the struct's iid. IDataObj goes the other way and
// takes its iid from the constant.
inline constexpr IID IID_ISorbin = ISorbin::iid;

// The dragged data handed to OLEDragOver and OLEDragDrop; valid only during
// the event.
struct IDataObj : IDispatch {
    static constexpr IID iid = IID_IDataObj;
    using base = IDispatch;
    // CDataObj answers S_OK and leaves the dragged data as it was.
    virtual HRESULT Clear() = 0;
    // CF_TEXT (1): a BSTR; any other format: the block as bytes (lower
    // bound 1); VT_EMPTY when the data has no such format.
    virtual HRESULT GetData(SHORT sFormat, VARIANT* pvData) = 0;
    // Registered clipboard formats start at 0xC000, so they arrive here as negative numbers.
    virtual HRESULT GetFormat(SHORT sFormat, VARIANT_BOOL* pbFormatSupported) = 0;
    // As with Clear, CDataObj accepts the call and stores nothing.
    virtual HRESULT SetData(VARIANT vValue, VARIANT vFormat) = 0;
};

}  // namespace cvn::sorbin
