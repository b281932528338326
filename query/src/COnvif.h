// The ONVIF back end: known command paths go to the ONVIF client library
// libOskel (loaded from this component's own folder), whose answer text
// becomes the reply; "/onvifvideo" asks it for the device's stream URL.
// Every other URL is one plain GET.
#pragma once

#include "Camera.h"

#include <oskel.h>

#include <mutex>
#include <string>

namespace cvn::brisel {

// The "/onvifvideo?" address command 12 hands the client: scheme, the
// credentials of the command URL, host, port and the camera, profile and
// forcecodec parts of the command's query.
std::string OnvifVideoAddress(const UrlComponents& c);
// The codec number of a videocodec text (exact, lower case), -1 when unknown.
int OnvifCodecNumber(const std::string& videocodec);
// The back end's code for a client result (0 stays 0).
int OnvifResultCode(int oskel_result);

class COnvif : public CNone {
public:
    // library: the client library to load; empty = libOskel.so beside this
    // component's own module.
    explicit COnvif(const std::string& library = {});
    ~COnvif() override;
    void Cancel() override;
    void CloseRequest() override {}
    int OpenURL(const char* url, int method, const char* body, int length) override;

private:
    // The client for the next command: a fresh one after an Abort that no
    // longer stands; null while cancelled or without the library.
    cvn::oskel::CVN_Oskel* client_for_command();
    int command(cvn::oskel::CVN_Oskel* client, const UrlComponents& c, int index);

    void* m_library = nullptr;
    cvn::oskel::CVN_Oskel* (*m_create)() = nullptr;
    void (*m_delete)(cvn::oskel::CVN_Oskel*) = nullptr;

    std::mutex m_clientLock;  // guards the two below; never held across a command
    cvn::oskel::CVN_Oskel* m_client = nullptr;
    bool m_aborted = false;
};

}  // namespace cvn::brisel
