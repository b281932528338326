// The ONVIF client: turns an ONVIF media address ("/onvifvideo?...") into
// the device's real stream URL for the streamers, and runs the device, PTZ
// and media commands of the camera query component. Objects come from
// CreateOskel and go through DeleteOskel; one object serves one thread at a
// time (Abort excepted).
//
// Every operation that talks to the device returns 0 for success or one of
// the OSKEL_ codes below, and leaves its answer in ResponseText.
#pragma once

#define OSKEL_EXPORT __attribute__((visibility("default")))

namespace cvn::oskel {

enum OskelResult {
    OSKEL_OK = 0,
    OSKEL_FAILED = -1,        // the device answered with a SOAP fault or an unusable answer
    OSKEL_TIMEOUT = 2,        // no connection or no answer within the time-out
    OSKEL_ABORTED = 3,        // Abort was called
    OSKEL_NETWORK = 4,        // connection refused or lost
    OSKEL_UNAUTHORIZED = 5,   // the device refused the credentials
    OSKEL_NOT_FOUND = 6,      // no such profile, preset or relay output
    OSKEL_BAD_ARGUMENT = 7,   // an argument the request cannot carry (or no address set)
    OSKEL_TOO_LONG = 8,       // the answer does not fit the caller's buffer
};

class CVN_Oskel {
public:
    virtual ~CVN_Oskel() = default;

    // Copied; null counts as empty. Without a user name no UsernameToken goes out.
    virtual void SetCredentials(const char* user, const char* password) = 0;
    // The device's HTTP address for the device, PTZ and media operations.
    virtual void SetAddress(const char* host, unsigned short port) = 0;
    // Makes an operation running on another thread return soon with
    // OSKEL_ABORTED (GetStreamURL with an empty text), and every later one
    // at once. Never blocks; safe to call at any time.
    virtual void Abort() = 0;

    // First network interface's hardware address.
    virtual int GetMACAddress() = 0;
    // "Manufacturer Model".
    virtual int GetModel() = 0;
    // Stops pan, tilt and zoom of the camera's PTZ profile.
    virtual int StopMove(int camera) = 0;
    // Velocities in percent of full speed (-100..100, clamped); all three 0
    // stops the movement.
    virtual int ContinuousMove(int camera, int pan, int tilt, int zoom) = 0;
    // One line "token=name" per preset.
    virtual int GetPresets(int camera) = 0;
    virtual int GotoPreset(int camera, const char* token) = 0;
    virtual int RemovePreset(int camera, const char* token) = 0;
    // Stores the current position under name (token: an existing preset to
    // overwrite, or empty); answers the preset's token.
    virtual int SetPreset(int camera, const char* name, const char* token) = 0;
    // output counts from 1 in the device's list; state non-zero = active.
    virtual int SetRelayOutput(int output, int state) = 0;
    // The profile's encoder: "encoding=H264\nwidth=..\nheight=..\nfps=..\nbitrate=..\ngovlen=..\nquality=..".
    virtual int GetVideoConfig(int camera, int profile) = 0;
    // codec 0 JPEG, 2 MPEG-4, 3 H.264 (-1 or others keep the encoding);
    // resolution "WIDTHxHEIGHT" or empty to keep it; fps, bitrate, govlen
    // <= 0 keep theirs.
    virtual int SetVideoConfig(int camera, int profile, int codec, const char* resolution, int fps, int bitrate,
                               int govlen) = 0;
    virtual int Reboot() = 0;
    // The device's UTC time as fourteen digits YYYYMMDDhhmmss.
    virtual int GetDateTime() = 0;
    // ntp non-zero = NTP, else manual with utc as YYYYMMDDhhmmss; timezone
    // as a POSIX TZ text (empty keeps none); dst non-zero = daylight saving.
    virtual int SetDateTime(int ntp, const char* utc, const char* timezone, int dst) = 0;
    // Writes the stream URL, NUL-terminated, into buffer (capacity *length,
    // which must be > 0) and sets *length to its length. Leaves an empty text
    // when the device gives no stream. 0 on success.
    virtual int GetStreamURL(const char* url, char* buffer, int* length) = 0;
    // "host:port"; null or empty = direct connection.
    virtual void SetHTTPProxy(const char* proxy) = 0;
    // Milliseconds for each network exchange; <= 0 keeps the default.
    virtual void SetTimeout(int timeoutMs) = 0;
    // One line per encoder configuration of the camera's video source.
    virtual int GetVideoEncoders(int camera) = 0;
    // Resolutions and ranges the profile's encoder accepts.
    virtual int GetVideoCapabilities(int camera, int profile) = 0;
    // One line "token=WIDTHxHEIGHT@FPS" per video source.
    virtual int GetVideoSources() = 0;

    static constexpr int kResponseTextSize = 8192;
    // The answer of the last operation (cut to fit), NUL-terminated.
    char ResponseText[kResponseTextSize] = {};

protected:
    CVN_Oskel() = default;
    CVN_Oskel(const CVN_Oskel&) = delete;
    CVN_Oskel& operator=(const CVN_Oskel&) = delete;
};

// Null when memory ran out.
OSKEL_EXPORT CVN_Oskel* CreateOskel();
// Null is ignored.
OSKEL_EXPORT void DeleteOskel(CVN_Oskel* client);

}  // namespace cvn::oskel
