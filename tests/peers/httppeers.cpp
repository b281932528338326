/*
 * Runs the HTTP servers that the stream and talk-back tests connect to, and makes their MJPEG
 * clips with ffmpeg. Each server is a child process whose configuration, logs and output lie in a
 * temporary directory of its own; the accessors read those files afresh at each call. Constructors
 * that wait for their server throw when it does not come up, while MpjpegServer returns at once.
 * BlackHole needs no process: it holds plain sockets of the test itself.
 */
#include "httppeers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framemd5.h"

namespace cvn::testpeers {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first ffmpeg run encodes the clip, the second splits it with -c copy, so frames holds the
// encoded pictures without another encoding. If either fails, the clip comes back with its path
// set but no frames and no MD5s.
MjpegClip make_mjpeg_clip(const cvn::testing::TempDir& dir, int width, int height, int frames, int fps,
                          const std::string& pattern) {
    MjpegClip clip;
    const std::string name = pattern + std::to_string(width) + "x" + std::to_string(height);
    clip.path = dir.file(name + ".mjpeg");
    const std::string framesDir = dir.file(name + "_frames");
    // "bars": SMPTE bars lifted from 75 % to full intensity, the colours the
    // live view tests look for.
    std::string source = pattern, filter;
    if (pattern == "bars") {
        source = "smptebars";
        // A 75 % level of 191 becomes about 254; clip keeps brighter values from passing 255.
        filter = ",lutrgb=r='clip(val*4/3,0,255)':g='clip(val*4/3,0,255)':b='clip(val*4/3,0,255)'";
    }
    fs::create_directories(framesDir);
    auto r = cvn::testing::run_command(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + source + "=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=" + std::to_string(fps) + filter + "\" -frames:v " + std::to_string(frames) +
        " -c:v mjpeg -q:v 4 -f mjpeg " + clip.path + " && ffmpeg -nostdin -loglevel error -y -i " + clip.path +
        " -c copy -f image2 " + framesDir + "/f%05d.jpg");
    if (r.status != 0) return clip;
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(framesDir)) names.push_back(e.path());
    // Directory iteration has no defined order. The zero-padded numbers make text order equal
    // picture order: f00002 comes before f00010.
    std::sort(names.begin(), names.end());
    for (auto& n : names) clip.frames.push_back(cvn::testing::read_file(n));
    clip.md5 = cvn::testing::ffmpeg_framemd5(clip.path);
    return clip;
}

// Everything the configuration names (certificate, folders, password file) is written before the
// server starts. The constructor returns only after the server has logged its start.
Lighttpd::Lighttpd(const std::string& user, const std::string& password, bool https) : https_(https) {
    // The server is handed a socket already listening on a port the system
    // picked (socket activation): no other process can take the port
    // between choosing it and the server's bind.
    cvn::testing::BoundTcpPort listener;
    listener.listen();
    port_ = listener.port();
    std::string tls;
    if (https) {
        cvn::testing::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                  "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                  dir_.file("key.pem") + " -out " + ca_file() + " 2>/dev/null");
        tls = "server.modules += ( \"mod_openssl\" )\nssl.engine = \"enable\"\nssl.pemfile = \"" + ca_file() +
              "\"\nssl.privkey = \"" + dir_.file("key.pem") + "\"\n";
    }
    for (const char* f : {"www/basic", "www/digest", "www/open"}) fs::create_directories(dir_.file(f));
    // An htdigest line is user:realm:MD5(user:realm:password), so the realm here must equal the
    // one in auth.require. md5sum prints a file name after the hash, hence the first 32 characters
    // only.
    auto md5 = cvn::testing::run_command("printf '%s' '" + user + ":cvn realm:" + password + "' | md5sum");
    cvn::testing::write_file(dir_.file("htdigest"), user + ":cvn realm:" + md5.out.substr(0, 32) + "\n");
    cvn::testing::write_file(
        dir_.file("lighttpd.conf"),
        "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_accesslog\" )\n"
        "server.document-root = \"" + dir_.file("www") + "\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " + std::to_string(port_) + "\n"
        "server.systemd-socket-activation = \"enable\"\n"
        "server.errorlog = \"" + dir_.file("error.log") + "\"\n"
        "accesslog.filename = \"" + dir_.file("access.log") + "\"\n"
        "server.stream-response-body = 2\n"
        "mimetype.assign = ( \".jpg\" => \"image/jpeg\" )\n"
        "cgi.assign = ( \".py\" => \"/usr/bin/python3\" )\n"
        "auth.backend = \"htdigest\"\n"
        "auth.backend.htdigest.userfile = \"" + dir_.file("htdigest") + "\"\n"
        "auth.require = (\n"
        "  \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"cvn realm\", \"require\" => \"valid-user\" ),\n"
        "  \"/digest/\" => ( \"method\" => \"digest\", \"realm\" => \"cvn realm\", \"require\" => \"valid-user\" )\n"
        ")\n" + tls);
    // Socket activation requires LISTEN_PID to be the server's own process id. The shell sets it
    // to its own id, and exec keeps that id for lighttpd. The argument after the script becomes
    // $0, the configuration's path.
    proc_ = std::make_unique<cvn::testing::Process>(
        std::vector<std::string>{"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec /usr/sbin/lighttpd -D -f \"$0\"",
                                 dir_.file("lighttpd.conf")},
        std::vector<std::string>{}, dir_.file("out.log"), dir_.file("err.log"), std::vector<int>{listener.fd()});
    // Connections wait in the listener's queue from now on; the server
    // serves them once it has read its configuration and says so.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the error log until the start message appears, giving up early if the process has
    // ended.
    while (cvn::testing::read_file(dir_.file("error.log")).find("server started") == std::string::npos) {
        if (!proc_->running() || std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("lighttpd did not start: " + error_log());
        std::this_thread::sleep_for(10ms);
    }
}

// Members are destroyed in reverse order of declaration, so the process object goes before the
// directory with its files. The other process-backed peers rely on the same order.
Lighttpd::~Lighttpd() = default;

// The path follows the port directly, so it must begin with a slash.
std::string Lighttpd::url(const std::string& path) const {
    return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// The folder is given without a leading slash, such as "open", whereas add_file needs one. A
// second, shorter set leaves the earlier pictures with higher numbers in place.
void Lighttpd::add_stream(const std::string& folder, const std::vector<std::string>& frames) {
    const std::string d = dir_.file("www/" + folder);
    fs::create_directories(d + "/frames");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/frames/frame%05zu.jpg", i);
        cvn::testing::write_file(d + name, frames[i]);
    }
    fs::copy_file(cvn::testing::source_dir() + "/tests/peers/mjpeg_cgi.py", d + "/stream.py",
                  fs::copy_options::overwrite_existing);
}

void Lighttpd::add_file(const std::string& path, const std::string& bytes) {
    const std::string p = dir_.file("www" + path);
    fs::create_directories(fs::path(p).parent_path());
    cvn::testing::write_file(p, bytes);
}

std::string Lighttpd::access_log() const { return cvn::testing::read_file(dir_.file("access.log")); }
std::string Lighttpd::error_log() const {
    return cvn::testing::read_file(dir_.file("error.log")) + cvn::testing::read_file(dir_.file("err.log"));
}

// Returns without waiting for ffmpeg to listen, so a client may have to repeat a refused connect.
// -re sends the pictures at the clip's frame rate instead of all at once.
MpjpegServer::MpjpegServer(const std::string& clip, int fps) {
    port_ = cvn::testing::free_tcp_port();
    proc_ = std::make_unique<cvn::testing::Process>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-framerate",
                                 std::to_string(fps), "-i", clip, "-c", "copy", "-f", "mpjpeg", "-content_type",
                                 "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1",
                                 "http://127.0.0.1:" + std::to_string(port_) + "/stream"},
        std::vector<std::string>{}, dir_.file("out.log"), dir_.file("err.log"));
}

MpjpegServer::~MpjpegServer() = default;

std::string MpjpegServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
std::string MpjpegServer::log() const { return cvn::testing::read_file(dir_.file("err.log")); }

// The extra arguments follow the fixed ones. start_standin fills in port_, and a value of 0 or
// less means that the script did not report a port.
RelayHost::RelayHost(std::vector<std::string> extra) {
    std::vector<std::string> argv = {cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/relay_host.py",
                                     "--log", dir_.file("requests.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = cvn::testing::start_standin(argv, dir_.file("port"), port_, dir_.file("out.log"), dir_.file("err.log"));
    if (port_ <= 0) throw std::runtime_error("relay_host.py did not start: " + requests());
}

RelayHost::~RelayHost() = default;

std::string RelayHost::requests() const {
    return cvn::testing::read_file(dir_.file("requests.log")) + cvn::testing::read_file(dir_.file("err.log"));
}

// The --out value is a prefix: body(n) reads the file "body.n", one for each connection.
TalkbackSink::TalkbackSink(const std::string& mode, std::vector<std::string> extra) {
    std::vector<std::string> argv = {cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/talkback_sink.py",
                                     "--log", dir_.file("sink.log"), "--out", dir_.file("body"), "--mode", mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = cvn::testing::start_standin(argv, dir_.file("port"), port_, dir_.file("out.log"), dir_.file("err.log"));
    if (port_ <= 0)
        throw std::runtime_error("talkback_sink.py did not start: " + cvn::testing::read_file(dir_.file("err.log")));
}

TalkbackSink::~TalkbackSink() = default;

std::string TalkbackSink::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TalkbackSink::log() const {
    return cvn::testing::read_file(dir_.file("sink.log")) + cvn::testing::read_file(dir_.file("err.log"));
}

std::string TalkbackSink::body(int n) const { return cvn::testing::read_file(dir_.file("body." + std::to_string(n))); }

// Counts occurrences without overlap, in the sink's own log and not in its stderr. The text must
// not be empty, because the search moves on by its length.
std::size_t TalkbackSink::count(const std::string& text) const {
    const std::string all = cvn::testing::read_file(dir_.file("sink.log"));
    std::size_t n = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
}

// On a failed socket call port_ stays 0. Binding to port 0 lets the kernel choose, and getsockname
// writes the choice back into sa, which the filler connections then use.
BlackHole::BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    port_ = ntohs(sa.sin_port);
    // Queue entries the kernel keeps beyond the backlog are taken by
    // connections of our own that nobody accepts; then SYNs go unanswered.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a connect to the full queue would otherwise hold up the constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Kept open until the destructor, so that the connections go on occupying the queue.
        fillers_.push_back(fd);
    }
    // Gives the loopback handshakes time to finish before a test uses the port.
    std::this_thread::sleep_for(100ms);
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace cvn::testpeers
