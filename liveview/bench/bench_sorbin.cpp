// The live view control against what users would run instead, on the same
// test camera, the same X server and the same window sizes, in one run:
//
//   CPU per stream: controls in one host process against one gst-launch-1.0
//     process with as many `rtspsrc ! rtph264depay ! avdec_h264 ! videoconvert
//     ! ximagesink` chains; 1 stream at 1920x1080, 1, 4 and 16 at 640x480
//     (goal: at most 0.8 times GStreamer's CPU).
//   Hidden windows: four hidden controls against a process that only
//     receives and parses the same four streams.
//   Camera-to-window latency: the camera turns its picture from black to
//     white (and back) and both viewers' windows are read back from the
//     screen every millisecond (goal: median at most 0.75 times GStreamer's,
//     with latency=0 and sync=false).
//
// Run on the developer's machine (not in CI): build/bin/bench_sorbin. The
// CPU figures count the viewer processes only (the X server and the camera
// are the same for both sides).
#include <benchmark/benchmark.h>

#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/x11window.h>

#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cvnkit/byteio.h>
#include "container.h"
#include <cvnkit/sorbin.h>
#include "testsupport.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Filled by main before a benchmark runs. Benchmarks start this same binary again with --host,
// --parse or --probe as the first argument, so that the CPU of the control, or of the parser
// alone, can be read from a process that does nothing else.
std::string g_self;  // this program, for the host and parser modes

// Wall-clock time rather than the steady clock, because the latency benchmark subtracts stamps
// taken in different processes: the camera's, the probe's and the screen watcher's.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(pid_t pid) {
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or parentheses. Splitting therefore starts after the last ')'. Skipping two
    // characters, the parenthesis and the blank, makes the next word field 3.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(s.substr(close + 2));
    std::string f;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks per second, 180 and
    // 70 ticks give 2.5 seconds. A process that is gone has no stat line and counts as 0 above.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child with its stdin and stdout on pipes; killed with its process group.
class Child {
public:
    // Takes argv by value because the exec call needs mutable character pointers, which point into
    // these strings until the program is replaced. The entries in env are added to the inherited
    // environment or replace variables of the same name.
    Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // A process group of its own, so that stop() can signal the child together with
            // whatever it starts, without hitting the benchmark itself.
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            // The duplicates on 0, 1 and 2 stay open; the originals must go. If the child kept the
            // write end of its own stdin pipe, it would never see the end of its input when the
            // parent closes its side.
            for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
            // putenv keeps the pointer it is given instead of copying the text, hence the strdup.
            for (const auto& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            // Searches PATH, which is how gst-launch-1.0 is found by its bare name. When it fails,
            // the child leaves with 127 without running the parent's exit handlers, and the parent
            // notices only that the output ends.
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps one end of each pipe. With its copy of the child's output end closed,
        // reading reaches the end of the file once the child side has no writer left, instead of
        // blocking.
        in_ = in[1];
        out_ = fdopen(out[0], "r");
    }
    // The process is ended before the stream is closed, so a child that is still printing does not
    // lose its reader first.
    ~Child() {
        stop();
        if (out_) fclose(out_);
    }
    // Ends the child and its process group; its output can still be read
    // to the end.
    void stop() {
        // Closing stdin comes first, then SIGTERM, then up to 50 waits of 20 ms, about one second,
        // for the child to go. SIGKILL follows in any case, for a child that ignored the request
        // or for members of its group that outlived it. With in_ and pid_ set back to -1, a second
        // call does nothing, which the destructor and LineLog rely on. out_ is left alone so that
        // another thread may still be reading it.
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    void write(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) < 0) {
        }
    }
    // The next line that starts with `prefix`; empty at the end.
    std::string read_line(const std::string& prefix = {}) {
        // Blocks until a line comes or the output ends. Lines with another prefix are dropped for
        // good, so waiting for READY also discards what was printed before it. An empty prefix
        // accepts the next line whatever it is.
        char buf[1024];
        while (fgets(buf, sizeof buf, out_)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

// The process sits behind a unique_ptr so that a Camera can be returned and moved while the Child,
// with its pipes and process id, keeps exactly one owner that ends it.
struct Camera {
    std::unique_ptr<Child> child;
    int port = 0;
    std::string url(const std::string& mount) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + mount; }
};

// Returns only after the camera has printed READY, so that viewers started next find it listening.
// If its output ends first, this throws. The caller's arguments are appended after the port and
// mount.
Camera start_camera(std::vector<std::string> args) {
    Camera c;
    c.port = cvn::testing::free_tcp_port();
    std::vector<std::string> argv = {cvn::testing::python(),
                                     cvn::testing::source_dir() + "/liveview/tests/peers/camera.py", "--port",
                                     std::to_string(c.port), "--mounts", "h264v"};
    argv.insert(argv.end(), args.begin(), args.end());
    c.child = std::make_unique<Child>(argv);
    if (c.child->read_line("READY").empty()) throw std::runtime_error("camera did not start");
    return c;
}

// Builds n independent chains in one command line, so a single gst-launch process carries n
// streams, just as one host process carries n controls.
std::string gst_chains(const std::string& url, int n) {
    std::string line;
    for (int i = 0; i < n; ++i)
        line += "rtspsrc location=" + url + " latency=0 ! rtph264depay ! avdec_h264 ! videoconvert ! ximagesink sync=false ";
    return line;
}

// Splits at white space only, with no quoting. That is enough here because the words go straight
// to exec without a shell, which also leaves each '!' as a plain argument. A URL or path with a
// blank in it would be torn apart.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Both sides get the same environment: the private X server as their display and logging turned
// off, so that log output does not count as viewer CPU.
std::vector<std::string> env_for(const cvn::testing::XvfbServer& x) {
    return {"DISPLAY=" + x.display(), "CVN_REGISTRY=" + cvn::testing::binary_dir() + "/registry", "CVN_LOG_LEVEL=off",
            "GST_DEBUG=0"};
}

// CPU of a process over `seconds` after `warmup`, per stream, in percent of
// one core.
double measure(pid_t pid, int streams, double warmup, double seconds) {
    // The warm-up keeps connecting and the first pictures out of the figure. Only the difference
    // between two readings counts, divided by the time that really passed rather than the time
    // asked for. For example, 1.6 CPU seconds over 8 seconds with 4 streams are 5 % per stream.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const double c0 = cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpu_seconds(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return 100.0 * (c1 - c0) / wall / streams;
}

// ---------------------------------------------------------------- CPU per stream

void cpu_per_stream(benchmark::State& state, int streams, int width, int height) {
    for (auto _ : state) {
        // The same grid as in host_main: at most four columns, with the rows rounded up, and 8
        // pixels between windows. 16 streams at 640x480 give 4 by 4 and a screen of 2592x1952,
        // while a single one gets the minimum of 1280x1024. The screen has to hold the controls'
        // whole grid, or part of the drawing would be clipped away.
        const int columns = std::min(streams, 4);
        const int rows = (streams + columns - 1) / columns;
        cvn::testing::XvfbServer x(std::max(1280, columns * (width + 8)), std::max(1024, rows * (height + 8)));
        Camera camera = start_camera({"--size", std::to_string(width) + "x" + std::to_string(height), "--fps", "25",
                                      "--pattern", "ball"});
        const std::string url = camera.url("h264v");
        double ours, gst;
        {
            // The two viewers run one after the other, each in its own block, so the control host
            // is ended before GStreamer starts and neither takes CPU from the other's measurement.
            Child host({g_self, "--host", std::to_string(streams), std::to_string(width), std::to_string(height), url},
                       env_for(x));
            // READY means that each control has reported a picture. An empty answer means the host
            // gave up or ended, and there is nothing to compare.
            if (host.read_line("READY").empty()) {
                state.SkipWithError("the control host did not show pictures");
                return;
            }
            ours = measure(host.pid(), streams, 2.0, 8.0);
        }
        {
            // No READY comes from gst-launch, so its warm-up is 4 seconds instead of 2 and has to
            // cover connecting as well. Both sides are then measured for 8 seconds.
            auto argv = split("gst-launch-1.0 -q " + gst_chains(url, streams));
            Child gst_run(argv, env_for(x));
            gst = measure(gst_run.pid(), streams, 4.0, 8.0);
        }
        state.counters["sorbin_cpu_pct_per_stream"] = ours;
        state.counters["gstreamer_cpu_pct_per_stream"] = gst;
        state.counters["ratio"] = gst > 0 ? ours / gst : 0;
        std::printf("CPU per stream, %d x %dx%d: control %.1f %%, GStreamer %.1f %%, ratio %.2f (goal <= 0.80)\n",
                    streams, width, height, ours, gst, gst > 0 ? ours / gst : 0.0);
    }
}

// ---------------------------------------------------------------- hidden windows

void hidden_windows(benchmark::State& state) {
    const int streams = 4;
    for (auto _ : state) {
        // Four windows side by side need 4 x 648 = 2592 pixels.
        cvn::testing::XvfbServer x(2600, 1000);
        Camera camera = start_camera({"--size", "640x480", "--fps", "25", "--pattern", "ball"});
        const std::string url = camera.url("h264v");
        double hidden, visible, parse;
        {
            // The hidden controls start visible; the host unmaps their windows once each has
            // reported a picture, before it prints READY. What is measured is therefore a running
            // stream whose window went away, not one that was never shown.
            Child host({g_self, "--host", std::to_string(streams), "640", "480", url, "--hidden"}, env_for(x));
            if (host.read_line("READY").empty()) {
                state.SkipWithError("the control host did not show pictures");
                return;
            }
            hidden = measure(host.pid(), streams, 2.0, 8.0);
        }
        {
            Child host({g_self, "--host", std::to_string(streams), "640", "480", url}, env_for(x));
            host.read_line("READY");
            visible = measure(host.pid(), streams, 2.0, 8.0);
        }
        {
            // The lower bound for a hidden control: the same streamer and parser on the same URL,
            // with a callback that only counts samples.
            Child parser({g_self, "--parse", std::to_string(streams), url}, env_for(x));
            parser.read_line("READY");
            parse = measure(parser.pid(), streams, 2.0, 8.0);
        }
        state.counters["hidden_cpu_pct_per_stream"] = hidden;
        state.counters["visible_cpu_pct_per_stream"] = visible;
        state.counters["receive_parse_cpu_pct_per_stream"] = parse;
        std::printf("Hidden windows, 4 x 640x480: hidden %.2f %%, visible %.2f %%, receive and parse only %.2f %% "
                    "(hidden / receive-and-parse %.2f)\n",
                    hidden, visible, parse, parse > 0 ? hidden / parse : 0.0);
    }
}

// ---------------------------------------------------------------- latency

// Every millisecond reads one pixel of each window off the screen; records
// when each turns white or black.
struct Watcher {
    // One place on the screen to watch. It starts out as black, so a pixel that is already white
    // at the first look is recorded as a change too; delays() later ignores changes from before a
    // flip.
    struct Point {
        int x, y;
        bool white = false;
        std::vector<std::pair<bool, double>> changes;
    };
    // The points are read and written by the thread without a lock. They have to be filled in
    // before start() and their changes read only after finish() has joined it.
    std::vector<Point> points;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(const std::string& display) {
        // Opens a display connection of its own, used by this thread alone. Without a connection
        // the thread ends at once and no changes are recorded.
        thread = std::thread([this, display] {
            Display* d = XOpenDisplay(display.c_str());
            if (!d) return;
            const Window root = DefaultRootWindow(d);
            while (!stop) {
                for (auto& p : points) {
                    // Reading from the root window returns what is visible on the screen at that
                    // place, whichever process drew it, so neither viewer's window id is needed.
                    XImage* img = XGetImage(d, root, p.x, p.y, 1, 1, AllPlanes, ZPixmap);
                    if (!img) continue;
                    const unsigned long px = XGetPixel(img, 0, 0);
                    XDestroyImage(img);
                    // Looks at two of the colour bytes and asks both to be above the middle value,
                    // which leaves room for video levels and scaling that do not give pure black
                    // and white.
                    const bool white = (px & 0xFF) > 128 && ((px >> 8) & 0xFF) > 128;
                    if (white != p.white) {
                        // Only a change of colour is stored, stamped after the pixel has been
                        // read. The recorded time is thus late by up to one round of the loop: the
                        // 1 ms sleep plus the reads.
                        p.white = white;
                        p.changes.emplace_back(white, wall_seconds());
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
            XCloseDisplay(d);
        });
    }
    // The flag only ends the loop; joining is what makes the changes readable by the caller. The
    // thread must be joined before the Watcher is destroyed.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

// Sorts its own copy, so the caller's order survives. The index is rounded down and held within
// the list: of 40 values, 0.5 picks index 20 and 0.9 index 36. Without samples the result is 0,
// which the ratios below treat as unknown.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Every line of a child's output with the wall-clock time it was read, on
// a thread of its own.
struct LineLog {
    std::mutex lock;
    std::vector<std::string> lines;
    std::thread thread;
    Child& child;
    // The thread starts in the constructor's body, after the members are initialised, because it
    // uses the lock, the list and the child reference from its first line on. The Child must
    // outlive this object, so it is declared before it.
    explicit LineLog(Child& c) : child(c) {
        thread = std::thread([this] {
            for (std::string line; !(line = child.read_line()).empty();) {
                std::lock_guard l(lock);
                lines.push_back(line);
            }
        });
    }
    ~LineLog() { finish(); }
    // Ends the child and reads its output to the end.
    void finish() {
        // Order matters: the reader blocks in read_line until the output ends, and stopping the
        // child is what brings that end. A second call finds no child and no thread to join, so
        // the destructor may follow an explicit finish().
        child.stop();
        if (thread.joinable()) thread.join();
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard l(lock);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; }));
    }
    // Returns a copy made under the lock, so the caller can go through it at leisure.
    std::vector<std::string> snapshot() {
        std::lock_guard l(lock);
        return lines;
    }
};

// The way of one flip: the camera's own share (flip -> first packet of the
// new picture pushed), then, in a probe process with the control's streamer
// and parser, packet arrival and the frame handler call.
struct Way {
    // Wall-clock seconds, with -1 for a stage that was not seen. sent is when the camera pushed
    // the packet; arrived and handed come from the probe, not from the controls on the screen.
    double captured = -1, sent = -1, tcp_sink = -1, udp_sink = -1, arrived = -1, handed = -1;
};

void latency(benchmark::State& state) {
    for (auto _ : state) {
        cvn::testing::XvfbServer x(1600, 600);
        Camera camera = start_camera({"--size", "640x480", "--fps", "25", "--flips"});
        LineLog camera_log(*camera.child);
        const std::string url = camera.url("h264v");
        // ximagesink opens its window at the top left; the control's goes
        // to the right of it.
        Child gst_run(split("gst-launch-1.0 -q " + gst_chains(url, 1)), env_for(x));
        Child host({g_self, "--host", "1", "640", "480", url, "--at", "700"}, env_for(x));
        if (host.read_line("READY").empty()) {
            state.SkipWithError("the control host did not show pictures");
            return;
        }
        Child probe({g_self, "--probe", url}, env_for(x));
        LineLog probe_log(probe);
        std::this_thread::sleep_for(2s);
        Watcher w;
        w.points.resize(2);
        // The middle of each 640x480 picture: GStreamer's at the left, the control's shifted by
        // the 700 given with --at. The index decides which viewer a delay belongs to.
        w.points[0].x = 320;
        w.points[0].y = 240;
        w.points[1].x = 700 + 320;
        w.points[1].y = 240;
        w.start(x.display());
        std::vector<std::pair<bool, double>> flips;
        for (int i = 0; i < 40; ++i) {
            // Waits for a new FLIP line, for about two seconds at most, before moving on, so that
            // flips do not pile up in the camera.
            const std::size_t before = camera_log.count("FLIP");
            camera.child->write("flip");
            for (int k = 0; k < 2000 && camera_log.count("FLIP") == before; ++k) std::this_thread::sleep_for(1ms);
            // Pauses of 400, 437, 474, 511, 428 ms and so on let both windows settle and spread
            // the flips over different moments of the 40 ms picture interval. With a fixed pause
            // the samples could all fall at the same point of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(400 + (i * 37) % 120));
        }
        std::this_thread::sleep_for(1s);
        // The logs are evaluated only after the watcher and both readers have been joined, so
        // nothing is still being added to them.
        w.finish();
        probe_log.finish();
        camera_log.finish();
        // The camera: FLIP, CAPTURED and SENT lines of the shared media 0.
        std::vector<Way> ways;
        // Runs in parallel with flips and ways: one entry per FLIP line, holding the RTP stamp of
        // that flip's first sent packet, or 0 until one is known.
        std::vector<std::uint32_t> stamps;
        // The lines are taken in the order the camera printed them. A FLIP opens a new entry and
        // the lines after it belong to that entry until the next FLIP; what comes before the first
        // one is skipped. Within an entry only the first CAPTURED, SENT and WIRE time per sink is
        // kept, so later pictures of the same colour do not overwrite it.
        for (const std::string& line : camera_log.snapshot()) {
            char colour[8] = {};
            double t = 0;
            int media = 0;
            unsigned long stamp = 0;
            if (std::sscanf(line.c_str(), "FLIP %7s %lf", colour, &t) == 2) {
                flips.emplace_back(colour[0] == 'w', t);
                ways.emplace_back();
                stamps.push_back(0);
            } else if (ways.empty()) {
                continue;
            } else if (std::sscanf(line.c_str(), "CAPTURED %d %7s %lf", &media, colour, &t) == 3 && media == 0) {
                if (ways.back().captured < 0) ways.back().captured = t;
            } else if (std::sscanf(line.c_str(), "SENT %d %7s %lf %lu", &media, colour, &t, &stamp) == 4 &&
                       media == 0 && ways.back().sent < 0) {
                ways.back().sent = t;
                stamps.back() = static_cast<std::uint32_t>(stamp);
            } else if (char sink[32] = {}; std::sscanf(line.c_str(), "WIRE %d %31s %lf", &media, sink, &t) == 3 &&
                                           media == 0) {
                // appsink: interleaved over the RTSP connection; multiudpsink: RTP over UDP.
                double& at = std::strncmp(sink, "appsink", 7) == 0 ? ways.back().tcp_sink : ways.back().udp_sink;
                if (at < 0) at = t;
            }
        }
        // The probe: PACKET <RTP stamp> <wall> for each frame's first packet,
        // FRAME <ms> <wall> for each handler call.
        std::map<std::uint32_t, double> packets;
        // Keyed by the milliseconds the parser reports. emplace keeps the first entry if a key
        // comes again, here and for the packets.
        std::map<long long, double> frames;
        std::uint32_t first_stamp = 0;
        for (const std::string& line : probe_log.snapshot()) {
            unsigned long stamp = 0;
            long long ms = 0;
            double t = 0;
            if (std::sscanf(line.c_str(), "PACKET %lu %lf", &stamp, &t) == 2) {
                if (packets.empty()) first_stamp = static_cast<std::uint32_t>(stamp);
                packets.emplace(static_cast<std::uint32_t>(stamp), t);
            } else if (std::sscanf(line.c_str(), "FRAME %lld %lf", &ms, &t) == 2) {
                frames.emplace(ms, t);
            }
        }
        for (std::size_t i = 0; i < ways.size(); ++i) {
            // Without a SENT line the stamp is still the placeholder 0, which must not be looked
            // up.
            if (ways[i].sent < 0) continue;
            if (auto p = packets.find(stamps[i]); p != packets.end()) ways[i].arrived = p->second;
            // The parser hands the ms since the first packet's RTP stamp
            // (the 90 kHz clock).
            const long long ms = static_cast<long long>(static_cast<std::uint32_t>(stamps[i] - first_stamp)) * 1000 / 90000;
            // The lookup needs the very same millisecond. The difference is taken in 32 bits so
            // that it survives a wrap of the RTP stamp: from 4294965496 to 1800 are 3600 ticks,
            // which is 40 ms. A frame without a match leaves handed at -1.
            if (auto f = frames.find(ms); f != frames.end()) ways[i].handed = f->second;
        }
        // For each flip, the time until the window first shows the flip's colour at or after the
        // flip. A flip to white at 10.000 s and a white pixel seen at 10.062 s give 62 ms. A flip
        // without such a change adds no sample.
        auto delays = [&](const Watcher::Point& p) {
            std::vector<double> out;
            for (const auto& [white, t] : flips)
                for (const auto& [seen, when] : p.changes)
                    if (seen == white && when >= t) {
                        out.push_back(1000.0 * (when - t));
                        break;
                    }
            return out;
        };
        // Per flip, the stretch from `from` to `to` in ms where both are known.
        auto stretch = [&](double Way::*from, double Way::*to) {
            std::vector<double> out;
            for (const Way& way : ways)
                if (way.*from >= 0 && way.*to >= way.*from) out.push_back(1000.0 * (way.*to - way.*from));
            return out;
        };
        // The flip's own time is in flips and not in Way, so these two are paired by index instead
        // of going through stretch(). A stage still at -1 fails the comparison and drops out.
        std::vector<double> flip_to_captured, flip_to_sent;
        for (std::size_t i = 0; i < ways.size(); ++i) {
            if (ways[i].captured >= flips[i].second) flip_to_captured.push_back(1000.0 * (ways[i].captured - flips[i].second));
            if (ways[i].sent >= flips[i].second) flip_to_sent.push_back(1000.0 * (ways[i].sent - flips[i].second));
        }
        const auto sent_to_arrived = stretch(&Way::sent, &Way::arrived);
        const auto sent_to_tcp_sink = stretch(&Way::sent, &Way::tcp_sink);
        const auto sent_to_udp_sink = stretch(&Way::sent, &Way::udp_sink);
        const auto arrived_to_handed = stretch(&Way::arrived, &Way::handed);
        const auto g = delays(w.points[0]);
        const auto s = delays(w.points[1]);
        const double gp50 = percentile(g, 0.5), sp50 = percentile(s, 0.5);
        const double camera_p50 = percentile(flip_to_sent, 0.5);
        const double wire_p50 = percentile(sent_to_arrived, 0.5);
        const double handler_p50 = percentile(arrived_to_handed, 0.5);
        state.counters["sorbin_p50_ms"] = sp50;
        state.counters["sorbin_p90_ms"] = percentile(s, 0.9);
        state.counters["gstreamer_p50_ms"] = gp50;
        state.counters["gstreamer_p90_ms"] = percentile(g, 0.9);
        state.counters["ratio_p50"] = gp50 > 0 ? sp50 / gp50 : 0;
        state.counters["camera_p50_ms"] = camera_p50;
        state.counters["packet_to_handler_p50_ms"] = handler_p50;
        std::printf("Camera-to-window latency, 640x480 H.264: control p50 %.1f ms (p90 %.1f, %zu samples), GStreamer "
                    "p50 %.1f ms (p90 %.1f, %zu samples), ratio %.2f (goal <= 0.75)\n",
                    sp50, percentile(s, 0.9), s.size(), gp50, percentile(g, 0.9), g.size(),
                    gp50 > 0 ? sp50 / gp50 : 0.0);
        std::printf("  (a) camera: flip -> picture out of the source p50 %.1f ms, -> first RTP packet pushed p50 %.1f ms "
                    "(%zu samples)\n",
                    percentile(flip_to_captured, 0.5), camera_p50, flip_to_sent.size());
        std::printf("      first packet pushed -> the server's sink p50: TCP %.1f ms, UDP %.1f ms (the sinks then wait "
                    "for the packet's clock time)\n",
                    percentile(sent_to_tcp_sink, 0.5), percentile(sent_to_udp_sink, 0.5));
        std::printf("  (b) control's streamer and parser (probe process, RTSP over TCP): packet pushed -> arrived p50 "
                    "%.1f ms (the server's clock wait and the wire), arrived -> frame handler p50 %.1f ms (%zu samples)\n",
                    wire_p50, handler_p50, arrived_to_handed.size());
        // These are differences of medians, not medians of differences, and the middle parts come
        // from the probe's own connection, so they are estimates. With 80 ms in total, 20 for the
        // camera, 15 for the wire and 5 for the handler, 40 ms remain for the control. GStreamer's
        // figure still includes the way over the wire.
        std::printf("  (c) frame handler -> screen: control p50 %.1f ms; GStreamer packet pushed -> screen p50 %.1f ms\n",
                    sp50 - camera_p50 - wire_p50 - handler_p50, gp50 - camera_p50);
    }
}

// ---------------------------------------------------------------- child modes

// --host N W H URL [--hidden] [--at X]: N controls playing URL, side by side.
int host_main(int argc, char** argv) {
    // Returns 2 for missing arguments and 1 when a control cannot be created or shows no picture
    // in time. Either way the output ends without READY, which is how the parent learns of it. On
    // success it runs until it is killed.
    if (argc < 6) return 2;
    const int n = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    const std::string url = argv[5];
    bool hidden = false;
    int at = 0;
    for (int i = 6; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hidden") == 0) hidden = true;
        if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc) at = std::atoi(argv[++i]);
    }
    std::vector<std::unique_ptr<cvn::container::Container>> hosts;
    for (int i = 0; i < n; ++i) {
        cvn::container::Options o;
        o.width = w;
        o.height = h;
        o.print = [](const std::string&) {};
        auto c = std::make_unique<cvn::container::Container>(o);
        if (FAILED(c->create("Sorbin.Sorbin.1"))) return 1;
        Display* d = c->display();
        // Positions the window before playing starts. Four to a row: with 640x480, control 5
        // stands in the second row at x = 648, y = 488, plus the offset from --at, which applies
        // to x only.
        XMoveWindow(d, c->container_window(), at + (i % 4) * (w + 8), (i / 4) * (h + 8));
        XFlush(d);
        c->set("MediaURL", cvn::com::Variant(url));
        std::vector<cvn::com::Variant> none;
        cvn::com::Variant r;
        c->call("Play", none, &r);
        hosts.push_back(std::move(c));
    }
    // Playing was started for the whole set first and the waiting comes after, so the streams
    // connect side by side rather than one after another.
    for (auto& c : hosts)
        if (!c->wait_event("OnNewImage", 1, 20000)) return 1;
    if (hidden)
        for (auto& c : hosts) {
            XUnmapWindow(c->display(), c->container_window());
            XFlush(c->display());
        }
    std::printf("READY\n");
    // Output to a pipe is buffered in blocks, so without the flush the parent would wait for READY
    // in vain.
    std::fflush(stdout);
    // Events are kept by the container; drop them now and then.
    for (;;) hosts.front()->pump(1000);
}

int on_sample_count = 0;
void on_sample(void*, void*, int, int) { ++on_sample_count; }

// --parse N URL: N streamers with their parsers, nothing decoded.
int parse_main(int argc, char** argv) {
    if (argc < 4) return 2;
    const int n = std::atoi(argv[2]);
    std::vector<cvn::tarnel::CVN_Tarnel*> streamers;
    for (int i = 0; i < n; ++i) {
        auto* s = cvn::tarnel::CreateTarnel(cvn::tarnel::TB_AXIS, cvn::tarnel::TT_RTSP_TCP);
        s->SetStreamControl(nullptr, nullptr);
        s->SetHTTPProxy(nullptr);
        if (!s->Connect(argv[3], "", "", "", cvn::tarnel::TF_VIDEO, 10000)) return 1;
        auto* p = cvn::snedra::CreateSnedra(s, 0);
        if (!p) return 1;
        // Set before Start(), so that the callback is in place when the first sample comes.
        p->SetOnNewSampleCallBack(&on_sample, nullptr);
        s->Start();
        streamers.push_back(s);
    }
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1s);
}

// --probe URL [udp]: the control's streamer and parser (RTSP over TCP, or
// RTP over UDP) without a window; prints "PACKET <RTP stamp> <wall>" at the first packet of each
// frame and "FRAME <ms> <wall>" at each frame handler call.
cvn::snedra::CVN_Snedra* g_probe_parser = nullptr;
// The stamp of the latest packet seen. The flag beside it is needed because a stream may begin
// with any stamp, 0 included.
std::uint32_t g_probe_stamp = 0;
bool g_probe_any = false;

// Stands between the streamer and the parser. Packets of one frame share their RTP stamp, found in
// bytes 4 to 7 of the 12-byte fixed header, so a changed stamp marks a frame's first packet.
// Whatever the packet, it is then passed on and the parser's result returned; without that no
// frame would ever be put together. The line is not flushed here, but it carries its own time, so
// the delay until the next flush in probe_frame does not distort it.
int probe_packet(void* context, void* aux, void* data, int length) {
    if (data && length >= 12) {
        const std::uint32_t stamp = cvn::be32(static_cast<const std::uint8_t*>(data) + 4);
        if (!g_probe_any || stamp != g_probe_stamp) {
            g_probe_any = true;
            g_probe_stamp = stamp;
            std::printf("PACKET %u %.6f\n", stamp, wall_seconds());
        }
    }
    return cvn::snedra::CVN_Snedra::_videocallback(context, aux, data, length);
}

void probe_frame(void*, void*, int, int ms) {
    std::printf("FRAME %d %.6f\n", ms, wall_seconds());
    std::fflush(stdout);
}

int probe_main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool udp = argc > 3 && std::strcmp(argv[3], "udp") == 0;
    auto* s = cvn::tarnel::CreateTarnel(cvn::tarnel::TB_AXIS, udp ? cvn::tarnel::TT_UDP_UNICAST : cvn::tarnel::TT_RTSP_TCP);
    s->SetStreamControl(nullptr, nullptr);
    s->SetHTTPProxy(nullptr);
    if (!s->Connect(argv[2], "", "", "", cvn::tarnel::TF_VIDEO, 10000)) return 1;
    g_probe_parser = cvn::snedra::CreateSnedra(s, 0);
    if (!g_probe_parser) return 1;
    g_probe_parser->SetOnNewSampleCallBack(&probe_frame, nullptr);
    // Installed after the parser exists, because probe_packet hands its context on to the parser's
    // own callback and that context must be this parser. Start() comes last, so the first packet
    // is already seen; its stamp is the zero point for the frame times in latency().
    s->SetVideoRecivedCallback(&probe_packet, g_probe_parser);
    s->Start();
    for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace

// One iteration is already a whole comparison with its own X server and camera: 22 seconds of
// warm-up and measuring, besides the start-up.
BENCHMARK_CAPTURE(cpu_per_stream, 1x1080p, 1, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(cpu_per_stream, 1x480p, 1, 640, 480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(cpu_per_stream, 4x480p, 4, 640, 480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(cpu_per_stream, 16x480p, 16, 640, 480)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(hidden_windows)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(latency)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the text with a zero, so the length it returned is used.
    if (n > 0) g_self.assign(self, static_cast<std::size_t>(n));
    // The child modes are handled before the benchmark library sees the arguments, since theirs
    // are not its options.
    if (argc > 1 && std::strcmp(argv[1], "--host") == 0) return host_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--parse") == 0) return parse_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe_main(argc, argv);
    // The 0 keeps a value that is already set. The child processes inherit both variables, so the
    // modes above need not set them.
    setenv("CVN_BINARY_DIR", CVN_BENCH_BINARY_DIR, 0);
    setenv("CVN_SOURCE_DIR", CVN_BENCH_SOURCE_DIR, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
