// The ONVIF client behind CreateOskel: every operation is one or more SOAP
// exchanges, each in a gSOAP context of its own with connect, send, receive
// and whole-transfer time-outs. With a user name every exchange carries a
// WS-Security UsernameToken whose time is the device's own (read once per
// device with the unauthenticated GetSystemDateAndTime, again after a
// refusal), and answers an HTTP Digest challenge (RFC 7616, MD5) as well.
#pragma once

#include "oskel.h"

#include <cvnkit/wirrel_digest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <soapchannel.h>
#include <stdsoap2.h>

namespace cvn::oskel {

inline constexpr int kDefaultTimeoutMs = 5000;

// Where and as whom one operation talks.
struct Target {
    std::string host;
    int port = 80;
    std::string user, password;
};

// Where one service answers.
struct Endpoint {
    std::string host;
    int port = 80;
    std::string path;
};

// The endpoint of a service address (XAddr) of a device the user reached
// at userHost: the XAddr's host, port and path; when the XAddr names
// another host (a camera behind NAT names its inside address), the user's
// host with the XAddr's port and path, and *hostKept is set. False for an
// address that is no http(s) URL with a usable host and port.
bool ServiceEndpoint(const std::string& xaddr, const std::string& userHost, Endpoint* out, bool* hostKept);

// The UsernameToken time ("YYYY-MM-DDThh:mm:ssZ") of the moment `now` on a
// clock running offsetSeconds ahead of this one.
std::string CreatedTime(long long now, long long offsetSeconds);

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

    // A context kept past its exchange: what the answer holds stays valid
    // (to be changed and sent back).
    struct SoapFree {
        void operator()(struct soap* s) const;
    };
    using KeptSoap = std::unique_ptr<struct soap, SoapFree>;

private:
    friend class Exchange;
    // One operation's exchange, with the retries a device may ask for: once
    // with HTTP Digest after a Digest challenge (or a stale nonce), once
    // after the device's clock was read again when it refused the
    // UsernameToken. keep: on success the context goes there. sign: with
    // the UsernameToken (when a user name is set).
    template <class F>
    int call(const Target& t, const Endpoint& ep, F&& f, KeptSoap* keep = nullptr, bool sign = true);
    int services(const Target& t);
    int profiles(const Target& t, std::vector<ProfileInfo>* out);
    int ptz_profile(int camera, std::string* token);
    int answer(const std::string& text);
    int checked_target() const;
    Endpoint device_service(const Target& t) const;

    // The device's UTC date and time as it tells them.
    struct DeviceTime {
        bool present = false;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    };
    int system_date_and_time(const Target& t, bool sign, DeviceTime* out);
    // The device's clock: its offset to ours, read once per device address.
    int read_clock(const Target& t, long long* offset);
    int ensure_clock(const Target& t);
    bool reread_clock(const Target& t);
    std::string created_now();
    // The Digest challenge of a service address, and the Authorization
    // header of the next request to it (empty without a challenge).
    std::string digest_authorization(const Target& t, const Endpoint& ep);
    bool take_challenge(const Endpoint& ep, const std::string& challenge, const std::string& usedNonce, bool* stale);

    Target target_;
    std::string proxy_;
    int timeout_ = kDefaultTimeoutMs;

    // Service endpoints, read once per device address.
    std::string servicesKey_;
    Endpoint mediaEp_, ptzEp_;

    // The device's clock and the Digest state (one operation at a time
    // touches them).
    std::string clockKey_;
    long long clockOffset_ = 0;
    struct DigestState {
        cvn::net::DigestChallenge challenge;
        unsigned nc = 0;
    };
    std::map<std::string, DigestState> digest_;  // by "host:port" of the service

    // Once set, ends the running exchange and refuses every later one.
    cvn::net::SoapAbort abort_;

    bool replay_ = false;
    std::vector<std::string> replayAnswers_;
    std::size_t replayNext_ = 0;
};

}  // namespace cvn::oskel
