// The ONVIF test device (onvif_test_device, built beside the tests) started
// on a loopback port the system picks, with the log of what it received.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace oskel_test {

struct OnvifDevice {
    cvn::testing::TempDir dir;
    int port = 0;
    int mediaPort = 0;  // with "--media-port" among the options: the second port
    std::unique_ptr<cvn::testing::Process> proc;
    OnvifDevice(const std::string& program, const std::string& streamUrl, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {program, "--port", "0", "--port-file", dir.file("port"), "--log",
                                         dir.file("device.log"), "--stream-url", streamUrl,
                                         "--media-port-file", dir.file("media-port")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        port = cvn::testing::wait_for_port_file(dir.file("port"), *proc, std::chrono::seconds(10));
        // Written before the first port's file, when there is one.
        mediaPort = std::atoi(cvn::testing::read_file(dir.file("media-port")).c_str());
    }
    std::string log() const { return cvn::testing::read_file(dir.file("device.log")); }
};

// The device's option sets a client must get along with: HTTP Digest only
// (a nonce good for three requests), a clock two hours ahead, the media and
// PTZ services on a port of their own, and that port behind NAT (the device
// names an address the client cannot reach).
struct DeviceKind {
    const char* name;
    std::vector<std::string> options;
};
inline const std::vector<DeviceKind>& device_kinds() {
    static const std::vector<DeviceKind> kinds = {
        {"digest", {"--digest", "--nonce-uses", "3"}},
        {"2 h ahead", {"--clock-offset", "7200"}},
        {"media port", {"--media-port", "0"}},
        {"media port behind NAT", {"--media-port", "0", "--xaddr-host", "10.1.2.3"}},
    };
    return kinds;
}

}  // namespace oskel_test
