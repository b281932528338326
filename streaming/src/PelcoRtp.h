// What the two Pelco RTP streamers share: reading one media datagram into
// the pieces the video data callback gets, and the receive loop that hands
// them on until the stream ends.
#pragma once

#include <atomic>
#include <cstdint>

#include <cvnkit/wirrel.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel::pelco {

// Every UDP datagram fits: a larger one than the buffer would end the
// stream.
inline constexpr int kMaxDatagram = 65536;
// The cameras send plain RTP: the fixed header is taken as the whole header
// (CSRCs and extensions are the parser's to read).
inline constexpr int kRtpHeader = 12;
inline constexpr int kRtpConnectTimeoutMs = 30000;

struct RtpDelivery {
    void* aux = nullptr;   // the payload, 12 bytes into the datagram
    void* data = nullptr;  // the whole datagram
    int length = 0;        // payload bytes
};

// False when the datagram cannot hold the fixed RTP header: such a
// datagram is not handed on at all.
bool read_datagram(std::uint8_t* datagram, int length, RtpDelivery& out);

// The stream event that ends a receive loop whose last receive returned
// `result`: 0 (the socket was closed by Disconnect) ends by request (18),
// the TCP-style "closed by the peer" code 20, anything else (a time-out
// without datagrams, a socket error) 19.
int end_event(int result);

// Receives on `udp` and calls cb(ctx, aux, data, length) for every datagram
// until a receive fails or the callback returns non-zero; returns the event
// that ends the stream. A receive that fails once `stopping` is set ends by
// request (18) whatever it returned: a Disconnect between two receives
// leaves no socket (-1) rather than interrupting one (0). `who` names the
// stream in log lines. With a sender (IPv4, network order; unicast) only
// its datagrams are taken, as the RTSP family takes only its server's.
int receive_rtp(cvn::net::CVN_UDPClient& udp, DataRecivedCallback cb, void* ctx, const std::atomic<bool>& stopping,
                const char* who, std::uint32_t sender = 0);

}  // namespace cvn::tarnel::pelco
