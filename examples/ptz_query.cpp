// ptz_query: a camera's pan, tilt and zoom through the camera query
// component "Brisel.Brisel.1".
//
//   ptz_query [--brand N] [--camera C] http://USER:PASSWORD@CAMERA-ADDRESS[:PORT]
//
// Runs the command /ISAPI/getposition?camera=C (channel C, default 1) on the
// component's back end for brand N (default 15, CB_HIKVISION: ISAPI) and
// prints the reply, one name=value line each (pan=, tilt=, zoom=). When the
// request fails it prints GetLastError's code and HTTP status as text and
// exits 1.
//
// The component is found through the settings store ($CVN_REGISTRY, else
// $XDG_CONFIG_HOME/cvnkit/registry), where `cmake --install` registers it.
#include <cvnkit/brisel.h>
#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/variant.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GetLastError's Code: 0, -1 with the HTTP status in Info, or an Internet
// error number of the network call.
std::string error_text(LONG code, LONG info) {
    switch (code) {
    case 0: return "no error";
    case -1:
        return info > 0 ? "the camera answered HTTP status " + std::to_string(info)
                        : "the request failed (a bad URL, or an answer that was no usable reply)";
    case 12002: return "no answer within the network time-out";
    case 12007: return "the camera's host name does not resolve";
    case 12017: return "the request was cancelled";
    case 12029: return "cannot connect to the camera";
    case 12030: return "the connection broke off";
    default: return "error " + std::to_string(code) + " of the brand's back end";
    }
}

constexpr const char* kUsage =
    "usage: ptz_query [--brand N] [--camera C] http://USER:PASSWORD@CAMERA-ADDRESS[:PORT]\n"
    "  prints the camera's pan=, tilt= and zoom= through Brisel.Brisel.1\n"
    "  --brand N   the back end's brand (default 15, Hikvision ISAPI)\n"
    "  --camera C  the channel (default 1)\n"
    "  CAMERA-ADDRESS is the camera's IP address or host name, e.g. 192.0.2.10\n"
    "  -h, --help  this text\n";

// `status` 0: asked for (stdout); else a command line it does not take.
int usage(int status = 2) {
    std::fputs(kUsage, status == 0 ? stdout : stderr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    LONG brand = cvn::brisel::CB_HIKVISION;
    int camera = 1;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(0);
        if (a == "--brand" && i + 1 < argc) brand = std::atoi(argv[++i]);
        else if (a == "--camera" && i + 1 < argc) camera = std::atoi(argv[++i]);
        else if (a[0] != '-' && url.empty()) url = a;
        else return usage();
    }
    if (url.empty()) return usage();
    while (!url.empty() && url.back() == '/') url.pop_back();

    cvn::com::ComPtr<IBrisel> query;
    if (HRESULT hr = cvn::com::create_instance("Brisel.Brisel.1", IBrisel::iid, query.put_void()); FAILED(hr)) {
        std::fprintf(stderr, "ptz_query: cannot create Brisel.Brisel.1 (0x%08X): is it registered?\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    query->put_Brand(brand);
    query->put_NetworkTimeout(5000);

    const cvn::com::Bstr command(url + "/ISAPI/getposition?camera=" + std::to_string(camera));
    cvn::com::Variant reply;
    query->OpenURL(command, cvn::brisel::RTPE_STRING, &reply);
    LONG code = 0, info = 0;
    query->GetLastError(&code, &info);
    std::string text;
    reply.to_string(&text);
    if (code != 0) {
        std::fprintf(stderr, "ptz_query: %s (code %d, HTTP status %d)\n", error_text(code, info).c_str(),
                     static_cast<int>(code), static_cast<int>(info));
        return 1;
    }
    if (text == "ERROR") {
        std::fprintf(stderr, "ptz_query: the camera's status holds no position\n");
        return 1;
    }
    // One name=value per line; some back ends end lines in CR LF, some in LF.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::printf("%s\n", line.c_str());
        at = end + 1;
    }
    return 0;
}
