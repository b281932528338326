// UDP receive cost: CVN_UDPClient::receive against a plain recv() loop on the
// same loopback traffic, 1400-byte datagrams (RTP of a video stream). Two
// senders' patterns: a flood as fast as one thread sends, and bursts of 100
// datagrams every 5 ms (a high-rate stream's pictures); and a backlog of
// queued datagrams drained at once (a receive thread that fell behind while
// it handled a picture). For each, the
// receiving thread's CPU time per datagram and the datagrams per second it
// took in are printed, with the ratios of the two receivers.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cvnkit/wirrel.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kDatagram = 1400;
constexpr auto kRun = std::chrono::milliseconds(800);

double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Result {
    long sent = 0;
    long received = 0;
    double cpu_ns = 0;
    double seconds = 0;
    double cpu_per_datagram() const { return received ? cpu_ns / double(received) : 0; }
    double rate() const { return seconds > 0 ? double(received) / seconds : 0; }
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Sends to 127.0.0.1:port until told to stop; bursts > 0 pauses 5 ms after
// each burst of that many datagrams.
long send_loop(int port, int burst, const std::atomic<bool>& stop) {
    sockaddr_in to = loopback(port);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<char> d(kDatagram, 'r');
    long sent = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < (burst > 0 ? burst : 64); ++i)
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
        if (burst > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return sent;
}

// Queued: the sender puts 1000 datagrams in the receive buffer, then the
// receiver drains them, 50 times over; only the drains are timed. This is
// the receive path alone, without the wake-up of a waiting thread.
Result drain(int port, const std::function<int()>& receive) {
    sockaddr_in to = loopback(port);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<char> d(kDatagram, 'q');
    Result r;
    for (int round = 0; round < 50; ++round) {
        int queued = 0;
        for (int i = 0; i < 1000; ++i)
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++queued;
        r.sent += queued;
        const auto t0 = clock_type::now();
        const double c0 = thread_cpu_ns();
        for (int i = 0; i < queued && receive() > 0; ++i) ++r.received;
        r.cpu_ns += thread_cpu_ns() - c0;
        r.seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    ::close(fd);
    return r;
}

// receive() returns a datagram's length, or <= 0 when the traffic has ended
// (the receive time-out ran out).
Result run(int port, int burst, const std::function<int()>& receive) {
    std::atomic<bool> stop{false};
    long sent = 0;
    std::thread sender([&] { sent = send_loop(port, burst, stop); });
    Result r;
    const auto t0 = clock_type::now();
    const double c0 = thread_cpu_ns();
    std::thread stopper([&] {
        std::this_thread::sleep_for(kRun);
        stop = true;
    });
    auto last = t0;
    for (int n; (n = receive()) > 0;) {
        ++r.received;
        last = clock_type::now();
    }
    // The receiver's CPU up to the time-out that ended it: the wait itself
    // costs no CPU, the last empty system call is noise.
    r.cpu_ns = thread_cpu_ns() - c0;
    r.seconds = std::chrono::duration<double>(last - t0).count();
    stopper.join();
    sender.join();
    r.sent = sent;
    return r;
}

// burst < 0: the queued pattern (drain).
Result plain(int burst) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int want = cvn::net::CVN_UDPClient::kReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<char> buf(65536);
    auto receive = [&] { return static_cast<int>(::recv(fd, buf.data(), buf.size(), 0)); };
    Result r = burst < 0 ? drain(ntohs(a.sin_port), receive) : run(ntohs(a.sin_port), burst, receive);
    ::close(fd);
    return r;
}

Result client(int burst) {
    cvn::net::CVN_UDPClient c;
    if (c.Connect("127.0.0.1", 0, 200, nullptr) != 0) return {};
    std::vector<char> buf(65536);
    auto receive = [&] { return c.receive(buf.data(), static_cast<int>(buf.size())); };
    return burst < 0 ? drain(c.GetPort(), receive) : run(c.GetPort(), burst, receive);
}

void report(const char* what, const Result& r) {
    std::printf("  %-28s %8ld sent %8ld received %10.0f datagrams/s %8.0f ns CPU/datagram\n", what, r.sent,
                r.received, r.rate(), r.cpu_per_datagram());
}

}  // namespace

int main() {
    struct Pattern {
        const char* name;
        int burst;
    };
    for (Pattern p : {Pattern{"1000 queued, then drained (x50)", -1}, Pattern{"flood", 0},
                      Pattern{"bursts of 100 every 5 ms", 100}}) {
        std::printf("%s, %d-byte datagrams:\n", p.name, kDatagram);
        Result a = plain(p.burst);
        Result b = client(p.burst);
        report("plain recv() loop", a);
        report("CVN_UDPClient::receive", b);
        if (a.cpu_per_datagram() > 0 && a.rate() > 0)
            std::printf("  ratio client/plain: CPU per datagram %.2fx, datagrams/s %.2fx\n",
                        b.cpu_per_datagram() / a.cpu_per_datagram(), b.rate() / a.rate());
    }
    return 0;
}
