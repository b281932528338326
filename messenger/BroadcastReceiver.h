// The receive side of one registration: a thread with a UDP socket bound to
// the loop-back broadcast address that hands each datagram of the
// registered type to the owner's window with a sent message, so the owner's
// thread raises the event while the receive thread waits.
//
// The receiver keeps itself alive while its thread runs. stop() never waits:
// it withdraws a hand-off that the owner has not begun, and shuts the socket
// down so a blocked recv returns. The owner then joins, except from inside
// a hand-off of this receiver (whose thread waits for the owner to return).
#pragma once

#include "BroadcastDatagram.h"

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace cvn::pavesk {

class BroadcastReceiver : public std::enable_shared_from_this<BroadcastReceiver> {
public:
    // Starts the thread; null when the system refuses one.
    static std::shared_ptr<BroadcastReceiver> start(platform::HWND target, UINT message, std::uint16_t port,
                                                    std::int32_t type);
    ~BroadcastReceiver();
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    void stop();
    bool stopped() const { return stop_.is_set(); }
    // True once the thread has ended and is reaped.
    bool join(int timeoutMs = platform::kInfinite) { return thread_.join(timeoutMs); }
    bool finished() const { return thread_.finished(); }
    // Signalled when the thread has ended (bind failed, or stopped).
    platform::Waitable& done() { return thread_.done(); }

    // The message being handed over; read by the owner only while it handles
    // the hand-off (the receive thread waits meanwhile).
    std::int32_t type() const { return type_; }
    std::uint16_t port() const { return port_; }
    std::span<const BYTE> payload() const { return {payload_.data(), payload_size_}; }

    // Bound and reading.
    platform::Waitable& listening() { return listening_; }

    // A stopped receiver whose owner is gone before it could join it: kept
    // here until its thread has ended, and joined then by reap_orphans (or
    // when the library is unloaded), so no thread is ever left unjoined.
    static void orphan(std::shared_ptr<BroadcastReceiver> r);
    static void reap_orphans();

private:
    BroadcastReceiver(platform::HWND target, UINT message, std::uint16_t port, std::int32_t type);
    void run();
    // Opens and binds the socket; -1 when that fails or stop() came first.
    int open_socket();
    void close_socket();

    const platform::HWND target_;
    const UINT message_;
    const std::uint16_t port_;
    const std::int32_t type_;
    platform::Event stop_{true, false};
    platform::Event listening_{true, false};
    std::mutex socket_mutex_;
    int socket_ = -1;  // guarded by socket_mutex_: shut down by stop(), closed only by the thread
    std::array<BYTE, kMaxPayload> payload_{};
    std::size_t payload_size_ = 0;
    platform::Thread thread_;
};

}  // namespace cvn::pavesk
