// The ONVIF test device (onvif_test_device, built beside the tests) started
// on a free loopback port, with the log of what it received.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace oskel_test {

struct OnvifDevice {
    cvn::testing::TempDir dir;
    int port = cvn::testing::free_tcp_port();
    std::unique_ptr<cvn::testing::Process> proc;
    OnvifDevice(const std::string& program, const std::string& streamUrl, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {program, "--port", std::to_string(port), "--log", dir.file("device.log"),
                                         "--stream-url", streamUrl};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        cvn::testing::wait_for_tcp_port(port, std::chrono::seconds(10));
    }
    std::string log() const { return cvn::testing::read_file(dir.file("device.log")); }
};

}  // namespace oskel_test
