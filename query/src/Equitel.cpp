/*
 * Carries one PTZ command to the device over a TCP connection of its own. OpenURL takes the
 * request lock and sorts the path: text after /Command.cgi? goes to the text port, anything else
 * is parsed as a PTZ command and sent as a binary frame to the frame port. Both ways end in
 * SendRawCommand, which reads from the device on the text port only and stores the reply. The
 * socket is non-blocking, so its waits pass through wait_for, where the deadline and the cancel
 * flag are checked.
 */
#include "Equitel.h"

#include "PTZFrames.h"

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {

constexpr int kGreetingMax = 512;
constexpr int kReplyCapacity = 255;
constexpr int kTextMax = 31;
constexpr int kCancelSliceMs = 50;
constexpr int kQuietMs = 200;

enum class Wait { kReady, kTimeout, kCancelled };

// Owns one descriptor for the length of an exchange, so each early return in SendRawCommand closes
// the connection. Copying is deleted because two owners would close the same descriptor twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

namespace {

// Waits for events on fd until the deadline, looking at the cancel flag
// every few milliseconds.
Wait wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel) {
    // With 120 ms left, poll is called with 50, 50 and about 20 ms, and the flag is read before
    // each call. kReady also covers an error or hang-up on the socket, which the caller's next
    // getsockopt, recv or send brings out.
    for (;;) {
        if (cancel.load()) return Wait::kCancelled;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Wait::kTimeout;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kCancelSliceMs)));
        if (n > 0) return Wait::kReady;
        if (n < 0 && errno != EINTR) return Wait::kTimeout;
    }
}

}  // namespace

// Takes no lock: OpenURL holds m_requestLock during the whole exchange, so waiting for it here
// would delay the cancel until the exchange was over.
void CEquitel::Cancel() { m_cancel.store(true); }

int CEquitel::SendRawCommand(const std::string& host, const std::uint8_t* bytes, int length, int capacity,
                             std::uint16_t port) {
    using clock = std::chrono::steady_clock;
    const int timeout = m_timeout.load() > 0 ? m_timeout.load() : 10000;
    // Called anew for connect, greeting, send and answer, so each step gets the whole time-out and
    // an exchange may last several times as long.
    auto deadline = [&] { return clock::now() + std::chrono::milliseconds(timeout); };
    const bool text = port == kEquitelTextPort;

    Socket s;
    if (s.fd() < 0) return kEquitelNoSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Dotted IPv4 only: no name resolution.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        trace("Equitel: host is no IPv4 address\n");
        return kEquitelConnect;
    }
    // On a non-blocking socket connect normally reports EINPROGRESS. Writability then only says
    // that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return kEquitelConnect;
        const Wait w = wait_for(s.fd(), POLLOUT, deadline(), m_cancel);
        if (w == Wait::kCancelled) return kErrCancelled;
        int err = 0;
        socklen_t len = sizeof err;
        if (w != Wait::kReady || ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            trace("Equitel: connect to port %u failed\n", unsigned(port));
            return kEquitelConnect;
        }
    }
    const int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // One line of the device (greeting or answer) of at most max bytes. TCP
    // may hand it over in pieces: read until its LF, the buffer is full, the
    // device closes or goes quiet for a moment after its first bytes. No
    // byte before the time-out (or the device closing first) fails.
    auto receive_line = [&](char* buf, int max, int& got) -> int {
        got = 0;
        const auto line_deadline = deadline();
        while (got < max) {
            // The first byte may take the whole time-out, each later piece 200 ms, but not past
            // line_deadline: with 10000 ms and a first byte after 9900 ms, 100 ms remain.
            const auto until = got == 0 ? line_deadline
                                        : std::min(line_deadline, clock::now() + std::chrono::milliseconds(kQuietMs));
            const Wait w = wait_for(s.fd(), POLLIN, until, m_cancel);
            if (w == Wait::kCancelled) return kErrCancelled;
            if (w != Wait::kReady) break;
            const ssize_t n = ::recv(s.fd(), buf + got, static_cast<std::size_t>(max - got), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            got += static_cast<int>(n);
            if (std::memchr(buf + got - n, '\n', static_cast<std::size_t>(n))) break;
        }
        return got > 0 ? kEquitelDone : kEquitelReceive;
    };

    if (text) {
        // Whatever greeting arrives is discarded; a device that sends none
        // within the time-out still takes the command after the wait.
        char greeting[kGreetingMax];
        int got = 0;
        const int r = receive_line(greeting, kGreetingMax, got);
        if (r == kErrCancelled) return r;
        if (r != kEquitelDone) trace("Equitel: no greeting from the text port; sending the command anyway\n");
    }
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (text) out += "\r\n";
    const auto send_deadline = deadline();
    // send may take only part of the bytes, so the loop goes on from sent; one deadline covers the
    // whole command.
    for (std::size_t sent = 0; sent < out.size();) {
        const Wait w = wait_for(s.fd(), POLLOUT, send_deadline, m_cancel);
        if (w == Wait::kCancelled) return kErrCancelled;
        if (w != Wait::kReady) return kEquitelSend;
        const ssize_t n = ::send(s.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return kEquitelSend;
        sent += static_cast<std::size_t>(n);
    }
    // Nothing is read on the frame port: done means that the local TCP stack took the bytes, not
    // that the device acted on them.
    if (!text) {
        SetReply("");
        return kEquitelDone;
    }
    // One byte of the capacity is kept back: 255 lets 254 bytes in. With a capacity of 1 or less
    // nothing is read and the result is kEquitelReceive.
    const int cap = std::max(1, std::min(capacity, kReplyCapacity));
    std::string reply(static_cast<std::size_t>(cap), '\0');
    int got = 0;
    if (const int r = receive_line(reply.data(), cap - 1, got); r != kEquitelDone) {
        trace("Equitel: no answer from the text port\n");
        return r;
    }
    reply.resize(static_cast<std::size_t>(got));
    SetReply(std::move(reply));
    return kEquitelDone;
}

int CEquitel::OpenURL(const char* url, int method, const char* /*body*/, int /*length*/) {
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    if (method != 0 || !url) return kEquitelNoSocket;
    UrlComponents c;
    if (!CrackURL(url, static_cast<int>(std::strlen(url)), 0, c)) return kEquitelNoSocket;
    const std::string_view path(c.path);
    if (istarts_with(path, "/Command.cgi")) {
        // The text after "?" up to the first white space.
        const std::size_t q = path.find('?');
        if (q == std::string_view::npos) return kEquitelNoSocket;
        std::string_view cmd = path.substr(q + 1);
        cmd = cmd.substr(0, cmd.find_first_of(" \t\r\n"));
        if (cmd.empty() || cmd.size() > kTextMax) return kEquitelNoSocket;
        // White space has already ended the text, so this refuses the remaining control
        // characters. Bytes from 0x80 up pass; read as signed char they would be negative and fail
        // the first test.
        for (unsigned char ch : cmd)
            if (ch < 0x20 || ch == 0x7F) return kEquitelNoSocket;
        return SendRawCommand(c.host, reinterpret_cast<const std::uint8_t*>(cmd.data()), static_cast<int>(cmd.size()),
                              kReplyCapacity, kEquitelTextPort);
    }
    const PTZCommand command = ParsePTZCommand(c.path);
    if (command.kind == PTZCommand::kNone) return kEquitelNoSocket;
    if (command.kind == PTZCommand::kNothing) return kEquitelDone;
    // -1 means not chosen yet: the first PTZ command then settles on Pelco-D, and the choice stays
    // for later ones.
    if (m_frameFormat == -1) m_frameFormat = kFormatPelcoD;
    const std::vector<std::uint8_t> frame = command.kind == PTZCommand::kRaw ? command.raw : BuildFrame(m_frameFormat, command);
    return SendRawCommand(c.host, frame.data(), static_cast<int>(frame.size()), kReplyCapacity, kEquitelFramePort);
}

}  // namespace cvn::brisel
