// The ONVIF client behind CreateOskel: every operation is one or more SOAP
// exchanges, each in a gSOAP context of its own with connect, send, receive
// and whole-transfer time-outs, signed with a UsernameToken when a user
// name is set.
#pragma once

#include "oskel.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <stdsoap2.h>

namespace cvn::oskel {

inline constexpr int kDefaultTimeoutMs = 5000;

// Where and as whom one operation talks.
struct Target {
    std::string host;
    int port = 80;
    std::string user, password;
};

// What the client reads out of one media profile.
struct ProfileInfo {
    std::string token, source, encoding, encoderToken, encoderName;
    int width = 0, height = 0, fps = 0, bitrate = 0, govlen = 0, interval = 1, useCount = 0;
    float quality = 0;
    bool ptz = false;
};

// The parts of an "/onvifvideo?" address.
struct OnvifVideoUrl {
    std::string scheme, user, password, host;
    int port = 0;  // 0: none given
    int httpPort = 80;
    std::string camera, profile, forcecodec;
    bool credentials = false;
};
bool ParseOnvifVideoUrl(const std::string& url, OnvifVideoUrl* out);

// The profile a camera (1-based video source, 0 any) and profile (1-based
// index or a token; empty or 0 the first) name, among those whose encoding
// matches codec when one is given; null when none does.
const ProfileInfo* PickProfile(const std::vector<ProfileInfo>& all, int camera, const std::string& profile,
                               const std::string& codec);

class OnvifClient final : public CVN_Oskel {
public:
    void SetCredentials(const char* user, const char* password) override;
    void SetAddress(const char* host, unsigned short port) override;
    void Abort() override;
    int GetMACAddress() override;
    int GetModel() override;
    int StopMove(int camera) override;
    int ContinuousMove(int camera, int pan, int tilt, int zoom) override;
    int GetPresets(int camera) override;
    int GotoPreset(int camera, const char* token) override;
    int RemovePreset(int camera, const char* token) override;
    int SetPreset(int camera, const char* name, const char* token) override;
    int SetRelayOutput(int output, int state) override;
    int GetVideoConfig(int camera, int profile) override;
    int SetVideoConfig(int camera, int profile, int codec, const char* resolution, int fps, int bitrate,
                       int govlen) override;
    int Reboot() override;
    int GetDateTime() override;
    int SetDateTime(int ntp, const char* utc, const char* timezone, int dst) override;
    int GetStreamURL(const char* url, char* buffer, int* length) override;
    void SetHTTPProxy(const char* proxy) override;
    void SetTimeout(int timeoutMs) override;
    int GetVideoEncoders(int camera) override;
    int GetVideoCapabilities(int camera, int profile) override;
    int GetVideoSources() override;

    // Test seam: the exchanges read their answers from these bytes instead
    // of the network (requests are dropped), one answer each in the order
    // given, answers separated by kReplaySeparator.
    static constexpr const char* kReplaySeparator = "\n<<next answer>>\n";
    void ReplayAnswers(const std::string& bytes);

private:
    friend class Exchange;
    template <class F>
    int call(const Target& t, const std::string& path, F&& f);
    int services(const Target& t);
    int profiles(const Target& t, std::vector<ProfileInfo>* out);
    int ptz_profile(int camera, std::string* token);
    int answer(const std::string& text);
    int checked_target() const;

    Target target_;
    std::string proxy_;
    int timeout_ = kDefaultTimeoutMs;

    // Service paths, read once per device address.
    std::string servicesKey_, mediaPath_, ptzPath_;

    std::mutex lock_;  // guards socket_ and aborted_, never held across a call
    SOAP_SOCKET socket_ = SOAP_INVALID_SOCKET;
    bool aborted_ = false;

    bool replay_ = false;
    std::vector<std::string> replayAnswers_;
    std::size_t replayNext_ = 0;
};

}  // namespace cvn::oskel
