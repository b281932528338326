#include "xvfb.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace cvn::testing {

std::string ambient_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d ? d : "";
}

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);

// The descriptor Xvfb is given for -displayfd.
constexpr int kDisplayFd = 3;

// Reads the display number Xvfb writes, once it is ready, to -displayfd.
// Says in `why` what went wrong otherwise.
int read_display_number(int fd, std::string& why) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "no display number within " + std::to_string(kStartTimeout.count()) + " s";
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        if (r == 0) continue;  // the deadline is checked above
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "the server ended before it was ready";
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && number >= 0) return static_cast<int>(number);
    why = "not a display number: " + text;
    return -1;
}

sockaddr_un abstract_address(int number, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d", number);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

sockaddr_un file_address(int number) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", number);
    return a;
}

bool connects(const sockaddr_un& a, socklen_t len, int& error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    error = ok ? 0 : errno;
    ::close(fd);
    return ok;
}

bool connects(const sockaddr_un& a, socklen_t len) {
    int error = 0;
    return connects(a, len, error);
}

// As X clients connect on Linux: the abstract socket first, then the
// socket file. The file alone is not enough to go by: a server ending on
// the same number closes its sockets before it unlinks its file, and a
// server started in between (-displayfd takes the lowest free number, so
// often the one just freed) binds its own file there first and then loses
// it to that unlink, while its abstract socket serves every client. `why`
// says what each connect met when neither got through.
bool accepts_connections(int number, std::string& why) {
    socklen_t len = 0;
    int abstract_error = 0, file_error = 0;
    if (connects(abstract_address(number, len), len, abstract_error)) return true;
    const sockaddr_un file = file_address(number);
    if (connects(file, sizeof file, file_error)) return true;
    why = std::string("abstract socket: ") + std::strerror(abstract_error) + ", socket file: " +
          std::strerror(file_error);
    return false;
}

// How long a server that named its number may take to take connections,
// and how many servers are started before the start is given up.
constexpr auto kAcceptWait = std::chrono::seconds(3);
constexpr int kStarts = 2;

}  // namespace

// A server that named its number and then takes no connection within
// kAcceptWait (seen once among many servers starting and ending at once) is
// ended and another one started, on a number of its own.
XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extra_args) {
    std::string failures;
    for (int start = 1; start <= kStarts; ++start) {
        if (this->start(width, height, extra_args)) return;
        if (!failures.empty()) failures += "; ";
        failures += failure_;
    }
    failure_ = failures;
}

bool XvfbServer::start(int width, int height, const std::vector<std::string>& extra_args) {
    failure_.clear();
    // Both ends close-on-exec from the start: the write end reaches the
    // server only (as kDisplayFd), never a child another thread spawns
    // meanwhile, which would keep it open and hide the server's end (no
    // end of file) until the time-out.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv{"Xvfb",        "-displayfd", std::to_string(kDisplayFd),
                                  "-screen",     "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24",
                                  "-nolisten",   "tcp",        "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    try {
        process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, "/dev/null",
                                             dir_.file("xvfb.log"), std::vector<int>{fds[1]});
    } catch (const std::exception& e) {
        failure_ = e.what();
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    const int number = read_display_number(fds[0], failure_);
    ::close(fds[0]);
    if (number >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + kAcceptWait;
        std::string why;
        while (!accepts_connections(number, why) && process_->running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                failure_ = "display :" + std::to_string(number) + " took no connection within " +
                           std::to_string(kAcceptWait.count()) + " s (" + why + ")";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (failure_.empty() && process_->running()) number_ = number;
        else if (failure_.empty()) failure_ = "display :" + std::to_string(number) + ": " + why;
    }
    if (number_ < 0) {
        const bool ended = !process_->running();
        process_.reset();
        if (ended) failure_ += " (Xvfb had ended)";
        return false;
    }
    return true;
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
    if (process_) process_->kill();
}

std::string XvfbServer::log() const {
    std::string text = read_file(dir_.file("xvfb.log"));
    if (!failure_.empty()) text = "XvfbServer: " + failure_ + "\n" + text;
    return text;
}

OwnServer::OwnServer(int width, int height, std::vector<std::string> extra_args)
    : XvfbServer(width, height, std::move(extra_args)) {
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        display_before_ = d;
    }
    if (ok()) setenv("DISPLAY", display().c_str(), 1);
}

OwnServer::~OwnServer() {
    if (had_display_) setenv("DISPLAY", display_before_.c_str(), 1);
    else unsetenv("DISPLAY");
}

namespace {

std::string lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// Writes all of `n` bytes; false when the peer is gone.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

DroppingFront::DroppingFront(const XvfbServer& server, int drop) : target_(server.number()), drop_(drop) {
    if (!server.ok() || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    authority_ = dir_.file("authority");
    if (::mkfifo(authority_.c_str(), 0600) != 0) return;
    ::mkdir("/tmp/.X11-unix", 01777);  // there already when a server runs
    // Far above the numbers -displayfd hands out (the lowest free ones).
    for (int n = 150; n < 400 && number_ < 0; ++n) {
        const std::string lock = lock_path(n);
        const int lf = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (lf < 0) continue;
        char pid[16];
        const int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        const bool written = ::write(lf, pid, static_cast<std::size_t>(len)) == len;
        ::close(lf);
        socklen_t alen = 0;
        const sockaddr_un abstract = abstract_address(n, alen);
        const sockaddr_un file = file_address(n);
        // The abstract name must be free: its refusal is what the client
        // meets first.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (written && fd >= 0 && !connects(abstract, alen) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&file), sizeof file) == 0) {
            if (::listen(fd, 16) == 0) {
                listener_ = fd;
                number_ = n;
                break;
            }
            ::unlink(file.sun_path);
        }
        if (fd >= 0) ::close(fd);
        ::unlink(lock.c_str());
    }
    if (number_ < 0) return;
    if (const char* a = std::getenv("XAUTHORITY")) {
        had_authority_ = true;
        authority_before_ = a;
    }
    setenv("XAUTHORITY", authority_.c_str(), 1);
    thread_ = std::thread([this] { run(); });
    gate_ = std::thread([this] { let_through(); });
}

DroppingFront::~DroppingFront() {
    stopping_ = true;
    if (thread_.joinable()) {
        const char x = 0;
        if (::write(stop_[1], &x, 1) != 1) std::perror("DroppingFront: stop");
        thread_.join();
    }
    if (gate_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            handled_.notify_all();
        }
        // A reader of our own lets a gate waiting for one go.
        const int fd = ::open(authority_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        gate_.join();
        if (fd >= 0) ::close(fd);
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
    if (number_ >= 0) {
        if (had_authority_) setenv("XAUTHORITY", authority_before_.c_str(), 1);
        else unsetenv("XAUTHORITY");
        ::unlink(file_address(number_).sun_path);
        ::unlink(lock_path(number_).c_str());
    }
}

void DroppingFront::let_through() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            handled_.wait(lock, [this] { return pending_ > 0 || stopping_; });
            if (stopping_) return;
            --pending_;
        }
        // Opening for writing waits for a client to open it for reading;
        // closing at once gives it an empty file (no authority).
        const int fd = ::open(authority_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

void DroppingFront::run() {
    // Each accepted connection with the server connection it is relayed
    // to; -1 for a dropped one, which is read until the client lets go.
    struct Pair {
        int client;
        int server;
    };
    std::vector<Pair> pairs;
    auto end_pair = [](Pair& p) {
        ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = -1;
    };
    for (;;) {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});  // a negative fd is passed over
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        const std::size_t polled = pairs.size();
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                const auto dealt_with = [this] {
                    std::lock_guard lock(mutex_);
                    ++pending_;
                    handled_.notify_all();
                };
                if (++accepted_ <= drop_) {
                    // The client's set-up request still goes in; its read
                    // of the reply meets the end.
                    ::shutdown(c, SHUT_WR);
                    pairs.push_back({c, -1});
                    dealt_with();
                } else {
                    const int sv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    socklen_t alen = 0;
                    const sockaddr_un a = abstract_address(target_, alen);
                    if (sv >= 0 && ::connect(sv, reinterpret_cast<const sockaddr*>(&a), alen) == 0) {
                        pairs.push_back({c, sv});
                    } else {
                        if (sv >= 0) ::close(sv);
                        ::close(c);
                    }
                    dealt_with();
                }
            }
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Pair& p = pairs[i];
            if (p.client < 0) continue;
            const short from_client = fds[2 + 2 * i].revents, from_server = fds[3 + 2 * i].revents;
            char buf[65536];
            if (from_client) {
                const ssize_t n = ::read(p.client, buf, sizeof buf);
                if (n <= 0 || (p.server >= 0 && !write_all(p.server, buf, static_cast<std::size_t>(n)))) {
                    end_pair(p);
                    continue;
                }
            }
            if (from_server && p.server >= 0) {
                const ssize_t n = ::read(p.server, buf, sizeof buf);
                if (n <= 0 || !write_all(p.client, buf, static_cast<std::size_t>(n))) end_pair(p);
            }
        }
        std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (Pair& p : pairs) end_pair(p);
}

}  // namespace cvn::testing
