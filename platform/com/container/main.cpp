// cvncontainer: hosts a component for tests and demonstrations. kUsage
// below, which --help prints, says its commands and values.
#include "container.h"

#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/persist.h>
#include <cvnkit/platform/registry.h>

#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace cvn::com;
using cvn::container::Container;

namespace {

// Eight hex digits after 0x take 10 characters and a NUL, which fits the 16 bytes; E_FAIL prints
// as 0x80004005.
std::string hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

// Flushes after each line, so a program reading through a pipe sees results as they happen and not
// when the buffer fills.
void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An Xvfb for this process when there is no display.
pid_t g_xvfb = -1;

// Runs at exit. The test for a positive pid matters because kill with -1 would signal every
// process this user may signal. The wait reaps the child, and resetting the pid turns a second
// call into a no-op.
void stop_xvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

// Leaves an existing DISPLAY alone. Otherwise it starts Xvfb, which picks a free display number
// itself and reports it through a pipe. Since DISPLAY is set on success, later calls return at the
// first test.
bool ensure_display() {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        // The server's own output goes to /dev/null so that it does not mix with the result lines
        // on stdout.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // The write end of the pipe stays open across exec, and its descriptor number is what
        // -displayfd expects.
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop its write end, or the read below would not see end of file when the
    // child dies without writing.
    close(fds[1]);
    // Xvfb writes the number and a newline once it is ready for connections, so this loop also
    // waits for the server to start. The digits 99 give DISPLAY=:99.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // End of file without a digit means that the server did not start; the child is reaped here,
    // and g_xvfb stays -1.
    if (number.empty()) {
        waitpid(pid, nullptr, 0);
        return false;
    }
    g_xvfb = pid;
    // Registered only once a server is running. Exit handlers run after main has returned, so the
    // container is gone before its display is.
    std::atexit(stop_xvfb);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    say("display :" + number + " (own Xvfb)");
    return true;
}

// Builds one synthetic button event and sends it straight to the window, without moving the real
// pointer. x and y are relative to w; the root coordinates are worked out from them.
void send_button(Display* d, HWND w, int x, int y, unsigned button, bool shift, bool press) {
    XEvent ev{};
    ev.xbutton.type = press ? ButtonPress : ButtonRelease;
    ev.xbutton.display = d;
    ev.xbutton.window = w;
    ev.xbutton.root = DefaultRootWindow(d);
    ev.xbutton.x = x;
    ev.xbutton.y = y;
    int rx = x, ry = y;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    ev.xbutton.x_root = rx;
    ev.xbutton.y_root = ry;
    ev.xbutton.button = button;
    // X reports the state from just before the event: a press does not show its own button, a
    // release does. For button 3 the shift by 2 turns Button1Mask into Button3Mask.
    ev.xbutton.state = (shift ? ShiftMask : 0) | (press ? 0 : (Button1Mask << (button - 1)));
    ev.xbutton.time = CurrentTime;
    ev.xbutton.same_screen = True;
    XSendEvent(d, w, False, press ? ButtonPressMask : ButtonReleaseMask, &ev);
}

// Runs command lines against one Container that it owns. Each run() call splits a line, matches
// the first word, forwards to the container, prints the outcome through say and returns whether it
// succeeded. The object made by create stays for the lines that follow.
class Shell {
public:
    Shell(int w, int h, bool user_mode, bool quick) {
        cvn::container::Options o;
        o.quick_activate = quick;
        o.width = w;
        o.height = h;
        o.user_mode = user_mode;
        // The container prints through the same function, so its lines and the command results
        // come out on stdout in the order they occur.
        o.print = say;
        c_ = std::make_unique<Container>(o);
    }

    bool run(const std::string& line) {
        std::vector<std::string> w = cvn::container::split_words(line);
        // Blank lines and lines starting with # count as success, so a script may contain them
        // without changing the exit status.
        if (w.empty() || w[0][0] == '#') return true;
        const std::string& cmd = w[0];
        // The count includes the command word: need(3) asks for the command and two arguments.
        auto need = [&](std::size_t n) {
            if (w.size() >= n) return true;
            say(cmd + ": missing arguments");
            return false;
        };
        if (cmd == "create") {
            if (!need(2)) return false;
            // The display has to be there before create, because a control is put in a window as
            // part of being created.
            ensure_display_for(w[1]);
            HRESULT hr = c_->create(w[1]);
            if (FAILED(hr)) {
                say("create " + w[1] + " failed " + hex(hr));
                return false;
            }
            say("created " + w[1] + (c_->is_control() ? " control" : ""));
            if (c_->is_control()) {
                char b[96];
                // Two 64-bit window ids take at most 16 hex digits each, which with the fixed text
                // stays well below 96 bytes.
                std::snprintf(b, sizeof b, "window container=0x%lx control=0x%lx", c_->container_window(),
                              c_->control_window());
                say(b);
            }
            return true;
        }
        if (cmd == "echo") {
            // Works on the raw line, not on the split words, so quotes and repeated blanks
            // survive. In "echo hi" the text starts at 0 + 4 + 1 = 5; a bare "echo" has no
            // separator to skip and prints an empty line.
            say(line.substr(line.find("echo") + 4 + (line.size() > line.find("echo") + 4 ? 1 : 0)));
            return true;
        }
        if (cmd == "pump") {
            if (!need(2)) return false;
            c_->pump(std::atoi(w[1].c_str()));
            return true;
        }
        // Everything below needs an object; create, echo and pump are handled above because they
        // do not. An unknown word before the first create is therefore reported as nothing
        // created.
        if (!c_->object()) {
            say(cmd + ": nothing created");
            return false;
        }
        if (cmd == "set") {
            if (!need(3)) return false;
            Variant v;
            bool out;
            cvn::container::parse_value(w[2], &v, &out);
            HRESULT hr = c_->set(w[1], v);
            say("set " + w[1] + (SUCCEEDED(hr) ? " ok" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "get") {
            if (!need(2)) return false;
            Variant v;
            HRESULT hr = c_->get(w[1], &v);
            say("get " + w[1] + (SUCCEEDED(hr) ? " = " + describe(v) : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "call") {
            if (!need(2)) return false;
            // A deque, because args holds pointers into it: emplace_back on a deque leaves
            // existing elements in place, where a growing vector would move them and leave those
            // pointers dangling.
            std::deque<Variant> outs;
            std::vector<Variant> args;
            for (std::size_t i = 2; i < w.size(); ++i) {
                Variant v;
                bool out = false;
                cvn::container::parse_value(w[i], &v, &out);
                if (out) {
                    // Each out word gets an empty slot of its own, which the method fills through
                    // the reference.
                    outs.emplace_back();
                    args.push_back(Variant::ref(static_cast<VARIANT*>(&outs.back())));
                } else {
                    args.push_back(std::move(v));
                }
            }
            Variant result;
            HRESULT hr = c_->call(w[1], args, &result);
            if (FAILED(hr)) {
                say("call " + w[1] + " failed " + hex(hr));
                return false;
            }
            std::string text = "call " + w[1] + " = " + describe(result);
            // Numbered by position among the out words, not among all arguments: for "call M 1 out
            // 2 out" the lines show out1 and out2.
            for (std::size_t i = 0; i < outs.size(); ++i) text += " out" + std::to_string(i + 1) + "=" + describe(outs[i]);
            say(text);
            return true;
        }
        if (cmd == "wait") {
            if (!need(2)) return false;
            // Without the optional words it waits for one event and at most 5000 ms.
            std::size_t count = w.size() > 2 ? std::strtoul(w[2].c_str(), nullptr, 10) : 1;
            int ms = w.size() > 3 ? std::atoi(w[3].c_str()) : 5000;
            bool ok = c_->wait_event(w[1], count, ms);
            say("wait " + w[1] + (ok ? " ok" : " timeout"));
            return ok;
        }
        if (cmd == "resize") {
            if (!need(3)) return false;
            HRESULT hr = c_->resize(std::atoi(w[1].c_str()), std::atoi(w[2].c_str()));
            say("resize" + std::string(SUCCEEDED(hr) ? " ok" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "usermode") {
            if (!need(2)) return false;
            // Any word other than true or 1 switches user mode off.
            HRESULT hr = c_->set_user_mode(w[1] == "true" || w[1] == "1");
            say("usermode " + w[1] + (SUCCEEDED(hr) ? " ok" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "click" || cmd == "dblclick") {
            if (!need(3) || !c_->display() || !c_->control_window()) return false;
            // X numbers the left button 1 and the right button 3. The words are read by position,
            // so shift counts only as the fifth word, as in "click 10 20 left shift".
            unsigned button = (w.size() > 3 && w[3] == "right") ? 3 : 1;
            bool shift = w.size() > 4 && w[4] == "shift";
            const int x = std::atoi(w[1].c_str()), y = std::atoi(w[2].c_str());
            // A double click is two full press and release pairs at the same point.
            for (int i = 0; i < (cmd == "click" ? 1 : 2); ++i) {
                send_button(c_->display(), c_->control_window(), x, y, button, shift, true);
                send_button(c_->display(), c_->control_window(), x, y, button, shift, false);
            }
            // Xlib only queues the events; the flush sends them to the server now, so a following
            // wait or pump can see their effect.
            XFlush(c_->display());
            return true;
        }
        if (cmd == "wheel") {
            if (!need(4) || !c_->display() || !c_->control_window()) return false;
            // One notch is 120 units. X has no wheel event and uses button 4 for up and 5 for
            // down, so -240 gives two press and release pairs of button 5, and a delta between
            // -119 and 119 sends nothing.
            int notches = std::atoi(w[1].c_str()) / 120;
            unsigned button = notches >= 0 ? 4 : 5;
            bool shift = w.size() > 4 && w[4] == "shift";
            for (int i = 0; i < std::abs(notches); ++i) {
                send_button(c_->display(), c_->control_window(), std::atoi(w[2].c_str()), std::atoi(w[3].c_str()), button,
                            shift, true);
                send_button(c_->display(), c_->control_window(), std::atoi(w[2].c_str()), std::atoi(w[3].c_str()), button,
                            shift, false);
            }
            XFlush(c_->display());
            return true;
        }
        if (cmd == "png") {
            if (!need(2)) return false;
            std::vector<std::uint32_t> px;
            int pw = 0, ph = 0;
            // capture comes first and supplies the size for the message; if it fails, write_png is
            // not called.
            bool ok = c_->capture(&px, &pw, &ph) && c_->write_png(w[1]);
            say("png " + w[1] + (ok ? " " + std::to_string(pw) + "x" + std::to_string(ph) : " failed"));
            return ok;
        }
        if (cmd == "save") {
            if (!need(2)) return false;
            std::vector<BYTE> bytes;
            HRESULT hr = c_->save(&bytes);
            if (SUCCEEDED(hr)) {
                std::ofstream out(w[1], std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                // A file that could not be opened leaves the stream in a failed state, which
                // becomes STG_E_WRITEFAULT here.
                hr = out ? S_OK : STG_E_WRITEFAULT;
            }
            say("save " + w[1] + (SUCCEEDED(hr) ? " " + std::to_string(bytes.size()) + " bytes" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "load") {
            if (!need(2)) return false;
            std::ifstream in(w[1], std::ios::binary);
            std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            HRESULT hr = in.bad() ? STG_E_READFAULT : c_->load(bytes);
            say("load " + w[1] + (SUCCEEDED(hr) ? " ok" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "deactivate" || cmd == "activate") {
            HRESULT hr = cmd == "activate" ? c_->activate() : c_->deactivate();
            say(cmd + (SUCCEEDED(hr) ? " ok" : " failed " + hex(hr)));
            return SUCCEEDED(hr);
        }
        if (cmd == "release") {
            c_->release();
            say("released");
            return true;
        }
        say("unknown command: " + cmd);
        return false;
    }

    // Destroys the container while main is still running. No run() may follow, since c_ is null
    // afterwards.
    void finish() { c_.reset(); }

private:
    // Starts an X server only when the class is registered as a control.
    void ensure_display_for(const std::string& name) {
        // The name is read as a CLSID first and looked up as a ProgID only if that fails. An
        // unknown name starts no display and is left for create to report.
        std::optional<CLSID> clsid = parse_guid(name);
        if (!clsid) clsid = clsid_from_progid(name);
        if (!clsid) return;
        using namespace cvn::platform;
        HKEY key = nullptr;
        const std::string path = "CLSID\\" + guid_to_string(*clsid) + "\\Control";
        // Only the existence of the Control key counts, not its contents, so it is closed again at
        // once.
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) == 0) {
            RegCloseKey(key);
            ensure_display();
        }
    }

    std::unique_ptr<Container> c_;
};

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: cvncontainer [--size WxH] [--design] [--quick] command...\n"
    "       cvncontainer [--size WxH] [--design] [--quick] -   (commands from stdin, one a line)\n"
    "  --design: ambient UserMode FALSE; --quick: activate through IQuickActivate.\n"
    "Each argument is one command; words are split at blanks (\"...\" keeps them). Commands:\n"
    "  create <ProgID|{CLSID}>      create; a control is activated in place in the\n"
    "                               container's window\n"
    "  set <member> <value>         property put      (member: name or #dispid)\n"
    "  get <member>                 property get\n"
    "  call <member> [value...]     method; `out` passes an [out] argument\n"
    "  pump <ms>                    run the loop (events are printed as they come)\n"
    "  wait <event> [count] [ms]    run the loop until `count` such events arrived\n"
    "  resize <w> <h>               new rectangle for the control\n"
    "  usermode <true|false>        change the ambient UserMode\n"
    "  click <x> <y> [left|right] [shift]     a button press and release\n"
    "  dblclick <x> <y> [left|right] [shift]  two of them\n"
    "  wheel <delta> <x> <y> [shift]          wheel notches (+-120)\n"
    "  png <file>                   the control window's pixels as PNG\n"
    "  save <file> | load <file>    the persisted property stream\n"
    "  deactivate | activate        in-place deactivation and activation\n"
    "  release                      release the object\n"
    "  echo <text>\n"
    "Values: 42, 1.5, true, \"text\", i2:3, bytes:0a0b, empty, null, missing, out.\n"
    "Events print as `event <dispid> <Name>(<args>)`. Components are looked up in the\n"
    "registry folder CVN_REGISTRY names. Without $DISPLAY an Xvfb of its own is started\n"
    "for controls.\n"
    "Exit status: 0 when every command succeeded, 1 otherwise.\n";

}  // namespace

// Reads all options before the Shell is built, so --design applies even when it follows a command.
// Commands from the arguments run first, then those from stdin, on the same Shell and so on the
// same object.
int main(int argc, char** argv) {
    int width = 320, height = 240;
    bool user_mode = true;
    bool quick = false;
    std::vector<std::string> commands;
    bool from_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--size" && i + 1 < argc) {
            // 640x480 sets both numbers; text that does not start with a number leaves the
            // defaults of 320 and 240.
            std::sscanf(argv[++i], "%dx%d", &width, &height);
        } else if (a == "--design") {
            user_mode = false;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "-") {
            from_stdin = true;
        } else {
            // Anything not recognised as an option is kept as a command, so a misspelt option
            // shows up as a failed command.
            commands.push_back(a);
        }
    }
    Shell shell(width, height, user_mode, quick);
    bool ok = true;
    // run stands on the left of && so that it is called even after a failure; later commands still
    // run, and one failure is enough for exit status 1.
    for (const std::string& c : commands) ok = shell.run(c) && ok;
    if (from_stdin) {
        std::string line;
        while (std::getline(std::cin, line)) ok = shell.run(line) && ok;
    }
    shell.finish();
    return ok ? 0 : 1;
}
