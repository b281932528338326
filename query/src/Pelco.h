// The Pelco back end: seven command paths of its own, each either through
// the camera's Pelco SOAP device services (the path carries the keyword
// with "2", e.g. "/GetPosition2") or through its HTTP API scripts under
// "/api/"; every other URL is one plain GET of the generic back end.
#pragma once

#include "Camera.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct soap;
namespace pelcosoap {
class SoapChannel;
}

namespace cvn::brisel {

// The decimal number after the first occurrence of key ("x=") anywhere in
// the path, as atoi reads it but held to the int range; 0 when the key is
// absent (*present tells which) or no digits follow.
int PelcoPathValue(std::string_view path, std::string_view key, bool* present = nullptr);
// The HTTP API's replies: pan and tilt after "[x] => " and "[y] => ", the
// magnification after "Mag="; false when a marker is missing.
bool ParsePelcoPanTilt(std::string_view reply, int& pan, int& tilt);
bool ParsePelcoMag(std::string_view reply, int& mag);
// "pan=%d\ntilt=%d\nzoom=%d"
std::string PelcoPanTiltZoom(int pan, int tilt, int zoom);
// ContinuousPTZ's zoom direction: 1 out (z < 0), 0 stop, 2 in (z > 0).
int PelcoZoomDirection(int z);
// Zoom's lens travel: 66 out, 150 in, 0 (nothing to do) for z = 0.
int PelcoZoomValue(int z);

// One device answer (an HTTP response carrying a SOAP envelope) read as the
// SOAP forms read it, for op "GetPosition", "GetMag", "GetModelName" or
// "GetAlarmStates": 0 and what the command takes from it as text ("100 20",
// "3", the model name or alarm states), or the gSOAP error.
int PelcoReadAnswer(std::string_view answer, std::string_view op, std::string& text);

class CPelco : public CNone {
public:
    CPelco();
    ~CPelco() override;
    // Ends a running HTTP request or SOAP call at once, and every later
    // step of the command.
    void Cancel() override;
    // GET only (1 otherwise).
    int OpenURL(const char* url, int method, const char* body, int length) override;

private:
    struct Request;
    enum class Service { kPositioning, kLens, kAlarms, kConfiguration };

    int Soap(Request& r);
    int Rest(Request& r);
    // One SOAP call with what is left of the command's time: 0 done, 1 the
    // device refused it (a SOAP fault or an HTTP status, which is kept), or
    // the Internet error of a time-out, a cancel or a failed connection.
    int Call(Request& r, const char* op, Service service, const std::function<int(struct soap*, const char*)>& f);
    // One GET of the HTTP API (base + script) as a plain request.
    int Get(const Request& r, const std::string& script);

    std::unique_ptr<pelcosoap::SoapChannel> m_soap;
};

}  // namespace cvn::brisel
