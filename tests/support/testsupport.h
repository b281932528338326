// Small helpers shared by the test suites: scratch folders, free loopback
// ports, child processes (test peers) and commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace cvn::testing {

// Folders the build passes to every test (CVN_SOURCE_DIR, CVN_BINARY_DIR).
std::string source_dir();
std::string binary_dir();
// Debian's interpreter with GStreamer's Python bindings (CVN_PYTHON).
std::string python();

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP socket on 127.0.0.1 bound to a port the system picked, held for as
// long as this lives, so that no other process can take the port. Until
// listen() it refuses every connection (a closed port); listening, it is a
// socket to hand to a server as its own (see Process's pass_fds).
class BoundTcpPort {
public:
    BoundTcpPort();
    ~BoundTcpPort();
    BoundTcpPort(const BoundTcpPort&) = delete;
    BoundTcpPort& operator=(const BoundTcpPort&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    void listen(int backlog = 16);

private:
    int fd_ = -1;
    int port_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (bound to 0 and released),
// for a program that can neither take a socket nor report the port it got
// (ffmpeg -listen); another process may take it before the program binds.
int free_tcp_port();
int free_udp_port();
// An even port whose successor is free too (RTP/RTCP pairs).
int free_udp_port_pair();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout);

// A child process in its own process group; killed (SIGTERM, then SIGKILL)
// and reaped on destruction unless it already ended. The group is killed
// too when the test process dies without running the destructor.
class Process {
public:
    // argv[0] is looked up on PATH. Extra environment entries are NAME=value.
    // The child gets no descriptor past stderr but those in pass_fds, which
    // it finds as 3, 4, ... in that order.
    explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {},
                     const std::string& stdout_file = {}, const std::string& stderr_file = {},
                     const std::vector<int>& pass_fds = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends a signal to the whole group.
    void signal(int sig);
    // Exit status, or -1 when it did not end within the time-out (or died by a signal).
    int wait(std::chrono::milliseconds timeout);
    void kill();

private:
    void watch_group();

    pid_t pid_ = -1;
    pid_t watcher_ = -1;  // kills the group once this process is gone
    bool reaped_ = false;
    int status_ = 0;
};

// The port a child that was given "--port 0 --port-file path" reports once
// it listens (the stand-ins of tests/peers): the system picked it, so no
// other process can hold it, unlike a port found free a moment before.
// -1 when the child ended first or nothing came within the time-out.
int wait_for_port_file(const std::string& path, Process& child, std::chrono::milliseconds timeout);
// Starts a stand-in of tests/peers (argv without "--port") with "--port 0
// --port-file port_file" and sets port to the one it reports (-1 as above).
std::unique_ptr<Process> start_standin(std::vector<std::string> argv, const std::string& port_file, int& port,
                                       const std::string& stdout_file = {}, const std::string& stderr_file = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The ids of this process's threads (/proc/self/task).
std::set<int> thread_ids();
// The threads running now that were not running at `before`, once the
// ones the process has already joined are gone: the kernel lists a thread
// for a moment after pthread_join returns, while it finishes the exit.
// Waits up to the time-out for that; empty when no thread is left over.
std::set<int> threads_since(const std::set<int>& before,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct CommandResult {
    int status = -1;   // exit code, -1 when it did not exit normally
    std::string out;   // stdout and stderr together
};
// Runs a shell command line and collects its output.
CommandResult run_command(const std::string& command_line);


// Multicast tests run in a network namespace of their own: the test binary
// runs itself again under "unshare -n" with lo up and multicast on,
// 224.0.0.0/4 routed to lo and 127.0.0.2 added as a second source address.
// The inner run sees in_test_netns() true and runs only gtest_filter.
bool netns_permitted();
bool in_test_netns();
CommandResult rerun_in_test_netns(const std::string& gtest_filter);

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// The records of a file of 4-byte big-endian lengths, each followed by that
// many bytes (packet dumps, depayloader output); a cut last record is left out.
std::vector<std::string> read_length_records(const std::string& path);

}  // namespace cvn::testing
