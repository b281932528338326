// ONVIF client. The device and media services are not spoken yet: every
// query answers that the device offers no stream.
#include "oskel.h"

#include <atomic>
#include <new>
#include <string>

namespace cvn::oskel {
namespace {

class OnvifClient final : public CVN_Oskel {
public:
    void SetCredentials(const char* user, const char* password) override {
        user_ = user ? user : "";
        password_ = password ? password : "";
    }
    void SetTimeout(int timeoutMs) override {
        if (timeoutMs > 0) timeout_ = timeoutMs;
    }
    void SetHTTPProxy(const char* proxy) override { proxy_ = proxy ? proxy : ""; }
    int GetStreamURL(const char* url, char* buffer, int* length) override {
        if (!buffer || !length || *length <= 0) return -1;
        buffer[0] = '\0';
        *length = 0;
        return url ? 1 : -1;
    }
    void Abort() override { aborted_ = true; }

private:
    std::string user_, password_, proxy_;
    int timeout_ = 10000;
    std::atomic<bool> aborted_{false};
};

}  // namespace

CVN_Oskel* CreateOskel() { return new (std::nothrow) OnvifClient; }
void DeleteOskel(CVN_Oskel* client) { delete client; }

}  // namespace cvn::oskel
