// The ONVIF client the streamers use to turn an ONVIF media address
// ("/onvifvideo?...") into the camera's real stream URL. Objects come from
// CreateOskel and go through DeleteOskel.
#pragma once

namespace cvn::oskel {

class CVN_Oskel {
public:
    virtual ~CVN_Oskel() = default;

    // Copied; null counts as empty.
    virtual void SetCredentials(const char* user, const char* password) = 0;
    // Milliseconds for each network exchange; <= 0 keeps the default.
    virtual void SetTimeout(int timeoutMs) = 0;
    // "host:port"; null or empty = direct connection.
    virtual void SetHTTPProxy(const char* proxy) = 0;
    // Writes the stream URL, NUL-terminated, into buffer (capacity *length,
    // which must be > 0) and sets *length to its length. Leaves an empty text
    // when the device gives no stream. 0 on success.
    virtual int GetStreamURL(const char* url, char* buffer, int* length) = 0;
    // Makes a GetStreamURL running on another thread return soon (with an
    // empty text). Never blocks; safe to call at any time.
    virtual void Abort() = 0;

protected:
    CVN_Oskel() = default;
    CVN_Oskel(const CVN_Oskel&) = delete;
    CVN_Oskel& operator=(const CVN_Oskel&) = delete;
};

// Null when memory ran out.
CVN_Oskel* CreateOskel();
// Null is ignored.
void DeleteOskel(CVN_Oskel* client);

}  // namespace cvn::oskel
