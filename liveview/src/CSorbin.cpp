// The control object: construction and final release, the properties of
// ISorbin, the member and event tables and the persisted property map.
#include "CSorbin.h"

#include <kalvor.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/trace.h>

#include <X11/Xlib.h>

namespace cvn::sorbin {

using namespace cvn::com;

namespace {

// Class id by which QueryObject asks COM for the camera query object. The object is driven through
// IDispatch alone, so no interface header of it is needed here, only this id and the member number
// below.
constexpr CLSID CLSID_Brisel = guid("5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37");
// Member number that on_final_release invokes as a method with no arguments. It is passed straight
// to invoke, with no lookup by name, so it has to match the number the object itself uses.
constexpr DISPID DISPID_Brisel_Cancel = 5;

// Shared by all controls in the process. fetch_add hands out the old value, so the first control
// gets 1 and the second 2. It is atomic because controls may be constructed on different threads.
std::atomic<std::uint32_t> g_nextId{1};

// A BSTR property put: the old value goes, a copy of the new one stays.
HRESULT store(Bstr& field, BSTR value) {
    // Covers a put of the very pointer the field holds, and null put over null. Both leave the
    // field as it is and count as success.
    if (value == field.get()) return S_OK;
    // The copy is made before the field is touched, so a put that runs out of memory leaves the
    // old value in place. A null value is legal and is not taken for a failed copy.
    Bstr copy = Bstr::copy_of(value);
    if (value && !copy.get()) return E_OUTOFMEMORY;
    field = std::move(copy);
    return S_OK;
}

// Reads a string property into a BSTR of its own, which the caller has to free. The out value is
// null on each path that yields no string, so a caller never sees an uninitialised pointer.
HRESULT load(const Bstr& field, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A property holding null reads back as null with S_OK. Only a field that has a string and
    // could not be copied gives E_OUTOFMEMORY.
    if (!field.get()) return S_OK;
    *out = field.copy();
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Getter for members that are copied by plain assignment. The atomic render mode does not go
// through here, because it has to be read with load().
template <class T>
HRESULT get_value(const T& field, T* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
}

// Scalar puts store the value unchanged; no value is tested against a range.
template <class T>
HRESULT put_value(T& field, T value) {
    field = value;
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------- tables

const DispatchTable& CSorbin::dispatch_table() {
    using D = Disp<CSorbin>;
    // A property's get and put are two entries under one DISPID, told apart by the kind of call.
    // The names in a parameter string must stand in the order of the C++ parameters, so a changed
    // signature in ISorbin needs its string changed here too.
    static constexpr Member members[] = {
        D::propget<&CSorbin::get_MediaType>(DISPID_MediaType, "MediaType"),
        D::propput<&CSorbin::put_MediaType>(DISPID_MediaType, "MediaType"),
        D::propget<&CSorbin::get_MediaUserName>(DISPID_MediaUserName, "MediaUserName"),
        D::propput<&CSorbin::put_MediaUserName>(DISPID_MediaUserName, "MediaUserName"),
        D::propget<&CSorbin::get_MediaPassword>(DISPID_MediaPassword, "MediaPassword"),
        D::propput<&CSorbin::put_MediaPassword>(DISPID_MediaPassword, "MediaPassword"),
        D::propget<&CSorbin::get_MediaURL>(DISPID_MediaURL, "MediaURL"),
        D::propput<&CSorbin::put_MediaURL>(DISPID_MediaURL, "MediaURL"),
        D::propget<&CSorbin::get_NetworkTimeout>(DISPID_NetworkTimeout, "NetworkTimeout"),
        D::propput<&CSorbin::put_NetworkTimeout>(DISPID_NetworkTimeout, "NetworkTimeout"),
        D::propget<&CSorbin::get_PTZControlURL>(DISPID_PTZControlURL, "PTZControlURL"),
        D::propput<&CSorbin::put_PTZControlURL>(DISPID_PTZControlURL, "PTZControlURL"),
        D::propget<&CSorbin::get_AutoStart>(DISPID_AutoStart, "AutoStart"),
        D::propput<&CSorbin::put_AutoStart>(DISPID_AutoStart, "AutoStart"),
        D::propget<&CSorbin::get_Reconnect>(DISPID_Reconnect, "Reconnect"),
        D::propput<&CSorbin::put_Reconnect>(DISPID_Reconnect, "Reconnect"),
        D::propget<&CSorbin::get_Brand>(DISPID_Brand, "Brand"),
        D::propput<&CSorbin::put_Brand>(DISPID_Brand, "Brand"),
        D::method<&CSorbin::Play>(DISPID_Play, "Play"),
        D::method<&CSorbin::Stop>(DISPID_Stop, "Stop"),
        D::method<&CSorbin::GetCurrentImage>(DISPID_GetCurrentImage, "GetCurrentImage",
                                             "theFormat,theBuffer,theBufferSize"),
        D::method<&CSorbin::Equalize>(DISPID_Equalize, "Equalize", "EQULevel"),
        D::method<&CSorbin::AdjustLevels>(DISPID_AdjustLevels, "AdjustLevels", "BlackPoint,WhitePoint,Gamma"),
        D::method<&CSorbin::SetImage>(DISPID_SetImage, "SetImage", "theBuffer,theSize"),
        D::propget<&CSorbin::get_Audio>(DISPID_Audio, "Audio"),
        D::propput<&CSorbin::put_Audio>(DISPID_Audio, "Audio"),
        D::propget<&CSorbin::get_AudioReceiveURL>(DISPID_AudioReceiveURL, "AudioReceiveURL"),
        D::propput<&CSorbin::put_AudioReceiveURL>(DISPID_AudioReceiveURL, "AudioReceiveURL"),
        D::propget<&CSorbin::get_FlipVertical>(DISPID_FlipVertical, "FlipVertical"),
        D::propput<&CSorbin::put_FlipVertical>(DISPID_FlipVertical, "FlipVertical"),
        D::propget<&CSorbin::get_Volume>(DISPID_Volume, "Volume"),
        D::propput<&CSorbin::put_Volume>(DISPID_Volume, "Volume"),
        D::propget<&CSorbin::get_Mute>(DISPID_Mute, "Mute"),
        D::propput<&CSorbin::put_Mute>(DISPID_Mute, "Mute"),
        D::propget<&CSorbin::get_Overlay>(DISPID_Overlay, "Overlay"),
        D::propput<&CSorbin::put_Overlay>(DISPID_Overlay, "Overlay"),
        D::propget<&CSorbin::get_RenderMode>(DISPID_RenderMode, "RenderMode"),
        D::propput<&CSorbin::put_RenderMode>(DISPID_RenderMode, "RenderMode"),
        D::retval_method<&CSorbin::GetCurrentAudio>(DISPID_GetCurrentAudio, "GetCurrentAudio"),
        D::retval_method<&CSorbin::GetAudioFormat>(DISPID_GetAudioFormat, "GetAudioFormat"),
        D::propget<&CSorbin::get_AudioPlayback>(DISPID_AudioPlayback, "AudioPlayback"),
        D::propput<&CSorbin::put_AudioPlayback>(DISPID_AudioPlayback, "AudioPlayback"),
        D::retval_method<&CSorbin::AddFilter>(DISPID_AddFilter, "AddFilter", "FilterId,RetVal"),
        D::retval_method<&CSorbin::SetFilterProps>(DISPID_SetFilterProps, "SetFilterProps", "FilterId,Props,RetVal"),
        D::retval_method<&CSorbin::RemoveFilter>(DISPID_RemoveFilter, "RemoveFilter", "FilterId,RetVal"),
        D::method<&CSorbin::SetDesthWnd>(DISPID_SetDesthWnd, "SetDesthWnd", "hWnd"),
        D::propget<&CSorbin::get_AudioTransmitURL>(DISPID_AudioTransmitURL, "AudioTransmitURL"),
        D::propput<&CSorbin::put_AudioTransmitURL>(DISPID_AudioTransmitURL, "AudioTransmitURL"),
        D::propget<&CSorbin::get_TransmitVolume>(DISPID_TransmitVolume, "TransmitVolume"),
        D::propput<&CSorbin::put_TransmitVolume>(DISPID_TransmitVolume, "TransmitVolume"),
        D::propget<&CSorbin::get_AudioTransmitMute>(DISPID_AudioTransmitMute, "AudioTransmitMute"),
        D::propput<&CSorbin::put_AudioTransmitMute>(DISPID_AudioTransmitMute, "AudioTransmitMute"),
        D::propget<&CSorbin::get_FlipHorizontal>(DISPID_FlipHorizontal, "FlipHorizontal"),
        D::propput<&CSorbin::put_FlipHorizontal>(DISPID_FlipHorizontal, "FlipHorizontal"),
        D::method<&CSorbin::GetCurrentImageRegion>(DISPID_GetCurrentImageRegion, "GetCurrentImageRegion",
                                                   "theFormat,theBuffer,theBufferSize,Left,Top,Width,Height"),
        D::propget<&CSorbin::get_Dispatcher>(DISPID_Dispatcher, "Dispatcher"),
        D::propput<&CSorbin::put_Dispatcher>(DISPID_Dispatcher, "Dispatcher"),
        D::propget<&CSorbin::get_OLEDropMode>(DISPID_OLEDropMode, "OLEDropMode"),
        D::propput<&CSorbin::put_OLEDropMode>(DISPID_OLEDropMode, "OLEDropMode"),
        D::retval_method<&CSorbin::InitializeDecoder>(DISPID_InitializeDecoder, "InitializeDecoder",
                                                      "ConfigFrame,Codec,RetVal"),
        D::retval_method<&CSorbin::Decode>(DISPID_Decode, "Decode", "Frame,FrameType,RetVal"),
        D::propget<&CSorbin::get_HTTPProxy>(DISPID_HTTPProxy, "HTTPProxy"),
        D::propput<&CSorbin::put_HTTPProxy>(DISPID_HTTPProxy, "HTTPProxy"),
        D::method<&CSorbin::GetCurrentImageWithTimestamp>(DISPID_GetCurrentImageWithTimestamp,
                                                          "GetCurrentImageWithTimestamp",
                                                          "theFormat,theBuffer,theBufferSize,Timestamp"),
        D::method<&CSorbin::GetCurrentImageRegionWithTimestamp>(
            DISPID_GetCurrentImageRegionWithTimestamp, "GetCurrentImageRegionWithTimestamp",
            "theFormat,theBuffer,theBufferSize,Left,Top,Width,Height,Timestamp"),
        D::method<&CSorbin::GetCurrentAudioWithTimestamp>(DISPID_GetCurrentAudioWithTimestamp,
                                                          "GetCurrentAudioWithTimestamp", "theBuffer,Timestamp"),
        D::propget<&CSorbin::get_Buffering>(DISPID_Buffering, "Buffering"),
        D::propput<&CSorbin::put_Buffering>(DISPID_Buffering, "Buffering"),
    };
    // Built at the first call and shared by all controls of the process. The language makes that
    // first initialisation safe against two threads arriving together. The table holds no state of
    // a single control.
    static const DispatchTable table{IID_ISorbin, members};
    return table;
}

// Describes the events the control fires. The VARTYPEs in the angle brackets and the names in the
// string run in parallel: OnMetaData, for example, has VT_I2, VT_VARIANT, VT_I2 for Id, data,
// datasz. Change both together, along with the code that fires the event.
const DispatchTable& CSorbin::event_table() {
    // A by-reference long, 0x4000 | 3 = 0x4003. The drag events pass the drop effect this way so
    // that the host's handler can write its choice back. The other arguments go by value.
    constexpr VARTYPE I4_REF = VT_BYREF | VT_I4;
    static constexpr Member members[] = {
        event<>(DISPID_OnNewImage, "OnNewImage"),
        event<>(DISPID_OnConnectionBroken, "OnConnectionBroken"),
        event<>(DISPID_OnConnectionFailed, "OnConnectionFailed"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(DISPID_OnDoubleClick, "OnDoubleClick", "nButton,nShiftState,fX,fy"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(DISPID_OnMouseDown, "OnMouseDown", "nButton,nShiftState,fX,fy"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(DISPID_OnMouseUp, "OnMouseUp", "nButton,nShiftState,fX,fy"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(DISPID_OnMouseMove, "OnMouseMove", "nButton,nShiftState,fX,fy"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(DISPID_OnMouseWheel, "OnMouseWheel", "nShiftState,zDelta,fX,fy"),
        event<>(DISPID_OnNewAudio, "OnNewAudio"),
        event<VT_I2, VT_VARIANT, VT_I2>(DISPID_OnMetaData, "OnMetaData", "Id,data,datasz"),
        event<VT_I2, VT_VARIANT>(DISPID_OnInfo, "OnInfo", "InfoType,Info"),
        event<VT_DISPATCH, I4_REF, VT_I2, VT_I2, VT_R4, VT_R4, VT_I2>(DISPID_OLEDragOver, "OLEDragOver",
                                                                      "pData,pEffect,pButton,pShift,x,y,pState"),
        event<VT_DISPATCH, I4_REF, VT_I2, VT_I2, VT_R4, VT_R4>(DISPID_OLEDragDrop, "OLEDragDrop",
                                                               "pData,pEffect,pButton,pShift,x,y"),
    };
    static const DispatchTable table{DIID__ISorbinEvents, members};
    return table;
}

// Gathers what the framework needs to know of the class: its CLSID, both tables and the properties
// that are saved with the host's form.
const ControlClass& CSorbin::control_class() {
    // A property listed here must also have a put that goes through persisted(), or a change to it
    // would not mark the stream dirty. Properties left out, such as MediaType, HTTPProxy,
    // Buffering, FlipHorizontal and the talk-back settings, are not saved through this map, and
    // their puts do not set the dirty mark.
    static constexpr PropertyEntry map[] = {
        PropertyEntry::extent_x(),
        PropertyEntry::extent_y(),
        {"MediaUserName", DISPID_MediaUserName},
        {"MediaPassword", DISPID_MediaPassword},
        {"MediaURL", DISPID_MediaURL},
        {"NetworkTimeout", DISPID_NetworkTimeout},
        {"PTZControlURL", DISPID_PTZControlURL},
        {"AutoStart", DISPID_AutoStart},
        {"Reconnect", DISPID_Reconnect},
        {"Brand", DISPID_Brand},
        {"Audio", DISPID_Audio},
        {"AudioReceiveURL", DISPID_AudioReceiveURL},
        {"FlipVertical", DISPID_FlipVertical},
        {"Volume", DISPID_Volume},
        {"Mute", DISPID_Mute},
        {"Overlay", DISPID_Overlay},
        {"RenderMode", DISPID_RenderMode},
        {"AudioPlayback", DISPID_AudioPlayback},
    };
    // The calls in the initialiser build the two other tables first if nobody has asked for them
    // yet, so the order in which the three functions are first called does not matter.
    static const ControlClass cls{CLSID_Sorbin, &dispatch_table(), &event_table(), map};
    return cls;
}

// ---------------------------------------------------------------- life

CSorbin::CSorbin()
    : m_dispatcher(""),
      m_httpProxy(""),
      m_id(g_nextId.fetch_add(1)),
      m_talk({m_stopEvent, m_connectEvent, [this](const char* line) { TraceLine("%s", line); },
              [this](std::uint32_t generation) {
                  // Runs on talk-back's worker threads, hence the atomic m_window instead of
                  // hwnd(). It only posts; HandleAudioReconnect does the rest on the window's
                  // thread. The generation travels as wParam so that a request from an older
                  // talk-back can be recognised. Without a window the request is dropped.
                  if (const HWND window = m_window.load()) cvn::platform::PostMessage(window, WM_AUDIO_RECONNECT, generation, 0);
              }}) {
    // Gives the video side's filters a pointer into m_sound. Members are destroyed in reverse
    // order of declaration, so m_sound goes before m_video. That is why the destructor releases
    // the filters in its body, while both still exist.
    m_video.filters().SetAudioChain(&m_sound.chain());
}

// The filters leave the audio chain before it goes.
CSorbin::~CSorbin() { m_video.ReleaseFilters(); }

// Makes the one CDataObj that the control keeps for its whole life. Its result is handed back as
// the result of construction, and m_dataObj stays null when the creation fails, which
// on_final_release allows for.
HRESULT CSorbin::final_construct() {
    HRESULT made = ComObject<CDataObj>::create(&m_dataObj);
    if (FAILED(made)) return made;
    return S_OK;
}

// The camera query object steers cameras by mouse. It is made for the first
// command, once: a view that never steers never loads it, nor the HTTP and
// XML libraries it brings. Without it the rest of the control works on.
IDispatch* CSorbin::QueryObject() {
    // m_briselTried makes a failed creation final for this control: later calls return null at
    // once instead of searching for the class at each mouse command. Callers must therefore be
    // ready for null. The pointer stays owned by m_brisel.
    if (m_brisel || m_briselTried) return m_brisel.get();
    m_briselTried = true;
    // attach takes over the reference that came with the pointer, without adding one. m_brisel
    // then releases it like an object made by COM.
    if (IDispatch* given = TestQueryObject()) {
        m_brisel.attach(given);
        return m_brisel.get();
    }
    // The first attempt relies on the host having initialised COM on this thread. Only when it
    // fails does the control initialise COM itself and try once more.
    HRESULT hr = CoCreateInstance(CLSID_Brisel, nullptr, CLSCTX_ALL, IID_IDispatch, m_brisel.put_void());
    if (FAILED(hr)) {
        // CoInitialize also succeeds, with S_FALSE, on a thread that is already initialised, and
        // that call needs its CoUninitialize as well. The flag records the one call to be balanced
        // in on_final_release.
        if (!m_comInitialized && SUCCEEDED(CoInitialize(nullptr))) m_comInitialized = true;
        hr = CoCreateInstance(CLSID_Brisel, nullptr, CLSCTX_ALL, IID_IDispatch, m_brisel.put_void());
        if (FAILED(hr)) TraceLine("Camera query object not available (0x%08X)", static_cast<unsigned>(hr));
    }
    return m_brisel.get();
}

// Teardown in a fixed order: the drag data, the pipeline with its workers, the still and the last
// frame, the filters, and the camera query object at the end. The pipeline stops before the data
// its workers use is cleared.
void CSorbin::on_final_release() {
    // The host may still hold a reference to the wrapper it got in a drag event, so dropping ours
    // need not destroy it. Forget makes sure that the platform's data object is let go even then.
    if (m_dataObj) m_dataObj->Forget();
    m_dataObj.reset();
    // The window's WM_DESTROY stopped the pipeline; a control that played
    // without ever having a window is stopped here.
    StopPipeline();
    DiscardStill();
    {
        m_lastFrameMutex.lock();
        MutexHold hold(m_lastFrameMutex);
        m_lastFrame = {};
        m_lastFrameSize = 0;
    }
    // The destructor releases the filters too. This earlier call covers the normal end of a
    // control, the later one a control destroyed without passing through here.
    m_video.ReleaseFilters();
    // Tests the member and does not call QueryObject, which would create the object just to cancel
    // it. A failed cancel is only traced, and the reference is released either way.
    if (m_brisel) {
        Variant result;
        HRESULT hr = invoke(m_brisel.get(), DISPID_Brisel_Cancel, DISPATCH_METHOD, {}, &result);
        if (FAILED(hr)) TraceLine("Cancel of the camera query object failed (0x%08X)", static_cast<unsigned>(hr));
        m_brisel.reset();
    }
    // Must come after m_brisel.reset(): a COM object may not be released once its thread has left
    // COM. It runs only if QueryObject's own CoInitialize succeeded, so the host's initialisation
    // is not undone.
    if (m_comInitialized) CoUninitialize();
}

// ---------------------------------------------------------------- properties

// Puts of the properties in the persisted map make the stream dirty.
HRESULT CSorbin::persisted(HRESULT hr) {
    // Wraps the result of a put and passes it on unchanged, so it can stand in a return statement.
    // A failed put leaves the dirty mark alone; a put of the same value still sets it.
    if (SUCCEEDED(hr)) set_dirty();
    return hr;
}

HRESULT CSorbin::get_MediaType(BSTR* v) { return load(m_mediaType, v); }
HRESULT CSorbin::put_MediaType(BSTR v) { return store(m_mediaType, v); }
HRESULT CSorbin::get_MediaUserName(BSTR* v) { return load(m_userName, v); }
HRESULT CSorbin::put_MediaUserName(BSTR v) { return persisted(store(m_userName, v)); }
HRESULT CSorbin::get_MediaPassword(BSTR* v) { return load(m_password, v); }
HRESULT CSorbin::put_MediaPassword(BSTR v) { return persisted(store(m_password, v)); }
HRESULT CSorbin::get_MediaURL(BSTR* v) { return load(m_mediaUrl, v); }
HRESULT CSorbin::put_MediaURL(BSTR v) {
    // The new URL is stored before anything else, because the trace text and Play work from the
    // member. If the copy fails, neither is touched.
    HRESULT hr = persisted(store(m_mediaUrl, v));
    if (FAILED(hr)) return hr;
    SetTraceUrl();
    // With AutoStart on and the host in user mode, a put of the URL starts playing, and Play's
    // result becomes the result of the put. The URL stays stored even if Play fails. put_AutoStart
    // itself starts nothing, so a host that sets the URL first and AutoStart second has to call
    // Play.
    if (m_autoStart && ambient_user_mode(false)) return Play();
    return S_OK;
}
HRESULT CSorbin::get_NetworkTimeout(LONG* v) { return get_value(m_networkTimeout, v); }
HRESULT CSorbin::put_NetworkTimeout(LONG v) { return persisted(put_value(m_networkTimeout, v)); }
HRESULT CSorbin::get_PTZControlURL(BSTR* v) { return load(m_ptzUrl, v); }
HRESULT CSorbin::put_PTZControlURL(BSTR v) { return persisted(store(m_ptzUrl, v)); }
HRESULT CSorbin::get_AutoStart(VARIANT_BOOL* v) { return get_value(m_autoStart, v); }
HRESULT CSorbin::put_AutoStart(VARIANT_BOOL v) { return persisted(put_value(m_autoStart, v)); }
HRESULT CSorbin::get_Reconnect(VARIANT_BOOL* v) { return get_value(m_reconnect, v); }
HRESULT CSorbin::put_Reconnect(VARIANT_BOOL v) { return persisted(put_value(m_reconnect, v)); }
HRESULT CSorbin::get_Brand(CameraBrandsEnum* v) { return get_value(m_brand, v); }
HRESULT CSorbin::put_Brand(CameraBrandsEnum v) { return persisted(put_value(m_brand, v)); }
HRESULT CSorbin::get_Audio(VARIANT_BOOL* v) { return get_value(m_audio, v); }
HRESULT CSorbin::put_Audio(VARIANT_BOOL v) { return persisted(put_value(m_audio, v)); }
HRESULT CSorbin::get_AudioReceiveURL(BSTR* v) { return load(m_audioReceiveUrl, v); }
HRESULT CSorbin::put_AudioReceiveURL(BSTR v) { return persisted(store(m_audioReceiveUrl, v)); }
HRESULT CSorbin::get_Volume(LONG* v) { return get_value(m_sound.volume(), v); }
HRESULT CSorbin::put_Volume(LONG v) {
    // The volume has no member in this class. The audio pipeline holds the only copy, and
    // get_Volume reads it from there.
    m_sound.SetVolume(v);
    return persisted(S_OK);
}
HRESULT CSorbin::get_Mute(VARIANT_BOOL* v) { return get_value(m_mute, v); }
HRESULT CSorbin::put_Mute(VARIANT_BOOL v) {
    // The value is kept exactly as put while the pipeline gets a plain bool. A host that puts 1
    // reads back 1, not VARIANT_TRUE (-1), and the sound is muted in both cases.
    m_mute = v;
    m_sound.SetMute(v != 0);
    return persisted(S_OK);
}
HRESULT CSorbin::get_Overlay(VARIANT_BOOL* v) { return get_value(m_overlay, v); }
HRESULT CSorbin::put_Overlay(VARIANT_BOOL v) { return persisted(put_value(m_overlay, v)); }
HRESULT CSorbin::get_RenderMode(RenderModesEnum* v) {
    if (!v) return E_POINTER;
    *v = m_renderMode.load();
    return S_OK;
}
HRESULT CSorbin::put_RenderMode(RenderModesEnum v) {
    // exchange stores the new mode and returns the old one in a single step, so a redraw is asked
    // for only on a real change. A put of the current mode still marks the stream dirty.
    if (m_renderMode.exchange(v) != v) m_video.Invalidate();
    return persisted(S_OK);
}
HRESULT CSorbin::get_AudioPlayback(VARIANT_BOOL* v) { return get_value(m_audioPlayback, v); }
HRESULT CSorbin::put_AudioPlayback(VARIANT_BOOL v) {
    m_audioPlayback = v;
    m_sound.SetPlayback(v != 0);
    return persisted(S_OK);
}
HRESULT CSorbin::get_AudioTransmitURL(BSTR* v) { return load(m_audioTransmitUrl, v); }
HRESULT CSorbin::put_AudioTransmitURL(BSTR v) {
    // Talk-back to the old address ends before the string is replaced. If the copy then fails, the
    // old URL is still stored but talk-back stays stopped until something restarts it.
    m_talk.Stop();
    HRESULT hr = store(m_audioTransmitUrl, v);
    if (FAILED(hr)) return hr;
    RestartTalkBack();
    return S_OK;
}
HRESULT CSorbin::get_TransmitVolume(LONG* v) { return get_value(m_transmitVolume, v); }
HRESULT CSorbin::put_TransmitVolume(LONG v) {
    m_transmitVolume = v;
    // The member serves get_TransmitVolume, and the talk-back object is told at once, so a change
    // does not need a restart.
    m_talk.SetVolume(v);
    return S_OK;
}
HRESULT CSorbin::get_AudioTransmitMute(VARIANT_BOOL* v) { return get_value(m_audioTransmitMute, v); }
HRESULT CSorbin::put_AudioTransmitMute(VARIANT_BOOL v) {
    // Stored before the branch because RestartTalkBack reads this member: unmuting has to hand
    // Restart the new state, not the old one.
    m_audioTransmitMute = v;
    if (v) {
        m_talk.Stop();
    } else if (m_talk.ShouldRestart(m_haveConnThread, m_networkTimeout, m_audioTransmitUrl.utf8())) {
        RestartTalkBack();
    }
    return S_OK;
}

void CSorbin::RestartTalkBack() {
    // The strings are converted afresh at each restart, so a changed user name or password takes
    // effect with the next one. Talk-back signs in with the same MediaUserName and MediaPassword
    // as the video.
    m_talk.Restart({m_audioTransmitUrl.utf8(), m_userName.utf8(), m_password.utf8()}, m_audioTransmitMute != 0,
                   m_haveConnThread, m_networkTimeout);
}

// A failed connect or send of talk-back, from its worker threads: the
// retry timer belongs to this thread. A request of a talk-back that has
// been stopped since, or of a stopped control, is dropped.
void CSorbin::HandleAudioReconnect(WPARAM generation) {
    // The message may have waited in the queue while talk-back was stopped or restarted. The
    // generation was posted as 32 bits, so narrowing wParam gives back the same number for the
    // comparison.
    if (m_stopEvent.is_set() || !m_talk.IsCurrent(static_cast<std::uint32_t>(generation))) return;
    TraceLine("Talk-back again in %u ms\n", kTalkbackRetryMs);
    cvn::platform::SetTimer(hwnd(), kTimerTalkback, kTalkbackRetryMs);
}
HRESULT CSorbin::get_FlipVertical(VARIANT_BOOL* v) { return get_value(m_flipVertical, v); }
HRESULT CSorbin::put_FlipVertical(VARIANT_BOOL v) {
    m_flipVertical = v;
    // SetFlips gets both current flags together with the value just put, so the new flag must be
    // stored first. A redraw is asked for only when it returns true.
    if (m_video.filters().SetFlips(m_flipVertical, m_flipHorizontal, v)) m_video.Invalidate();
    return persisted(S_OK);
}
HRESULT CSorbin::get_FlipHorizontal(VARIANT_BOOL* v) { return get_value(m_flipHorizontal, v); }
HRESULT CSorbin::put_FlipHorizontal(VARIANT_BOOL v) {
    m_flipHorizontal = v;
    if (m_video.filters().SetFlips(m_flipVertical, m_flipHorizontal, v)) m_video.Invalidate();
    // Returns plain S_OK where put_FlipVertical goes through persisted(), because FlipHorizontal
    // has no entry in the property map.
    return S_OK;
}
HRESULT CSorbin::get_Dispatcher(BSTR* v) { return load(m_dispatcher, v); }
HRESULT CSorbin::put_Dispatcher(BSTR v) {
    HRESULT hr = store(m_dispatcher, v);
    // Follows the stored string: a text with at least one character sets the flag, an empty one
    // clears it. After a failed copy the old string and the old flag stay together.
    if (SUCCEEDED(hr)) m_dispatcherSet = m_dispatcher.length() != 0;
    return hr;
}
HRESULT CSorbin::get_OLEDropMode(SHORT* v) {
    if (!v) return E_POINTER;
    *v = m_oleDropMode ? 1 : 0;
    return S_OK;
}
HRESULT CSorbin::put_OLEDropMode(SHORT v) {
    // Any mode other than 0 is stored as 1: a host that puts 2 reads back 1.
    m_oleDropMode = v != 0;
    // Registering as a drop target needs a window. Before there is one, the put only records the
    // mode.
    if (m_oleDropMode && hwnd()) RegisterDrop();
    return S_OK;
}
HRESULT CSorbin::get_HTTPProxy(BSTR* v) { return load(m_httpProxy, v); }
HRESULT CSorbin::put_HTTPProxy(BSTR v) { return store(m_httpProxy, v); }
HRESULT CSorbin::get_Buffering(VARIANT_BOOL* v) { return get_value(m_buffering, v); }
// Only stores the flag, as put_HTTPProxy only stores its string. Neither put touches a stream that
// is already running.
HRESULT CSorbin::put_Buffering(VARIANT_BOOL v) { return put_value(m_buffering, v); }

HRESULT CSorbin::SetDesthWnd(LONG hWnd) {
    // The step through a 32-bit unsigned type keeps a handle with its top bit set from being
    // sign-extended where unsigned long has 64 bits: -2147483647 becomes 0x80000001, not
    // 0xFFFFFFFF80000001. A value of 0 selects the control's own window again.
    m_destWnd = static_cast<unsigned long>(static_cast<std::uint32_t>(hWnd));
    m_video.Invalidate();
    return S_OK;
}

}  // namespace cvn::sorbin
