// The ONVIF client's answer handling: arbitrary bytes stand in for the
// device's HTTP/SOAP answers (read through gSOAP's receive path; the
// exchanges of one operation take one piece each, pieces split at
// OnvifClient::kReplaySeparator) of the operations that read answers most.
#include "OnvifClient.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    cvn::oskel::OnvifClient c;
    c.SetAddress("127.0.0.1", 80);
    c.SetCredentials("user", "secret");
    c.ReplayAnswers(bytes);
    switch (data[0] % 8) {
    case 0: {
        char url[1024];
        int length = sizeof url;
        c.GetStreamURL("rtsp://127.0.0.1:554/onvifvideo?camera=1&profile=1&&httpport=80", url, &length);
        break;
    }
    case 1: c.GetModel(); break;
    case 2: c.GetMACAddress(); break;
    case 3: c.GetPresets(1); break;
    case 4: c.GetDateTime(); break;
    case 5: c.GetVideoCapabilities(1, 1); break;
    case 6: c.GetVideoEncoders(1); break;
    default: c.GetVideoSources(); break;
    }
    return 0;
}
