/*
 * Passes received UDP datagrams to the video callback and turns the way receiving stopped into a
 * stream event. receive_rtp loops on its caller's thread and filters by sender before
 * read_datagram checks the size.
 */
#include "PelcoRtp.h"

#include <chrono>
#include <vector>

#include <brevik.h>
#include <brevik_ratelimit.h>

namespace cvn::tarnel::pelco {

// The pointers reach into the caller's buffer, which receive_rtp overwrites with the next
// datagram. A datagram of exactly 12 bytes passes with length 0; one of 11 is refused and leaves
// out untouched.
bool read_datagram(std::uint8_t* datagram, int length, RtpDelivery& out) {
    if (!datagram || length < kRtpHeader || length > kMaxDatagram) return false;
    out.aux = datagram + kRtpHeader;
    out.data = datagram;
    out.length = length - kRtpHeader;
    return true;
}

int end_event(int result) {
    if (result == 0) return SC_ENDED;
    if (result == cvn::net::CVN_TCP_PEERCLOSED) return SC_REMOTE_STOP;
    return SC_ERROR;
}

int receive_rtp(cvn::net::CVN_UDPClient& udp, DataRecivedCallback cb, void* ctx, const std::atomic<bool>& stopping,
                const char* who, std::uint32_t sender) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    cvn::log::RateLimit shortLines;  // datagrams too short for an RTP header
    cvn::net::CVN_SenderFilter foreign(who, "video", sender);
    for (;;) {
        const int n = udp.receive(buf.data(), kMaxDatagram);
        if (n <= 0) {
            // Tested before the result is logged, so a receive that Disconnect broke off leaves no
            // error line.
            if (stopping.load()) return SC_ENDED;
            if (n < 0) cvn::log::ilog_error("%s: media receive ended with %d", who, n);
            return end_event(n);
        }
        if (!foreign.accept(udp)) continue;
        RtpDelivery d;
        if (!read_datagram(buf.data(), n, d)) {
            if (const auto due = shortLines.note())
                cvn::log::ilog_info("%s: datagram of %d bytes shorter than an RTP header dropped (%u since the last line)",
                                    who, n, due.count);
            // A short datagram costs only itself; the stream goes on.
            continue;
        }
        if (cb && cb(ctx, d.aux, d.data, d.length) != 0) {
            cvn::log::ilog_info("%s: the video handler ended the stream", who);
            return SC_ERROR;
        }
    }
}

}  // namespace cvn::tarnel::pelco
