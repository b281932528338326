#include "testsupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cvn::testing {

static std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string source_dir() { return env_or("CVN_SOURCE_DIR", "."); }
std::string binary_dir() { return env_or("CVN_BINARY_DIR", "."); }
std::string python() { return env_or("CVN_PYTHON", "/usr/bin/python3"); }

TempDir::TempDir() {
    std::string base = env_or("TMPDIR", "/tmp");
    std::string templ = base + "/cvntest.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

static int bound_port(int type, int want = 0) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

BoundTcpPort::BoundTcpPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind a loopback TCP port");
    }
    port_ = ntohs(a.sin_port);
}

BoundTcpPort::~BoundTcpPort() {
    if (fd_ >= 0) ::close(fd_);
}

void BoundTcpPort::listen(int backlog) {
    if (::listen(fd_, backlog) != 0) throw std::runtime_error("cannot listen on a loopback TCP port");
}

int free_tcp_port() { return bound_port(SOCK_STREAM); }

int free_udp_port() { return bound_port(SOCK_DGRAM); }

int free_udp_port_pair() {
    for (int tries = 0; tries < 200; ++tries) {
        int p = bound_port(SOCK_DGRAM);
        if (p <= 0) continue;
        p &= ~1;
        if (p < 1024 || p > 65000) continue;
        if (bound_port(SOCK_DGRAM, p) == p && bound_port(SOCK_DGRAM, p + 1) == p + 1) return p;
    }
    return -1;
}

bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env,
                 const std::string& stdout_file, const std::string& stderr_file, const std::vector<int>& pass_fds) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) {
        auto eq = e.find('=');
        std::string name = e.substr(0, eq + 1);
        std::erase_if(envs, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
        envs.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The copies go in order: a later source must not be an earlier target.
    for (std::size_t i = 0; i < pass_fds.size(); ++i)
        for (std::size_t j = i + 1; j < pass_fds.size(); ++j)
            if (pass_fds[j] == 3 + static_cast<int>(i)) throw std::invalid_argument("pass_fds overlap their targets");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdout_file.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A socket the test opened without SOCK_CLOEXEC (a port held to see the
    // client move on) would otherwise stay bound in the child for as long
    // as the child lives.
    const int first_closed = 3 + static_cast<int>(pass_fds.size());
    for (std::size_t i = 0; i < pass_fds.size(); ++i)
        posix_spawn_file_actions_adddup2(&fa, pass_fds[i], 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclosefrom_np(&fa, first_closed);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    watch_group();
}

// The read end of a pipe whose write end only this process holds (both ends
// close on exec): it reads end-of-file once the test process is gone, by
// whatever death, SIGKILL from a time-out included.
static int parent_gone_fd() {
    static const int fd = [] {
        int p[2] = {-1, -1};
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        return p[0];
    }();
    return fd;
}
// Made at start-up: a test counting its own descriptors around its first
// stand-in must not see these two appear.
[[maybe_unused]] static const int parent_gone_at_start = parent_gone_fd();

// The child sits in a process group of its own, so nothing that kills the
// test (ctest's time-out, a group kill of the shell that ran it) reaches it,
// and its destructor never runs then. PR_SET_PDEATHSIG is no help: it fires
// when the spawning thread ends, not the process, and spares the child's own
// children. So a small shell joins the child's group and waits for the test's
// end on that pipe; then it kills the whole group, itself included. It shrugs
// off the signals tests send the group (SIGUSR1/2 to a stand-in, SIGTERM to
// stop one) and goes with the group's SIGKILL in kill().
void Process::watch_group() {
    const int gone = parent_gone_fd();
    if (gone < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, gone, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, pid_);
    char sh[] = "/bin/sh", c[] = "-c";
    char script[] = "trap '' HUP INT QUIT PIPE ALRM TERM USR1 USR2; while read x; do :; done; kill -s KILL 0";
    char* args[] = {sh, c, script, nullptr};
    if (::posix_spawn(&watcher_, sh, &fa, &attr, args, environ) != 0) watcher_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() { kill(); }

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ <= 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// True once the child has ended, leaving it to be reaped.
static bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;  // not our child any more
        }
        if (info.si_pid == pid) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::kill() {
    if (pid_ > 0 && !reaped_) {
        signal(SIGTERM);
        if (!ended_within(pid_, std::chrono::milliseconds(2000))) {
            signal(SIGKILL);
            ended_within(pid_, std::chrono::milliseconds(2000));
        }
    }
    // Whatever the child left in its group goes too, before the child is
    // reaped: until then its pid, the group's id, is not given to another
    // process, so the signal cannot reach a group of someone else's. When
    // the child ended first, the unreaped watcher holds the group's id.
    if (pid_ > 0 && (!reaped_ || watcher_ > 0)) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && !reaped_) wait(std::chrono::milliseconds(2000));
    if (watcher_ > 0) {
        ::kill(watcher_, SIGKILL);
        while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
        watcher_ = -1;
    }
}

int wait_for_port_file(const std::string& path, Process& child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The child renames the file into place whole.
        const std::string text = read_file(path);
        if (!text.empty()) {
            const int port = std::atoi(text.c_str());
            return port > 0 && port < 65536 ? port : -1;
        }
        if (!child.running() || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<Process> start_standin(std::vector<std::string> argv, const std::string& port_file, int& port,
                                       const std::string& stdout_file, const std::string& stderr_file,
                                       std::chrono::milliseconds timeout) {
    argv.insert(argv.end(), {"--port", "0", "--port-file", port_file});
    auto child = std::make_unique<Process>(std::move(argv), std::vector<std::string>{}, stdout_file, stderr_file);
    port = wait_for_port_file(port_file, *child, timeout);
    return child;
}

std::set<int> thread_ids() {
    std::set<int> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(std::atoi(entry.path().filename().c_str()));
    return ids;
}

std::set<int> threads_since(const std::set<int>& before, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::set<int> added;
        for (int id : thread_ids())
            if (!before.count(id)) added.insert(id);
        if (added.empty() || std::chrono::steady_clock::now() >= deadline) return added;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CommandResult run_command(const std::string& command_line) {
    CommandResult r;
    std::string cmd = command_line + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

static constexpr const char* kNetnsVar = "CVN_TEST_NETNS";

bool netns_permitted() { return run_command("unshare -n true").status == 0; }

bool in_test_netns() { return std::getenv(kNetnsVar) != nullptr; }

CommandResult rerun_in_test_netns(const std::string& gtest_filter) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    const std::string setup =
        "ip link set lo up && ip link set lo multicast on && "
        "ip addr add 127.0.0.2/8 dev lo && ip route add 224.0.0.0/4 dev lo";
    // The inner run is no Process: it gets SIGKILL when the thread that waits
    // for it here ends, so a killed outer run takes it (and through their
    // watchers its stand-ins) along. popen's shell execs setpriv, so that
    // thread is the parent it watches.
    return run_command("exec setpriv --pdeathsig KILL unshare -n sh -c '" + setup + " && " + kNetnsVar +
                       "=1 exec " + self + " --gtest_filter=" + gtest_filter + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> read_length_records(const std::string& path) {
    const std::string all = read_file(path);
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 4 <= all.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(all.data() + i);
        const std::size_t n = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (n > all.size() - i - 4) break;
        out.push_back(all.substr(i + 4, n));
        i += 4 + n;
    }
    return out;
}

}  // namespace cvn::testing
