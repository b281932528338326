// query_loop: the camera query component "Brisel.Brisel.1" in one process,
// asked for a camera's PTZ position once a second, for the memory soak
// (bench/soak_rss.py samples this process's resident size).
//
//   query_loop [--seconds S] [--period-ms MS] http://USER:PASSWORD@CAMERA-ADDRESS[:PORT]
//
// One component object serves every command, as a client that keeps its
// query object for the day would. Each command is /ISAPI/getposition on the
// Hikvision back end (tests/peers/isapi_http.py answers it). At the end it
// prints "commands=N failed=F" and exits 0 when none failed.
#include <cvnkit/brisel.h>
#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/variant.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    long seconds = 3600;
    long period_ms = 1000;
    std::string url;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atol(argv[++i]);
        else if (a == "--period-ms" && i + 1 < argc) period_ms = std::atol(argv[++i]);
        else if (a[0] != '-' && url.empty()) url = a;
        else bad = true;
    }
    if (bad || url.empty() || seconds < 0 || period_ms <= 0) {
        std::fprintf(stderr,
                     "usage: query_loop [--seconds S] [--period-ms MS] http://USER:PASSWORD@CAMERA-ADDRESS[:PORT]\n");
        return 2;
    }
    cvn::com::ComPtr<IBrisel> query;
    if (HRESULT hr = cvn::com::create_instance("Brisel.Brisel.1", IBrisel::iid, query.put_void()); FAILED(hr)) {
        std::fprintf(stderr, "query_loop: cannot create Brisel.Brisel.1 (0x%08X): is it registered?\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    query->put_Brand(cvn::brisel::CB_HIKVISION);
    query->put_NetworkTimeout(5000);

    const cvn::com::Bstr command(url + "/ISAPI/getposition?camera=1");
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next = start;
    long commands = 0, failed = 0;
    // On a fixed grid of periods, not a sleep after each command: the rate
    // stays one a second whatever a command takes.
    while (std::chrono::steady_clock::now() < end) {
        cvn::com::Variant reply;
        query->OpenURL(command, cvn::brisel::RTPE_STRING, &reply);
        LONG code = 0, info = 0;
        query->GetLastError(&code, &info);
        std::string text;
        reply.to_string(&text);
        ++commands;
        if (code != 0 || text.find("pan=") == std::string::npos) {
            ++failed;
            if (failed <= 5) std::fprintf(stderr, "query_loop: command %ld failed (code %d, HTTP status %d)\n",
                                          commands, static_cast<int>(code), static_cast<int>(info));
        }
        next += std::chrono::milliseconds(period_ms);
        std::this_thread::sleep_until(next);
    }
    std::printf("commands=%ld failed=%ld\n", commands, failed);
    return failed == 0 ? 0 : 1;
}
