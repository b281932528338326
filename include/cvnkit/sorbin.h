// The live view control: its class, interfaces and enumerations, for hosts
// that bind early. Late-bound hosts reach the same members through IDispatch
// by DISPID (or by name).
//
//   ProgID "Sorbin.Sorbin.1" (version-independent "Sorbin.Sorbin").
#pragma once

#include <cvnkit/platform/dispatch.h>

namespace cvn::sorbin {

inline constexpr CLSID CLSID_Sorbin = cvn::com::guid("73A49119-E475-4EB2-86F8-F86109B3843E");
inline constexpr IID DIID__ISorbinEvents = cvn::com::guid("18546F1D-D3B9-4146-BB4C-AAE4D57E13D8");
inline constexpr CLSID CLSID_DataObj = cvn::com::guid("8E52504A-63CA-4151-830A-59094B0B8F41");
inline constexpr IID IID_IDataObj = cvn::com::guid("370D6AA6-0FA8-4538-A277-A1E7E5BFE4FE");
inline constexpr GUID APPID_Sorbin = cvn::com::guid("397843B1-8228-4B92-8407-D6C3319D53F7");

// Camera makes of the Brand property. (The camera query component numbers
// its own brand list differently.)
enum CameraBrandsEnum : std::int32_t {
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

enum RenderModesEnum : std::int32_t {
    RM_GDI = 0,
    RM_DDRAW = 1,
    RM_DIRECTDRAW = 2,
    RM_DIRECT2D = 3,
    RM_DIRECT3D = 4,
    RM_NULL = 5,
};

enum AudioFormatsEnum : std::int32_t {
    AF_G711 = 0,
    AF_G721 = 1,
    AF_G723 = 2,
    AF_UNKNOWN = 3,
};

// DISPIDs of ISorbin.
enum SorbinDispids : DISPID {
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
    // A new picture is shown (no arguments).
    DISPID_OnNewImage = 1,
    // A stream that had started ended (no arguments; ISorbinFailure says why).
    DISPID_OnConnectionBroken = 2,
    // Connecting failed (no arguments; ISorbinFailure, sorbin_failure.h,
    // says why and which address).
    DISPID_OnConnectionFailed = 3,
    // The four mouse events: (I4 nButton 1 left / 2 right, I4 nShiftState,
    // I4 fX, I4 fy) in pixels of the window.
    DISPID_OnDoubleClick = 4,
    DISPID_OnMouseDown = 5,
    DISPID_OnMouseUp = 6,
    DISPID_OnMouseMove = 7,
    // (I4 nShiftState, I4 zDelta in notches of 120, I4 fX, I4 fy).
    DISPID_OnMouseWheel = 8,
    // An audio packet arrived (no arguments; GetCurrentAudio reads it).
    DISPID_OnNewAudio = 9,
    // (I2 Id of the filter, VARIANT data as bytes, I2 datasz).
    DISPID_OnMetaData = 10,
    // (I2 InfoType, VARIANT Info: a text of the decoder).
    DISPID_OnInfo = 11,
    // (IDataObj* pData, I4* pEffect, I2 pButton, I2 pShift, R4 x, R4 y,
    // I2 pState); OLEDragDrop the same without pState.
    DISPID_OLEDragOver = 12,
    DISPID_OLEDragDrop = 13,
};

// The dual interface, members in slot order (each property's getter before
// its setter).
struct ISorbin : IDispatch {
    static constexpr IID iid = cvn::com::guid("4E206376-5733-40EC-9AFB-5213443773BB");
    using base = IDispatch;

    // MediaType: a text the control keeps for its host; it changes nothing.
    virtual HRESULT get_MediaType(BSTR* v) = 0;
    virtual HRESULT put_MediaType(BSTR v) = 0;
    // MediaUserName, MediaPassword: the credentials sent when the camera asks
    // (Basic or Digest), also for talk-back. Credentials written into MediaURL
    // are not used by the control: sorbin-view splits them off into these two.
    virtual HRESULT get_MediaUserName(BSTR* v) = 0;
    virtual HRESULT put_MediaUserName(BSTR v) = 0;
    virtual HRESULT get_MediaPassword(BSTR* v) = 0;
    virtual HRESULT put_MediaPassword(BSTR v) = 0;
    // MediaURL: the camera (rtsp://, rtpu://, rtpm://, rhttp://, http://,
    // file://, or snap... for one still); with AutoStart set, a put in user
    // mode calls Play.
    virtual HRESULT get_MediaURL(BSTR* v) = 0;
    virtual HRESULT put_MediaURL(BSTR v) = 0;
    // NetworkTimeout: milliseconds a connection to the camera may take to be
    // made (default 30000).
    virtual HRESULT get_NetworkTimeout(LONG* v) = 0;
    virtual HRESULT put_NetworkTimeout(LONG v) = 0;
    // PTZControlURL: the camera command URL that PTZ by mouse sends its
    // commands below, through the camera query component.
    virtual HRESULT get_PTZControlURL(BSTR* v) = 0;
    virtual HRESULT put_PTZControlURL(BSTR v) = 0;
    // AutoStart: a put of MediaURL starts playing (default FALSE).
    virtual HRESULT get_AutoStart(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AutoStart(VARIANT_BOOL v) = 0;
    // Reconnect: after a failed or broken connection, Play again by itself
    // after 5 s, then 10, 20, 40 and 80 s between tries, and from 5 s again
    // once a connection has shown pictures for a minute (default FALSE;
    // OnConnectionFailed or OnConnectionBroken still fires each time).
    virtual HRESULT get_Reconnect(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Reconnect(VARIANT_BOOL v) = 0;
    // Brand: the camera make, which chooses the streamer and the PTZ command
    // syntax (default CB_AXIS).
    virtual HRESULT get_Brand(CameraBrandsEnum* v) = 0;
    virtual HRESULT put_Brand(CameraBrandsEnum v) = 0;
    // Play: connects to MediaURL and shows its pictures; returns at once
    // (OnNewImage per picture, OnConnectionFailed when it cannot connect).
    virtual HRESULT Play() = 0;
    // Stop: ends the stream, its audio and talk-back, and waits for them.
    virtual HRESULT Stop() = 0;
    // GetCurrentImage: theFormat 0: the last compressed frame as received
    // (a byte array, lower bound 1); any other: the last picture decoded, a
    // 44-byte BITMAPINFO (24-bit, rows top-down) then its BGR pixels.
    // theBufferSize: its length in bytes. Empty (size 0) after Stop.
    virtual HRESULT GetCurrentImage(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize) = 0;
    // Equalize: histogram equaliser filter of that strength (0 removes it).
    virtual HRESULT Equalize(DOUBLE EQULevel) = 0;
    // AdjustLevels: levels filter: black and white points (0-255) and a gamma;
    // all three 0 removes it.
    virtual HRESULT AdjustLevels(SHORT BlackPoint, SHORT WhitePoint, DOUBLE Gamma) = 0;
    // SetImage: a still picture (an image file's bytes, theSize of them; the
    // snapshot mode gives it a bitmap file) shown while no stream runs; an
    // empty VARIANT removes it.
    virtual HRESULT SetImage(VARIANT theBuffer, LONG theSize) = 0;
    // Audio: receive the camera's audio with its video (default FALSE).
    virtual HRESULT get_Audio(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Audio(VARIANT_BOOL v) = 0;
    // AudioReceiveURL: a separate source of the audio (empty: the camera's).
    virtual HRESULT get_AudioReceiveURL(BSTR* v) = 0;
    virtual HRESULT put_AudioReceiveURL(BSTR v) = 0;
    // FlipVertical, FlipHorizontal: mirror the picture top to bottom, left
    // to right.
    virtual HRESULT get_FlipVertical(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_FlipVertical(VARIANT_BOOL v) = 0;
    // Volume: playback volume 0-100 (default 100); Mute: silent while set.
    virtual HRESULT get_Volume(LONG* v) = 0;
    virtual HRESULT put_Volume(LONG v) = 0;
    virtual HRESULT get_Mute(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Mute(VARIANT_BOOL v) = 0;
    // Overlay: a renderer's overlay choice; the renderer set-up rewrites it.
    virtual HRESULT get_Overlay(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Overlay(VARIANT_BOOL v) = 0;
    // RenderMode: the renderer (RenderModesEnum); a new value takes effect
    // at the next stream start.
    virtual HRESULT get_RenderMode(RenderModesEnum* v) = 0;
    virtual HRESULT put_RenderMode(RenderModesEnum v) = 0;
    // GetCurrentAudio: the last audio packet received, as bytes (lower bound
    // 1); nothing before the first.
    virtual HRESULT GetCurrentAudio(VARIANT* result) = 0;
    // GetAudioFormat: the received audio's format code (AudioFormatsEnum).
    virtual HRESULT GetAudioFormat(SHORT* result) = 0;
    // AudioPlayback: play the received audio (default TRUE); FALSE receives
    // it for GetCurrentAudio only.
    virtual HRESULT get_AudioPlayback(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AudioPlayback(VARIANT_BOOL v) = 0;
    // AddFilter, SetFilterProps, RemoveFilter: picture filters by id, with
    // their property blocks; RetVal 0 on success, -2 for an unknown id.
    virtual HRESULT AddFilter(SHORT FilterId, SHORT* RetVal) = 0;
    virtual HRESULT SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) = 0;
    virtual HRESULT RemoveFilter(SHORT FilterId, SHORT* RetVal) = 0;
    // SetDesthWnd: the window the pictures are drawn in (0: the control's own).
    virtual HRESULT SetDesthWnd(LONG hWnd) = 0;
    // AudioTransmitURL: where talk-back sends the microphone (empty: none);
    // its own user name and password are used when MediaUserName is empty.
    virtual HRESULT get_AudioTransmitURL(BSTR* v) = 0;
    virtual HRESULT put_AudioTransmitURL(BSTR v) = 0;
    // TransmitVolume: capture volume 0-100; AudioTransmitMute: talk-back
    // stops while set and starts again when cleared.
    virtual HRESULT get_TransmitVolume(LONG* v) = 0;
    virtual HRESULT put_TransmitVolume(LONG v) = 0;
    virtual HRESULT get_AudioTransmitMute(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_AudioTransmitMute(VARIANT_BOOL v) = 0;
    virtual HRESULT get_FlipHorizontal(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_FlipHorizontal(VARIANT_BOOL v) = 0;
    // GetCurrentImageRegion: a part of the last picture decoded (pixels from
    // Left, Top; Width or Height -1: to the edge), as GetCurrentImage gives a
    // whole one; theFormat is not looked at.
    virtual HRESULT GetCurrentImageRegion(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize, LONG Left,
                                          LONG Top, LONG Width, LONG Height) = 0;
    // Dispatcher: relay hosts separated by '|' that streams and PTZ commands
    // go through (empty: straight to the camera).
    virtual HRESULT get_Dispatcher(BSTR* v) = 0;
    virtual HRESULT put_Dispatcher(BSTR v) = 0;
    // OLEDropMode: 1 makes the window a drop target (OLEDragOver,
    // OLEDragDrop).
    virtual HRESULT get_OLEDropMode(SHORT* v) = 0;
    virtual HRESULT put_OLEDropMode(SHORT v) = 0;
    // InitializeDecoder, Decode: decode-only mode, the host feeding frames
    // itself (a configuration frame and codec, then frames); RetVal 0 on
    // success, -1 for a frame that is no byte array or a codec without a
    // decoder.
    virtual HRESULT InitializeDecoder(VARIANT ConfigFrame, LONG Codec, LONG* RetVal) = 0;
    virtual HRESULT Decode(VARIANT Frame, LONG FrameType, LONG* RetVal) = 0;
    // HTTPProxy: proxy for streaming and PTZ commands over HTTP (empty: none).
    virtual HRESULT get_HTTPProxy(BSTR* v) = 0;
    virtual HRESULT put_HTTPProxy(BSTR v) = 0;
    // ...WithTimestamp: as the calls above, and the time stamp in milliseconds
    // of the frame the picture or packet came from.
    virtual HRESULT GetCurrentImageWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                                 LONG* Timestamp) = 0;
    virtual HRESULT GetCurrentImageRegionWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                                       LONG Left, LONG Top, LONG Width, LONG Height,
                                                       LONG* Timestamp) = 0;
    virtual HRESULT GetCurrentAudioWithTimestamp(VARIANT* theBuffer, LONG* Timestamp) = 0;
    // Buffering: pace pictures and audio by their time stamps instead of
    // showing each at once (default FALSE).
    virtual HRESULT get_Buffering(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Buffering(VARIANT_BOOL v) = 0;
};

inline constexpr IID IID_ISorbin = ISorbin::iid;

// The dragged data handed to OLEDragOver and OLEDragDrop; valid only during
// the event.
struct IDataObj : IDispatch {
    static constexpr IID iid = IID_IDataObj;
    using base = IDispatch;
    virtual HRESULT Clear() = 0;
    // CF_TEXT (1): a BSTR; any other format: the block as bytes (lower
    // bound 1); VT_EMPTY when the data has no such format.
    virtual HRESULT GetData(SHORT sFormat, VARIANT* pvData) = 0;
    virtual HRESULT GetFormat(SHORT sFormat, VARIANT_BOOL* pbFormatSupported) = 0;
    virtual HRESULT SetData(VARIANT vValue, VARIANT vFormat) = 0;
};

}  // namespace cvn::sorbin
