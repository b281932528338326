/*
 * Plays a scriptable ONVIF client whose behaviour and call record are process-wide, so a test can
 * steer and inspect clients that other code creates. set_behaviour chooses what GetStreamURL does
 * next, the client notes what it was given in g_record, and record() copies that out. One mutex
 * guards all of it, and the condition variable lets Abort on one thread end a GetStreamURL parked
 * on another. Call reset() between tests, since nothing here clears by itself.
 */
#include "oskel_fake.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "oskel.h"

namespace cvn::oskel {
namespace {

std::mutex g_lock;
std::condition_variable g_changed;
fake::Behaviour g_behaviour = fake::Behaviour::ReturnNothing;
std::string g_url;
fake::Record g_record;

class FakeClient final : public CVN_Oskel {
public:
    void SetCredentials(const char* user, const char* password) override {
        std::lock_guard l(g_lock);
        g_record.user = user ? user : "";
        g_record.password = password ? password : "";
    }
    void SetTimeout(int timeoutMs) override {
        std::lock_guard l(g_lock);
        g_record.timeout = timeoutMs;
    }
    void SetHTTPProxy(const char* proxy) override {
        std::lock_guard l(g_lock);
        g_record.proxy = proxy ? proxy : "";
    }
    int GetStreamURL(const char* url, char* buffer, int* length) override {
        std::unique_lock l(g_lock);
        ++g_record.calls;
        g_record.url = url ? url : "";
        buffer[0] = '\0';
        std::string answer;
        switch (g_behaviour) {
        case fake::Behaviour::ReturnUrl: answer = g_url; break;
        case fake::Behaviour::ReturnNothing: break;
        case fake::Behaviour::BlockUntilAbort:
            // The count goes up before the wait, so a test can poll record().blocked until the
            // call is parked and only then call Abort.
            ++g_record.blocked;
            g_changed.notify_all();
            // Waiting releases g_lock, which lets Abort and record() in. The predicate looks at
            // this client's own flag, so another client's Abort wakes it without ending the wait,
            // and an Abort made earlier ends it at once.
            g_changed.wait(l, [this] { return aborted_; });
            --g_record.blocked;
            break;
        }
        // One byte stays free for the NUL: a capacity of 8 and a URL of 20 characters give 7
        // characters and *length 7.
        std::size_t n = std::min<std::size_t>(answer.size(), static_cast<std::size_t>(*length - 1));
        std::memcpy(buffer, answer.data(), n);
        buffer[n] = '\0';
        *length = static_cast<int>(n);
        return n ? 0 : 1;
    }
    // The device and PTZ operations are not part of the stand-in.
    void SetAddress(const char*, unsigned short) override {}
    int GetMACAddress() override { return OSKEL_FAILED; }
    int GetModel() override { return OSKEL_FAILED; }
    int StopMove(int) override { return OSKEL_FAILED; }
    int ContinuousMove(int, int, int, int) override { return OSKEL_FAILED; }
    int GetPresets(int) override { return OSKEL_FAILED; }
    int GotoPreset(int, const char*) override { return OSKEL_FAILED; }
    int RemovePreset(int, const char*) override { return OSKEL_FAILED; }
    int SetPreset(int, const char*, const char*) override { return OSKEL_FAILED; }
    int SetRelayOutput(int, int) override { return OSKEL_FAILED; }
    int GetVideoConfig(int, int) override { return OSKEL_FAILED; }
    int SetVideoConfig(int, int, int, const char*, int, int, int) override { return OSKEL_FAILED; }
    int Reboot() override { return OSKEL_FAILED; }
    int GetDateTime() override { return OSKEL_FAILED; }
    int SetDateTime(int, const char*, const char*, int) override { return OSKEL_FAILED; }
    int GetVideoEncoders(int) override { return OSKEL_FAILED; }
    int GetVideoCapabilities(int, int) override { return OSKEL_FAILED; }
    int GetVideoSources() override { return OSKEL_FAILED; }
    void Abort() override {
        std::lock_guard l(g_lock);
        ++g_record.aborts;
        aborted_ = true;
        g_changed.notify_all();
    }

private:
    bool aborted_ = false;  // guarded by g_lock
};

}  // namespace

CVN_Oskel* CreateOskel() {
    auto* c = new (std::nothrow) FakeClient;
    std::lock_guard l(g_lock);
    ++g_record.created;
    return c;
}

void DeleteOskel(CVN_Oskel* client) {
    if (!client) return;
    delete client;
    std::lock_guard l(g_lock);
    ++g_record.deleted;
}

namespace fake {

void set_behaviour(Behaviour b, const std::string& url) {
    std::lock_guard l(g_lock);
    g_behaviour = b;
    g_url = url;
}

Record record() {
    std::lock_guard l(g_lock);
    return g_record;
}

// Live clients keep their aborted_ flag; a client aborted before the reset stays aborted.
void reset() {
    std::lock_guard l(g_lock);
    g_record = {};
    g_behaviour = Behaviour::ReturnNothing;
    g_url.clear();
}

}  // namespace fake
}  // namespace cvn::oskel
