// What the files of the RTSP family share and nobody else needs.
#pragma once

#include <string>

#include <brevik.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/wirrel.h>

#include "InterleavedReader.h"

namespace cvn::tarnel::rtspdetail {

using cvn::log::ilog_error;
using cvn::log::ilog_info;
using cvn::net::CVN_HTTPRequest;
using cvn::net::CVN_TCPClient;
using cvn::net::CVN_UDPClient;
using cvn::platform::trace;
using cvn::platform::trace_enabled;

inline constexpr const char* kUserAgent = "Corvane RTSP Streamer";
inline constexpr int kMaxSdp = 64 * 1024;
// Room for any datagram: a longer one than the buffer is a receive error
// that would end the stream.
inline constexpr int kMaxDatagram = 65536;
inline constexpr int kDefaultRtspPort = 554;
inline constexpr int kDefaultHttpPort = 80;
inline constexpr int kJoinWaitMs = 50;
inline constexpr int kTeardownWaitMs = 1000;

// The video path without a forcecodec parameter, which only this side reads.
std::string without_forcecodec(const std::string& path);

// The control connection as the interleaved reader's byte source.
class ClientSource final : public ByteSource {
public:
    explicit ClientSource(cvn::net::CVN_NetClient* c) : m_client(c) {}
    int receive(void* buffer, int size) override { return m_client ? m_client->receive(buffer, size) : -101; }

private:
    cvn::net::CVN_NetClient* m_client;
};

}  // namespace cvn::tarnel::rtspdetail
