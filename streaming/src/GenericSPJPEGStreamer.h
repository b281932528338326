// Cameras that serve one JPEG picture per HTTP request, polled at a frame
// rate ("fps=" in the path, 25 without): each received block goes to the
// video callback with aux null, the cutter finds the pictures.
#pragma once

#include <platform/event.h>
#include <platform/thread.h>
#include <wirrel.h>

#include "StreamClock.h"
#include "tarnel.h"

namespace cvn::tarnel {

class GenericSPJPEGStreamer : public CVN_Tarnel {
public:
    // perPicture: a new connection and Basic credentials with every request;
    // else one keep-alive connection, credentials only after a 401.
    explicit GenericSPJPEGStreamer(bool perPicture = false);
    ~GenericSPJPEGStreamer() override;

    int IsVideoEnabled() override { return m_videoOk; }
    bool GetPerPicture() const { return m_perPicture; }
    // Tests: the clock the poller waits on (null: the library's).
    void SetClock(StreamClock* clock) { m_clock = clock; }

    // A picture announced larger than this is refused.
    static constexpr int kMaxPictureBytes = 8 << 20;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;
    void SnapshotPollproc();
    // One response: header, then the announced body to the callback. The
    // receive result that ended it (>= 0 while the stream may go on).
    int _readresponse(cvn::net::CVN_HTTPRequest& request, bool& credentialsAdded);

    cvn::net::CVN_TCPClient m_client;
    cvn::platform::Event m_stopEvent{true, false};
    cvn::platform::Event m_startEvent{false, false};
    cvn::platform::Thread m_thread;
    int m_frameRate = 25;
    int m_videoOk = 0;
    bool m_perPicture;
    StreamClock* m_clock = nullptr;
};

}  // namespace cvn::tarnel
