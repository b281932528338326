// ACTi cameras' own TCP stream: a 128-byte login record, a 128-byte answer,
// then the raw bitstream (port 6002 by default). Snapshot URLs
// ("/cgi-bin/cmd/encoder?snapshot...") go to an inner multipart streamer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "AxisMJPGStreamer.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class ACTI_TCP : public CVN_Tarnel {
public:
    ACTI_TCP();
    ~ACTI_TCP() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;

    static constexpr int kDefaultPort = 6002;
    static constexpr int kRecordSize = 128;
    static constexpr std::size_t kUserField = 60;      // NUL included
    static constexpr std::size_t kPasswordField = 64;  // NUL included
    static constexpr int kReceiveBlock = 2048;

    using LoginRecord = std::array<std::uint8_t, kRecordSize>;
    // The login record: user name at 0 (at most 59 characters), camera index
    // little-endian at 60, password at 64 (at most 63 characters), zero-filled.
    static LoginRecord login_record(std::string_view user, std::string_view password, std::int32_t cameraIndex);
    // True when the camera's answer is a whole record whose first byte is 0.
    static bool login_accepted(const std::uint8_t* reply, int length);
    // The codec a "VFMT" value selects.
    static int codec_for(std::string_view vfmt);
    bool Snapshot() const { return m_snapshot; }

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    void OnCallBackChange() override;
    int OnStart() override;
    void TCPReceiveproc();

    cvn::net::CVN_TCPClient m_client;
    cvn::platform::Thread m_thread;
    AxisMJPGStreamer m_inner;
    std::atomic<bool> m_snapshot{false};  // set by Connect, read by Disconnect from any thread
    std::atomic<bool> m_stop{false};
    char m_vfmt[32] = {};
    char m_camera[32] = {};
};

}  // namespace cvn::tarnel
