/*
 * Provides loopback peers on raw sockets for the network tests, and a check for leaked secrets
 * that spans the whole run. Listeners bind to port 0 and read back the port the kernel chose, so
 * test binaries can run side by side. Log lines and registered secrets collect in one store behind
 * a mutex. They are compared only when the global test environment is torn down, so a secret
 * registered after a line was logged is still found in it.
 */
#include "nettest.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brevik_capture.h>
#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

namespace cvn::nettest {
namespace {

struct Guard {
    std::mutex lock;
    std::vector<std::string> lines;
    std::set<std::string> secrets;
};

// Built on first use, so the store exists whenever it is first needed, even during static
// initialisation.
Guard& guard() {
    static Guard g;
    return g;
}

class LogGuard : public ::testing::Environment {
public:
    void SetUp() override {
        // Dumps of every block sent and received are where a credential
        // would leak; have them all written.
        ::setenv("CVN_LOG_MEM", "1", 1);
        // A log file already chosen in the environment is kept. Both variables are set before
        // reload_settings, so that the reload can pick them up.
        if (!::getenv("CVN_LOG_FILE")) ::setenv("CVN_LOG_FILE", "/dev/null", 1);
        cvn::log::reload_settings();
        cvn::log::set_capture_sink([](const std::string& line) {
            std::lock_guard lk(guard().lock);
            guard().lines.push_back(line);
        });
    }
    void TearDown() override {
        // The sink is removed before the scan, so nothing logged from here on is added to the
        // lines.
        cvn::log::set_capture_sink(nullptr);
        std::lock_guard lk(guard().lock);
        // Secrets are matched as substrings of each line. An empty string is found in every line,
        // so an empty password must not be registered.
        for (const auto& line : guard().lines)
            for (const auto& s : guard().secrets)
                if (line.find(s) != std::string::npos)
                    ADD_FAILURE() << "a secret reached the log: " << line;
    }
};

// The initialiser registers the environment before main runs; GoogleTest then owns and deletes the
// object. The pointer itself is not needed afterwards.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogGuard);

}  // namespace

const std::string& secret(const std::string& s) {
    std::lock_guard lk(guard().lock);
    // Set elements do not move when others are inserted, so the reference stays valid. Registering
    // the same text twice returns the existing element.
    return *guard().secrets.insert(s).first;
}

void secret_credentials(const std::string& user, const std::string& password) {
    secret(password);
    std::string cred = user + ":" + password;
    // Base64 gives 4 characters for each started group of 3 bytes: "u:p4ss" is 6 bytes and needs
    // 8, while 7 bytes would need 12.
    std::string b64(4 * ((cred.size() + 2) / 3), '\0');
    cvn::net::Base64Encode(cred.data(), static_cast<int>(cred.size()), b64.data());
    secret(b64);
}

std::string captured_log() {
    std::lock_guard lk(guard().lock);
    std::string out;
    for (const auto& l : guard().lines) out += l + "\n";
    return out;
}

TcpListener::TcpListener(int backlog, bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len = sizeof(sockaddr_in);
    if (ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The address still holds port 0 here, so the kernel assigns a free port; getsockname then
    // writes it into the same structure, from which port_ is taken.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, backlog) != 0)
        throw std::runtime_error("cannot listen on loopback");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // The listening socket is blocking, so accept alone could wait for ever; poll bounds the wait.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

FullListener::FullListener() {
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because once the queue is full a further connect gets no answer and would
        // hang the constructor.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The fillers stay open until the destructor, so that the connections keep their places in
        // the queue.
        fillers_.push_back(fd);
    }
    // The connects return before their handshakes are done; the pause gives the queue time to fill
    // before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullListener::~FullListener() {
    for (int fd : fillers_) ::close(fd);
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into a false result instead of a SIGPIPE that would end the test binary.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string read_header(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole text is searched on each pass, so an end mark split between two receives is still
    // found. Bytes that arrive behind the mark in the same receive are returned too.
    while (out.find("\r\n\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time-out, error and close all return the partial text without a failure of their own;
        // the caller's comparison has to notice.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void close_with_reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace cvn::nettest
