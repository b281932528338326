#include "BroadcastReceiver.h"

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/trace.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace cvn::pavesk {

using namespace cvn::platform;

BroadcastReceiver::BroadcastReceiver(HWND target, UINT message, std::uint16_t port, std::int32_t type)
    : target_(target), message_(message), port_(port), type_(type) {
    // A receiver that outlives its object (stopped from inside its own
    // event) still runs this library's code: keep the library loaded.
    cvn::com::g_module_count.fetch_add(1);
}

BroadcastReceiver::~BroadcastReceiver() { cvn::com::g_module_count.fetch_sub(1); }

namespace {

struct Orphans {
    std::mutex m;
    std::vector<std::shared_ptr<BroadcastReceiver>> list;
    ~Orphans() {
        for (auto& r : list) r->join();
    }
};

Orphans& orphans() {
    static Orphans o;
    return o;
}

}  // namespace

void BroadcastReceiver::orphan(std::shared_ptr<BroadcastReceiver> r) {
    Orphans& o = orphans();
    std::lock_guard lk(o.m);
    o.list.push_back(std::move(r));
}

void BroadcastReceiver::reap_orphans() {
    Orphans& o = orphans();
    std::vector<std::shared_ptr<BroadcastReceiver>> ended;
    {
        std::lock_guard lk(o.m);
        std::erase_if(o.list, [&](std::shared_ptr<BroadcastReceiver>& r) {
            if (!r->finished()) return false;
            ended.push_back(std::move(r));
            return true;
        });
    }
    for (auto& r : ended) r->join();
}

std::shared_ptr<BroadcastReceiver> BroadcastReceiver::start(HWND target, UINT message, std::uint16_t port,
                                                            std::int32_t type) {
    std::shared_ptr<BroadcastReceiver> r(new BroadcastReceiver(target, message, port, type));
    // The thread holds a reference until its function returns.
    if (!r->thread_.start([self = r] { self->run(); }, kDefaultStackSize)) {
        trace("Pavesk: cannot start the receive thread for port %u", static_cast<unsigned>(port));
        return nullptr;
    }
    return r;
}

void BroadcastReceiver::stop() {
    stop_.set();
    std::lock_guard lk(socket_mutex_);
    // Wakes a recv that is blocked now and makes every later one return 0;
    // the descriptor stays open until the thread is out of recv.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

int BroadcastReceiver::open_socket() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        trace("Pavesk: socket: %s", std::strerror(errno));
        return -1;
    }
    {
        std::lock_guard lk(socket_mutex_);
        if (stop_.is_set()) {
            ::close(s);
            return -1;
        }
        socket_ = s;
    }
    // Several receivers, in this process or others, share the port; on Linux
    // only sockets bound to the broadcast address itself (or to any address)
    // see datagrams sent to 127.255.255.255.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK | 0x00FFFFFFu);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        trace("Pavesk: bind 127.255.255.255:%u: %s", static_cast<unsigned>(port_), std::strerror(errno));
        close_socket();
        return -1;
    }
    return s;
}

void BroadcastReceiver::close_socket() {
    std::lock_guard lk(socket_mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void BroadcastReceiver::run() {
    const int s = open_socket();
    if (s < 0) return;
    listening_.set();
    std::array<BYTE, kMaxDatagram> buf;
    for (;;) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!stop_.is_set()) trace("Pavesk: recv on port %u: %s", static_cast<unsigned>(port_), std::strerror(errno));
            break;
        }
        // A shut-down socket reads 0 bytes, and so does an empty datagram,
        // which must not end the registration: only stop() ends it.
        if (stop_.is_set()) break;
        const auto m = read_broadcast_datagram(std::span<const BYTE>(buf.data(), static_cast<std::size_t>(n)));
        if (!m || m->type != type_) continue;
        std::memcpy(payload_.data(), m->payload.data(), m->payload.size());
        payload_size_ = m->payload.size();
        const SendResult r = send_message(target_, message_, 0, reinterpret_cast<LPARAM>(this), &stop_);
        if (r != SendResult::handled) break;
    }
    close_socket();
}

}  // namespace cvn::pavesk
