// Test helpers of the camera query component: a loopback peer process, the
// kept reply of a back end, and the component hosted in this process.
#pragma once

#include "Camera.h"

#include <brevik_capture.h>
#include <cvnkit/brisel.h>

#include <container.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport.h"

namespace brisel_test {

namespace tst = cvn::testing;

struct Peer {
    tst::TempDir dir;
    int port;
    std::string log = dir.file("requests.log");
    tst::Process proc;
    // A fixed port only inside a private network namespace; elsewhere the
    // system picks one and the stand-in reports it.
    explicit Peer(const char* script, std::vector<std::string> extra = {}, int fixed_port = 0)
        : port(fixed_port),
          proc([&] {
              std::vector<std::string> a{tst::python(), tst::source_dir() + "/tests/peers/" + script, "--port",
                                         std::to_string(port), "--port-file", dir.file("port"), "--log", log};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {
        port = tst::wait_for_port_file(dir.file("port"), proc, std::chrono::seconds(10));
        EXPECT_GT(port, 0);
        if (fixed_port) {
            EXPECT_EQ(port, fixed_port);
        }
    }
    std::string url(const std::string& path, const std::string& auth = "") const {
        return "http://" + auth + "127.0.0.1:" + std::to_string(port) + path;
    }
    int requests() const {
        const std::string s = tst::read_file(log);
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
};

inline std::string reply_of(cvn::brisel::CCamera& c) {
    std::string r;
    c.with_reply([&](const std::string& s) { r = s; });
    return r;
}

// The component hosted in this process, as a host's form holds it.
struct InProcess {
    cvn::container::Container host{cvn::container::Options{}};
    InProcess() { EXPECT_EQ(host.create("Brisel.Brisel.1"), S_OK); }
    ~InProcess() { host.release(); }
    // The object's IBrisel, for calls the host's dispatch cannot make (a
    // null URL); released by the caller.
    IBrisel* brisel() {
        IBrisel* b = nullptr;
        EXPECT_EQ(host.object()->QueryInterface(IBrisel::iid, reinterpret_cast<void**>(&b)), S_OK);
        return b;
    }
    void set(const char* member, cvn::com::Variant v) { EXPECT_EQ(host.set(member, v), S_OK) << member; }
    std::string call_text(const char* member, std::vector<cvn::com::Variant> args) {
        cvn::com::Variant result;
        EXPECT_EQ(host.call(member, args, &result), S_OK) << member;
        const VARIANT& v = result;
        return v.vt == VT_BSTR ? cvn::com::utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : host.events()) out.push_back(e.text);
        return out;
    }
};

// The lines the log library writes while it lives.
class LogLines {
public:
    LogLines() {
        cvn::log::set_capture_sink([this](const std::string& line) {
            std::lock_guard<std::mutex> l(lock_);
            text_ += line + "\n";
        });
    }
    ~LogLines() { cvn::log::set_capture_sink(nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> l(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

// The command-line host cvncontainer running cmds, its trace lines in the
// file trace.
inline tst::CommandResult container(const std::string& trace, const std::vector<std::string>& cmds) {
    std::string line = "CVN_TRACE=1 CVN_TRACE_FILE=" + trace + " " + tst::binary_dir() + "/bin/cvncontainer";
    for (const std::string& c : cmds) line += " '" + c + "'";
    return tst::run_command(line);
}

inline void expect_lines(const std::string& out, std::initializer_list<const char*> lines) {
    std::size_t at = 0;
    for (const char* l : lines) {
        const std::size_t p = out.find(l, at);
        EXPECT_NE(p, std::string::npos) << "missing in order: " << l << "\n" << out;
        if (p != std::string::npos) at = p;
    }
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace brisel_test
