// The live view control. One object per control on a host's form: the host
// sets the camera properties and calls Play; the control builds the live
// pipeline (streamer, parser, decoder, filter chain, renderer) behind its
// window and reports through _ISorbinEvents.
//
// Threads: every COM call, window message and event runs on the container's
// thread. Workers (the connection thread, the parser's delivery thread, the
// streamers' receive threads) only post or send private messages to the
// control window and wait on the matching handled event or the stop event.
//
// Source files by concern:
//   CSorbin.cpp           construction, final release, properties, tables
//   sorbin_window.cpp     window messages, mouse events, painting, timers
//   sorbin_connection.cpp Play, the connection thread, stream events, reconnect
//   sorbin_frames.cpp     the frame handler, decoder and renderer set-up
//   VideoPipeline.cpp     the video objects the control holds (streamer to
//                         renderer), their set-up, decoding and teardown
//   sorbin_filters.cpp    filter requests of the host and metadata events
//                         (FilterSlots.cpp holds the filters)
//   sorbin_audio.cpp      the audio sample handler and the audio members
//   AudioPipeline.cpp     the audio objects (second streamer to renderer)
//   sorbin_stop.cpp       the ordered teardown
//   TalkBack.cpp          talk-back: microphone to AudioTransmitURL
//   sorbin_snapshot.cpp   snapshots and the still picture
//   sorbin_decodeonly.cpp frames fed by the host
//   sorbin_trace.cpp      trace lines
//   sorbin_ptz.cpp        PTZ by mouse (the commands: PtzMouse.cpp)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/control.h>
#include <cvnkit/platform/dragdrop.h>
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/timer.h>

#include <cvnkit/sorbin.h>
#include <cvnkit/sorbin_failure.h>
#include "CDataObj.h"
#include "picture_convert.h"
#include "PtzMouse.h"
#include "still_picture.h"
#include "TalkBack.h"
#include "url_mapping.h"
#include "AudioPipeline.h"
#include "VideoPipeline.h"
#include "waitable_mutex.h"

namespace cvn::sorbin {

using cvn::platform::LPARAM;
using cvn::platform::LRESULT;
using cvn::platform::UINT_PTR;
using cvn::platform::WPARAM;

// Private messages of the control window. Connection and new-image
// messages carry the pipeline generation they belong to (VideoPipeline).
inline constexpr UINT WM_CONNECTION_FAILED = cvn::platform::WM_USER + 10;
inline constexpr UINT WM_CONNECTION_BROKEN = cvn::platform::WM_USER + 11;
inline constexpr UINT WM_NEW_AUDIO = cvn::platform::WM_USER + 13;
inline constexpr UINT WM_METADATA = cvn::platform::WM_USER + 14;
inline constexpr UINT WM_DECODER_INFO = cvn::platform::WM_USER + 15;
inline constexpr UINT WM_AUDIO_RECONNECT = cvn::platform::WM_USER + 20;  // wParam: talk-back generation
inline constexpr UINT WM_NEW_IMAGE = cvn::platform::WM_USER + 98;

// Window timers.
inline constexpr UINT_PTR kTimerReconnect = 1;
inline constexpr UINT_PTR kTimerTalkback = 2;
inline constexpr UINT_PTR kTimerPtzFollowUp = 3;

inline constexpr LONG kFirstReconnectDelayMs = 5000;
inline constexpr UINT kTalkbackRetryMs = 5000;
inline constexpr LONG kReconnectDoublingLimitMs = 80000;
// Pictures for this long make a connection a good one: its break starts the
// back-off over.
inline constexpr LONG kGoodConnectionMs = 60000;

class CSorbin : public cvn::com::DispatchImpl<CSorbin, ISorbin>,
                public cvn::com::Control<CSorbin>,
                public IDropTarget,
                public ISorbinFailure {
public:
    using interfaces = cvn::com::ControlInterfaces<ISorbin, IDropTarget, ISorbinFailure>;
    static const cvn::com::ControlClass& control_class();
    static const cvn::com::DispatchTable& dispatch_table();
    static const cvn::com::DispatchTable& event_table();

    CSorbin();
    ~CSorbin();
    HRESULT final_construct();
    void on_final_release();

    // Window procedure and drawing hooks of the control framework.
    LRESULT on_message(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    void on_draw(cairo_t* cr, const RECT& bounds);

    // ---- ISorbin
    HRESULT get_MediaType(BSTR* v) override;
    HRESULT put_MediaType(BSTR v) override;
    HRESULT get_MediaUserName(BSTR* v) override;
    HRESULT put_MediaUserName(BSTR v) override;
    HRESULT get_MediaPassword(BSTR* v) override;
    HRESULT put_MediaPassword(BSTR v) override;
    HRESULT get_MediaURL(BSTR* v) override;
    HRESULT put_MediaURL(BSTR v) override;
    HRESULT get_NetworkTimeout(LONG* v) override;
    HRESULT put_NetworkTimeout(LONG v) override;
    HRESULT get_PTZControlURL(BSTR* v) override;
    HRESULT put_PTZControlURL(BSTR v) override;
    HRESULT get_AutoStart(VARIANT_BOOL* v) override;
    HRESULT put_AutoStart(VARIANT_BOOL v) override;
    HRESULT get_Reconnect(VARIANT_BOOL* v) override;
    HRESULT put_Reconnect(VARIANT_BOOL v) override;
    HRESULT get_Brand(CameraBrandsEnum* v) override;
    HRESULT put_Brand(CameraBrandsEnum v) override;
    HRESULT Play() override;
    HRESULT Stop() override;
    HRESULT GetCurrentImage(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize) override;
    HRESULT Equalize(DOUBLE EQULevel) override;
    HRESULT AdjustLevels(SHORT BlackPoint, SHORT WhitePoint, DOUBLE Gamma) override;
    HRESULT SetImage(VARIANT theBuffer, LONG theSize) override;
    HRESULT get_Audio(VARIANT_BOOL* v) override;
    HRESULT put_Audio(VARIANT_BOOL v) override;
    HRESULT get_AudioReceiveURL(BSTR* v) override;
    HRESULT put_AudioReceiveURL(BSTR v) override;
    HRESULT get_FlipVertical(VARIANT_BOOL* v) override;
    HRESULT put_FlipVertical(VARIANT_BOOL v) override;
    HRESULT get_Volume(LONG* v) override;
    HRESULT put_Volume(LONG v) override;
    HRESULT get_Mute(VARIANT_BOOL* v) override;
    HRESULT put_Mute(VARIANT_BOOL v) override;
    HRESULT get_Overlay(VARIANT_BOOL* v) override;
    HRESULT put_Overlay(VARIANT_BOOL v) override;
    HRESULT get_RenderMode(RenderModesEnum* v) override;
    HRESULT put_RenderMode(RenderModesEnum v) override;
    HRESULT GetCurrentAudio(VARIANT* result) override;
    HRESULT GetAudioFormat(SHORT* result) override;
    HRESULT get_AudioPlayback(VARIANT_BOOL* v) override;
    HRESULT put_AudioPlayback(VARIANT_BOOL v) override;
    HRESULT AddFilter(SHORT FilterId, SHORT* RetVal) override;
    HRESULT SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) override;
    HRESULT RemoveFilter(SHORT FilterId, SHORT* RetVal) override;
    HRESULT SetDesthWnd(LONG hWnd) override;
    HRESULT get_AudioTransmitURL(BSTR* v) override;
    HRESULT put_AudioTransmitURL(BSTR v) override;
    HRESULT get_TransmitVolume(LONG* v) override;
    HRESULT put_TransmitVolume(LONG v) override;
    HRESULT get_AudioTransmitMute(VARIANT_BOOL* v) override;
    HRESULT put_AudioTransmitMute(VARIANT_BOOL v) override;
    HRESULT get_FlipHorizontal(VARIANT_BOOL* v) override;
    HRESULT put_FlipHorizontal(VARIANT_BOOL v) override;
    HRESULT GetCurrentImageRegion(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize, LONG Left, LONG Top,
                                  LONG Width, LONG Height) override;
    HRESULT get_Dispatcher(BSTR* v) override;
    HRESULT put_Dispatcher(BSTR v) override;
    HRESULT get_OLEDropMode(SHORT* v) override;
    HRESULT put_OLEDropMode(SHORT v) override;
    HRESULT InitializeDecoder(VARIANT ConfigFrame, LONG Codec, LONG* RetVal) override;
    HRESULT Decode(VARIANT Frame, LONG FrameType, LONG* RetVal) override;
    HRESULT get_HTTPProxy(BSTR* v) override;
    HRESULT put_HTTPProxy(BSTR v) override;
    HRESULT GetCurrentImageWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                         LONG* Timestamp) override;
    HRESULT GetCurrentImageRegionWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize, LONG Left,
                                               LONG Top, LONG Width, LONG Height, LONG* Timestamp) override;
    HRESULT GetCurrentAudioWithTimestamp(VARIANT* theBuffer, LONG* Timestamp) override;
    HRESULT get_Buffering(VARIANT_BOOL* v) override;
    HRESULT put_Buffering(VARIANT_BOOL v) override;

    // ---- IDropTarget (sorbin_drop.cpp): drags over the window go to the
    // host as OLEDragOver and OLEDragDrop.
    HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;
    HRESULT DragOver(DWORD keyState, POINTL pt, DWORD* effect) override;
    HRESULT DragLeave() override;
    HRESULT Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;

    // ---- ISorbinFailure (sorbin_connection.cpp): why the last attempt
    // failed or broke, for an in-process host.
    HRESULT GetLastFailure(cvn::ConnectFailure* out) override;

    // ---- test seams
    // The reconnect timer is armed with delay / divisor (at least 1 ms); the
    // back-off itself keeps counting 5, 10, 20 ... s. Only the test build's
    // hooks call this.
    static void set_reconnect_divisor(int divisor);
    static void set_connect_hold(int ms);
    // The pipeline's set-up for a stream lasts `ms` longer (test hook too).
    static void set_set_up_hold(int ms);
    static int set_up_hold();
    LONG reconnect_delay() const { return m_reconnectDelay; }

private:
    // ---- connection (sorbin_connection.cpp)
    struct ConnectRequest;
    void StartStreaming();
    int ConnectionThreadProc(const ConnectRequest& request, std::uint32_t generation);
    void WatchPictures(int timeoutMs, std::uint32_t generation);
    static int OnStreamControl(void* context, int event, int media);
    void HandleConnectionFailed(WPARAM generation);
    void HandleConnectionBroken(WPARAM generation);
    void ArmReconnect();
    // Before the pipeline goes: a connection that has shown pictures for
    // kGoodConnectionMs sets the back-off to its first delay.
    void ForgiveGoodConnection();
    // Keeps why the attempt failed or broke for GetLastFailure; passing once
    // pictures were shown since Play.
    void KeepFailure(cvn::ConnectFailure failure);
    // Keeps the failure, logs it when no layer below did (`logged`), and
    // posts WM_CONNECTION_FAILED.
    void FailConnection(cvn::ConnectFailure failure, bool logged, std::uint32_t generation);
    // Posts a connection or new-image message tagged with a generation.
    void PostTagged(UINT msg, std::uint32_t generation);
    bool IsCurrent(WPARAM generation) const;

    // ---- frames (sorbin_frames.cpp)
    static void OnNewVideoFrame(void* control, void* data, int length, int timestamp);
    void HandleFrame(const std::uint8_t* frame, int length, int timestamp);
    // One pass of the frame handler; true when the frame is to be handled
    // once more (a JPEG decoder made again after a change of picture size).
    bool HandleFrameOnce(const std::uint8_t* frame, int length, int timestamp, bool retry);
    int InitPipeline(const std::uint8_t* frame, int length, int frameType);
    int InitRenderer(std::span<const std::uint8_t> config);
    int StreamCodec() const;
    int FrameType();
    bool RenderTargetVisible();
    void HandleNewImage(WPARAM generation);
    static int OnDecoderInfo(int infoType, const char* text, void* user);
    void HandleDecoderInfo(WPARAM infoType, LPARAM generation);
    void WaitImageHandled();
    // Posts, or in decode-only mode sends, a message to the control window.
    void Deliver(UINT msg, WPARAM wParam, LPARAM lParam);

    // ---- talk-back (TalkBack.cpp holds the object)
    // Sets AudioTransmitURL to its own value: a restart of talk-back.
    void RestartTalkBack();
    void HandleAudioReconnect(WPARAM generation);
    // ---- filter metadata (sorbin_filters.cpp)
    static int OnMetaDataBlock(void* control, void* record, int size);
    void DeliverMetaData();
    void HandleMetaData(WPARAM generation);

    // ---- audio (sorbin_audio.cpp)
    static void OnNewAudioSample(void* control, void* data, int size, int timestamp);
    void HandleNewAudio(WPARAM generation);

    // ---- stop (sorbin_stop.cpp)
    void StopPipeline();
    void DrainMessages();

    // ---- snapshots (sorbin_snapshot.cpp)
    HRESULT RegionSnapshot(VARIANT* theBuffer, LONG* theBufferSize, LONG left, LONG top, LONG width, LONG height,
                           LONG* timestamp);
    void ShowSnapshotStill();
    void DiscardStill();

    // ---- window (sorbin_window.cpp)
    LRESULT OnPaint(bool& handled);
    void FireMouse(DISPID event, LONG button, WPARAM wParam, LPARAM lParam);
    unsigned long RenderTarget() const;

    HRESULT persisted(HRESULT hr);

    // ---- PTZ by mouse (sorbin_ptz.cpp)
    void OnPtzClick(LPARAM lParam);
    void OnPtzWheel(WPARAM wParam);
    void OnPtzFollowUp();
    void SendPtz(const PtzCommand& command);
    // Window, picture and properties as a click sees them; false when the
    // picture size could not be read in time.
    bool PtzViewNow(PtzView* view);
    std::optional<cvn::lumeral::HemisphericProps> FisheyeRecord();
    void SetFisheyeRecord(const cvn::lumeral::HemisphericProps& props);
    // The test build's stand-in for the camera query object; null otherwise.
    static IDispatch* TestQueryObject();
    IDispatch* QueryObject();
    std::string m_ptzFollowUp;  // sent by the follow-up timer

    // ---- OLE drops (sorbin_drop.cpp)
    void RegisterDrop();
    void RevokeDrop();
    void FireDrag(DISPID event, POINTL pt, DWORD* effect);
    cvn::com::ComPtr<CDataObj> m_dataObj;
    bool m_dropRegistered = false;

    // ---- trace (sorbin_trace.cpp)
    void TraceLine(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void SetTraceUrl();
    // MediaURL without user name and password.
    std::string TraceUrl() const;

    // ---- properties
    cvn::com::Bstr m_mediaType, m_userName, m_password, m_mediaUrl, m_ptzUrl, m_audioReceiveUrl, m_audioTransmitUrl,
        m_dispatcher, m_httpProxy;
    LONG m_networkTimeout = 30000;
    VARIANT_BOOL m_autoStart = VARIANT_FALSE;
    VARIANT_BOOL m_reconnect = VARIANT_FALSE;
    CameraBrandsEnum m_brand = CB_AXIS;
    VARIANT_BOOL m_audio = VARIANT_FALSE;
    VARIANT_BOOL m_flipVertical = VARIANT_FALSE;
    VARIANT_BOOL m_mute = VARIANT_FALSE;  // as put; the audio pipeline keeps its own copy
    VARIANT_BOOL m_overlay = static_cast<VARIANT_BOOL>(1);
    std::atomic<RenderModesEnum> m_renderMode{RM_DDRAW};
    VARIANT_BOOL m_audioPlayback = static_cast<VARIANT_BOOL>(1);  // as put, the same
    LONG m_transmitVolume = 100;
    VARIANT_BOOL m_audioTransmitMute = VARIANT_FALSE;
    VARIANT_BOOL m_flipHorizontal = VARIANT_FALSE;
    SHORT m_oleDropMode = 0;
    VARIANT_BOOL m_buffering = VARIANT_FALSE;
    bool m_dispatcherSet = false;


    // ---- the video pipeline: streamer, parser, decoder, filter chain,
    // renderer, and the generation of what they post
    VideoPipeline m_video;
    // ---- the audio: second streamer, parser, decoder, transform chain,
    // renderer, the last sample and the playback settings
    AudioPipeline m_sound;

    // ---- flags
    std::atomic<bool> m_stopFlag{false};
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_snapshotUrl{false};
    std::atomic<bool> m_decodeOnly{false};
    std::atomic<bool> m_wasVisible{true};
    int m_decodeOnlyCodec = 0;
    int m_decodeOnlyFrameType = 0;
    bool m_noPresent = false;
    bool m_configPending = false;


    // ---- buffers
    std::vector<std::uint8_t> m_lastFrame;  // under m_lastFrameMutex
    std::size_t m_lastFrameSize = 0;
    LONG m_lastFrameTimestamp = 0;

    // ---- connection state
    std::atomic<HWND> m_window{0};        // the control window, for posting from workers
    // The render target's visibility as last asked (frame thread only).
    static constexpr std::uint32_t kVisibilityRecheckMs = 200;
    unsigned long m_visibleTarget = 0;
    std::uint32_t m_visibleTick = 0;
    bool m_visible = false;
    LONG m_reconnectDelay = kFirstReconnectDelayMs;
    cvn::platform::Thread m_connThread;
    bool m_haveConnThread = false;
    cvn::com::Bstr m_decoderText;  // under m_decoderTextLock
    mutable cvn::platform::CriticalSection m_decoderTextLock;
    std::string m_renderDisplay;  // X display of the control window, for worker threads
    unsigned long m_destWnd = 0;  // SetDesthWnd; 0: the control window

    StillPicture m_still;
    cvn::com::ComPtr<IDispatch> m_brisel;  // made by QueryObject()
    bool m_briselTried = false;
    bool m_comInitialized = false;
    std::uint32_t m_id;
    // MediaURL as trace lines show it; worker threads trace too.
    mutable std::mutex m_traceUrlLock;
    std::string m_traceUrl;

    // Why the last attempt since Play failed or broke (cause NoCause: none
    // did), set by the connection thread and the window thread.
    mutable std::mutex m_failureLock;
    cvn::ConnectFailure m_lastFailure;
    // Pictures were shown since Play: from then on a refusal is passing (a
    // camera that reboots refuses its port for a while).
    std::atomic<bool> m_shownSincePlay{false};

    // ---- synchronisation
    cvn::platform::Event m_stopEvent{true, true};
    cvn::platform::Event m_connectEvent{true, false};
    cvn::platform::Event m_imageHandled{true, true};
    cvn::platform::Event m_audioHandled{false, false};
    cvn::platform::Event m_metadataHandled{false, false};
    // The frame thread and the audio thread both deliver records; one at a
    // time, or the two could share one handled signal and one wait forever.
    std::mutex m_metadataDeliver;
    WaitableMutex m_renderMutex;
    WaitableMutex m_lastFrameMutex;
    cvn::platform::WaitableTimer m_startTimer{true};
    cvn::platform::CriticalSection m_startLock, m_audioLock, m_metaLock;

    // ---- talk-back: after the events it borrows, so it stops before they go
    TalkBack m_talk;
};

}  // namespace cvn::sorbin
