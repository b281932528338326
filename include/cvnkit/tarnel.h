// Streamers: one object per camera connection. A streamer splits the camera
// URL, opens the connections its protocol needs, and after Start hands raw
// media payloads to two data callbacks (video, audio) and stream events to a
// stream-control callback, on its own receive threads. Streamers never
// reconnect by themselves; their owner does.
//
// Objects come only from CreateTarnel and go only through DeleteTarnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <cvnkit/platform/event.h>

namespace cvn::oskel {
class CVN_Oskel;
}

namespace cvn::tarnel {

// Framing of what the video data callback delivers.
enum TarnelStreamKind : std::int32_t {
    TSK_BITSTREAM = 21,      // elementary or vendor bitstream, multipart or relay body
    TSK_RTP = 22,            // one RTP packet per call
    TSK_SONY_UDP = 24,       // Sony UDP stream
    TSK_MXPEG = 25,          // MxPEG stream
    TSK_MOBOTIX_MJPEG = 26,  // multipart JPEG of a Mobotix camera
    TSK_CISCO_MJPEG = 27,    // multipart JPEG with 48-byte "MJPG" blocks inside the pictures
    TSK_SONY_H264 = 40,      // Sony H.264 bitstream
};

// The streamer's own codec numbers.
enum TarnelCodec : std::int32_t {
    // audio
    TC_G711U = 0,
    TC_G726_32 = 1,
    TC_G726_24 = 2,
    TC_G726_16 = 3,
    TC_G726_40 = 4,
    TC_G711A = 5,
    TC_AUDIO_UNKNOWN = 6,
    TC_PCM = 33,  // raw PCM, format in the audio format block
    // video
    TC_JPEG = 28,
    TC_MPEG4 = 29,
    TC_H263 = 30,
    TC_H264 = 31,
    TC_MXPEG = 35,
    TC_MPEG2 = 43,
    TC_H265 = 45,
};

enum TarnelTransport : int {
    TT_UDP_MULTICAST = 1,
    TT_UDP_UNICAST = 2,
    TT_RTSP_TCP = 3,   // RTP interleaved on the RTSP connection
    TT_HTTP = 4,       // RTSP tunnelled over HTTP, or the make's own HTTP stream
    TT_HTTP_JPEG = 5,  // multipart JPEG or single pictures
};

enum TarnelBrand : int {
    TB_AXIS = 6,
    TB_BOSCH = 7,
    TB_SONY = 8,
    TB_PANASONIC = 9,
    TB_MOBOTIX = 10,
    TB_PELCO = 11,
    TB_FILE = 12,
    TB_BELRO_AUDIO = 13,
    TB_VIVOTEK = 14,
    TB_ACTI = 15,
    TB_CISCO = 16,
    TB_GENERIC = 36,
    TB_DLINK = 37,
    TB_ARECONT = 38,
    TB_SPJPEG = 39,
    TB_3S = 41,
    TB_LILIN = 42,
    TB_DISPATCHER = 44,
};

// Stream events (second argument of StreamControlCallback).
enum TarnelStreamEvent : int {
    SC_STARTED = 17,      // the medium's receive loop started
    SC_ENDED = 18,        // ended normally: closed by this side or stop requested
    SC_ERROR = 19,        // error or broken connection
    SC_REMOTE_STOP = 20,  // the remote side closed the connection or stopped the stream
};

enum TarnelMedia : int {
    MEDIA_AUDIO = 1,
    MEDIA_VIDEO = 2,
};

// Flags argument of Connect.
enum : unsigned long {
    TF_AUDIO = 1u << 0,
    TF_VIDEO = 1u << 1,
};

// Stream facts filled by Connect: thirteen fields in this order, eleven
// 32-bit integers and the two format-block pointers (pointer-sized, so 64
// bits wide on 64-bit targets). GetProperties copies the whole record.
struct _tarnelproperties {
    std::int32_t streamkind;        // TarnelStreamKind
    std::int32_t videocodec;        // TarnelCodec (video)
    std::int32_t audiocodec;        // TarnelCodec (audio)
    std::int32_t videoformatsize;   // bytes of *videoformat, 0 = none
    std::int32_t audioformatsize;   // bytes of *audioformat
    void* videoformat;              // class-specific block owned by the streamer
    void* audioformat;              // raw PCM: {sample rate, channels, bytes per sample}
    std::int32_t framerate;         // announced frames per second, 0 = unknown
    std::int32_t dispatcher;        // 1 when the stream is in the relay format
    std::int32_t videopayloadtype;  // RTP payload type of the video
    std::int32_t audiopayloadtype;  // RTP payload type of the audio
    std::int32_t videoclockrate;    // ticks per second of the video time stamps
    std::int32_t audioclockrate;    // audio samples per second
};

// Media delivery, on the streamer's receive threads. A non-zero result ends
// the calling receive loop. Buffers are the streamer's, valid only during the
// call.
//
// What aux, data and length hold, by source:
//
//  RTSP family (RTP over UDP, interleaved, tunnelled over HTTP):
//    video: data = the whole RTP packet; length = the payload length (packet
//           minus 12 + 4*CC header bytes, minus 4 + 4*extension words when the
//           X bit is set; padding is NOT removed from length). aux = the
//           parameter-set block (below) for H.264 when the SDP gave a set,
//           for H.265 only when the SDP's sets give a block that starts with
//           a VPS (without one a decoder cannot start from the block),
//           always the configuration block for MPEG-4 part 2, else a pointer
//           to the RTP payload inside data. A receiver tells the two apart by
//           comparing aux with data + (packet length - length): only a
//           different pointer is a block, and only a block whose length word
//           lies in 5..512 is used.
//    audio: aux = the whole RTP packet; data = the payload; length = the
//           payload length.
//    A datagram or frame shorter than 12 bytes is all payload: aux = data =
//    it, length = its size (never the parameter-set block, so a receiver
//    can drop it by the pointer comparison above). A
//    packet whose CSRC list, extension or padding count reaches past its end
//    is not delivered.
//  Bosch RCP+:
//    video H.264: aux = null, data = the whole RTP packet, length = packet - 12.
//    video other: aux = the RTP packet, data = the RTP payload (RFC 2190
//                 header removed for H.263), length = payload length.
//    audio: aux = the RTP packet, data = the payload, length = payload length.
//  Multipart JPEG family: video aux = the Content-Type text of the response,
//    data/length = body bytes as received; audio aux = null.
//  Relay stream: aux = null; data = one part of the relay stream, from its
//    header lines to the next boundary.
//  Other vendor streamers: as their classes document.
//
// Parameter-set block: a 32-bit little-endian length word, then each
// parameter set preceded by 00 00 00 01. For H.264/H.265 the word counts the
// whole block including itself; for MPEG-4 part 2 only the configuration bytes
// that follow it (no start codes). At most 512 bytes in all.
using DataRecivedCallback = int (*)(void* context, void* aux, void* data, int length);

// Stream events: (context, TarnelStreamEvent, TarnelMedia). Result ignored.
using StreamControlCallback = int (*)(void* context, int event, int media);

inline constexpr int kParameterSetBlockMax = 512;

class CVN_Tarnel;
CVN_Tarnel* CreateTarnel(int brand, int transport);

class CVN_Tarnel {
public:
    CVN_Tarnel();
    virtual ~CVN_Tarnel();

    CVN_Tarnel(const CVN_Tarnel&) = delete;
    CVN_Tarnel& operator=(const CVN_Tarnel&) = delete;

    // Must be called before SetDispatcher and SetHTTPProxy: it clears both.
    void SetStreamControl(StreamControlCallback callback, void* context);
    void SetVideoRecivedCallback(DataRecivedCallback callback, void* context);
    void SetAudioRecivedCallback(DataRecivedCallback callback, void* context);
    // '|'-separated relay hosts (host or host:port); empty = no relay.
    void SetDispatcher(const char* list, long brandValue);
    // "host:port"; null or empty = no proxy.
    void SetHTTPProxy(const char* proxy);
    void SetBrand(long brand);

    // Non-zero when connected, 0 on failure.
    int Connect(const char* url, const char* audioUrl, const char* user, const char* password,
                unsigned long flags, int timeout);
    int Start();
    // May run on another thread while Connect is still running; joins every
    // receive thread before it returns.
    void Disconnect();
    int GetProperties(_tarnelproperties* out);

    virtual int IsAudioEnabled();
    virtual int IsVideoEnabled();

    static int DefaultDataRecivedCallback(void* context, void* aux, void* data, int length);

protected:
    virtual int OnConnect();
    virtual void OnDisconnect();
    virtual void OnCallBackChange();
    virtual int OnStart();

    // URL parts: 0 host, 1 path (rest of the URL from the first '/' after the
    // host), 2 port digits, 3 scheme. Writes at most size - 1 characters.
    static void _geturl(int part, const char* url, char* out, int size);
    static int _get_uri_param(const char* uri, const char* name, char* out, int size);
    static int _get_int_uri_param(const char* uri, const char* name, int* out);
    std::string _makehostfromurl() const;
    std::string _makepathfromurl() const;
    std::string _makelocationfromurl() const;

    // Reports a stream event to the stream-control callback, if one is
    // installed (the pair is read under the callback lock).
    void _notify(int event, int media);
    // The current (callback, context) pair of a medium, read under the lock.
    void _videocallback(DataRecivedCallback* cb, void** ctx);
    void _audiocallback(DataRecivedCallback* cb, void** ctx);
    // Set by Disconnect, cleared when Connect begins: a Connect or Start
    // running on another thread gives up at its next step.
    bool _stoprequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    _tarnelproperties m_props;
    std::recursive_mutex m_callbackLock;

    std::string m_videoScheme;
    std::string m_videoHost;
    std::string m_videoPath;
    std::string m_audioScheme;
    std::string m_audioHost;
    std::string m_audioPath;
    std::string m_password;
    std::string m_user;
    std::string m_dispatcherList;
    std::string m_dispatcherPath;
    std::string m_proxy;
    std::string m_videoUrl;  // the video URL as Connect received it (after ONVIF translation)

    std::int32_t m_dispatcherBrand = 0;
    std::int32_t m_brand = 0;
    std::int32_t m_videoPort = 0;
    std::int32_t m_audioPort = 0;
    std::int32_t m_timeout = 0;
    std::uint16_t m_flags = 0;

    void* m_videoContext = nullptr;
    void* m_audioContext = nullptr;
    void* m_controlContext = nullptr;
    DataRecivedCallback m_videoCallback = DefaultDataRecivedCallback;
    DataRecivedCallback m_audioCallback = DefaultDataRecivedCallback;
    StreamControlCallback m_controlCallback = nullptr;

    std::uint8_t m_connected = 0;
    std::uint8_t m_audioMuted = 0;

    // Manual reset, created signalled; reset while Connect runs.
    cvn::platform::Event m_connectDone{true, true};
    // Held for the whole of Disconnect, and by Connect while it starts a new
    // session (clears the stop request, resets m_connectDone): a Connect
    // called while a Disconnect still runs on another thread waits for it.
    std::recursive_mutex m_disconnectLock;
    std::recursive_mutex m_connectionLock;

    std::mutex m_oskelLock;  // guards m_oskel against Abort from another thread
    cvn::oskel::CVN_Oskel* m_oskel = nullptr;
    void* m_oskelLibrary = nullptr;  // dlopen handle, null = not loaded

    std::atomic<bool> m_stopRequested{false};

private:
    friend CVN_Tarnel* CreateTarnel(int brand, int transport);
    bool _translateonvif(std::string& url, int timeout);
};

// A streamer for (brand, transport), or null when the pair is not supported
// or memory ran out. The caller owns it and frees it with DeleteTarnel.
CVN_Tarnel* CreateTarnel(int brand, int transport);
// Null is ignored. Call only after Disconnect and after clearing the callbacks.
void DeleteTarnel(CVN_Tarnel* streamer);

}  // namespace cvn::tarnel
