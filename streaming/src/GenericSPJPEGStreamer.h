// Cameras that serve one JPEG picture per HTTP request, polled at a frame
// rate ("fps=" in the path, 25 without): each received block goes to the
// video callback with aux null, the cutter finds the pictures.
#pragma once

#include <atomic>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "HttpAuth.h"
#include "StreamClock.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class GenericSPJPEGStreamer : public CVN_Tarnel {
public:
    // perPicture: a new connection for every request; else one keep-alive
    // connection. In both, credentials only in answer to a challenge.
    explicit GenericSPJPEGStreamer(bool perPicture = false);
    ~GenericSPJPEGStreamer() override;

    int IsVideoEnabled() override { return m_videoOk; }
    // Pictures polled at this rate: "fps=" of the path, 25 without (known
    // once the polling thread started).
    int GetFrameRate() const { return m_frameRate.load(); }
    // Polls answered with another status than 200 (or 401): no picture.
    unsigned GetFailedPolls() const { return m_failedPolls.load(); }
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
    // One response: header, then the announced body to the callback when
    // it is a picture. The receive result that ended the stream (< 0), or
    // >= 0 while it may go on. answered: the request carries an answer to
    // a challenge that no picture has followed yet.
    int _readresponse(cvn::net::CVN_HTTPRequest& request, HttpCredentials& credentials, bool& answered);

    cvn::net::CVN_TCPClient m_client;
    cvn::platform::Event m_stopEvent{true, false};
    cvn::platform::Event m_startEvent{false, false};
    cvn::platform::Thread m_thread;
    std::atomic<int> m_frameRate{25};
    std::atomic<unsigned> m_failedPolls{0};
    int m_loggedStatus = 200;  // the last status that was logged
    int m_videoOk = 0;
    bool m_perPicture;
    StreamClock* m_clock = nullptr;
};

}  // namespace cvn::tarnel
