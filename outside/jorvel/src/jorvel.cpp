// The transmitter: one TCP connection of the network library carrying one
// HTTP POST whose body never ends. Cameras that take talk-back this way
// (Axis transmit.cgi and its kin) read the body as it arrives; the length
// announced is only large, as they expect.
#include <jorvel.h>

#include <brevik.h>
#include <cvnkit/wirrel_http.h>

#include "TransmitUrl.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace cvn::jorvel {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr const char* kBodyLength = "9999999";
// A full socket is waited for this many times (1 ms each inside the TCP
// client) before the rest of a block is dropped.
constexpr int kWritableTries = 5;

class HttpJorvel final : public CVN_IJorvel {
public:
    ~HttpJorvel() override { Disconnect(); }

    int Connect(const char* url) override {
        if (!url) return -1;
        const std::optional<TransmitUrl> target = ParseTransmitUrl(url);
        if (!target) {
            cvn::log::ilog_error("JORVEL talk-back URL refused (not http://host[:port]/path)");
            return -1;
        }
        m_connected = false;
        m_inConnect = true;
        int rc = -3;
        if (!m_closed) rc = m_client.Connect(target->host.c_str(), target->port, kConnectTimeoutMs, nullptr);
        m_inConnect = false;
        if (m_closed) {
            m_client.Disconnect();
            return -3;
        }
        if (rc != 0) {
            cvn::log::ilog_error("JORVEL no connection to %s:%d (%d)", target->host.c_str(), target->port, rc);
            return -2;
        }
        cvn::net::CVN_HTTPRequest request("HTTP/1.0");
        request.SetCommand("POST");
        request.SetUri(target->path.c_str());
        request.autocontentlength = 0;
        request.AddHeader("Content-Type", "audio/basic");
        request.AddHeader("Content-Length", kBodyLength);
        request.AddHeader("Connection", "Keep-Alive");
        request.AddHeader("Cache-Control", "no-cache");
        std::string user = target->user, password = target->password;
        {
            std::lock_guard lk(m_credentialsLock);
            if (!m_user.empty()) {
                user = m_user;
                password = m_password;
            }
        }
        if (!user.empty() || target->credentials) {
            request.SetAuthorizationType("Basic");
            request.SetAuthorization(user.c_str(), password.c_str());
        }
        if (request.SendRequest(&m_client) != 0) {
            cvn::log::ilog_error("JORVEL request to %s:%d not sent", target->host.c_str(), target->port);
            m_client.Disconnect();
            return -2;
        }
        if (m_closed) {
            m_client.Disconnect();
            return -3;
        }
        m_connected = true;
        m_dropsLogged = false;
        cvn::log::ilog_info("JORVEL talk-back to %s:%d", target->host.c_str(), target->port);
        return 0;
    }

    int Send(const void* data, int size) override {
        if (m_closed) return JORVEL_FAILED;
        if (!m_connected) return JORVEL_DROPPED;
        if (!data || size <= 0) return 0;
        const auto* p = static_cast<const char*>(data);
        int sent = 0;
        for (int full = 0; sent < size;) {
            const int r = m_client.send(p + sent, size - sent);
            if (r > 0) {
                sent += r;
                full = 0;
                continue;
            }
            if (r == -1 && m_client.GetState() != 0 && !m_closed) {
                if (++full < kWritableTries) continue;
                // The camera reads slower than we capture: what does not
                // fit is dropped, the connection stays.
                if (!m_dropsLogged.exchange(true))
                    cvn::log::ilog_info("JORVEL peer not reading: audio dropped (%d of %d bytes sent)", sent, size);
                return JORVEL_DROPPED;
            }
            m_connected = false;
            cvn::log::ilog_error("JORVEL connection lost while sending (%d)", r);
            return JORVEL_FAILED;
        }
        return sent;
    }

    void Disconnect() override {
        m_closed = true;
        m_connected = false;
        // A Disconnect that lands while the TCP client sets up its socket
        // finds nothing to close and the connect would run its whole
        // time-out: close again until the connect has returned.
        for (;;) {
            m_client.Disconnect();
            if (!m_inConnect) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void SetCredentials(const char* user, const char* password) override {
        std::lock_guard lk(m_credentialsLock);
        m_user = user ? user : "";
        m_password = (user && *user && password) ? password : "";
    }

private:
    cvn::net::CVN_TCPClient m_client;
    std::mutex m_credentialsLock;
    std::string m_user, m_password;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_inConnect{false};
    std::atomic<bool> m_dropsLogged{false};
};

}  // namespace

CVN_IJorvel* CreateJorvel() { return new HttpJorvel(); }

void DeleteJorvel(CVN_IJorvel* transmitter) { delete transmitter; }

}  // namespace cvn::jorvel
