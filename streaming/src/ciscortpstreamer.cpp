// Cisco cameras' RTSP with their HTTP login around it:
//   GET /System.xml?version=1.0&action=login&userName=U&password=P
// (Basic authorization as well) answers 200 with a "sessionID" header; the
// identifier joins the RTSP URL in front of its "&ChannelID=" parameter, and
//   GET /System.xml?version=1.0&action=logout&sessionID=I
// ends the camera's session after the TEARDOWN. A "&HTTPPort=" parameter at
// the end of the path names the HTTP port and is not part of the RTSP URL;
// recordings (".sav") play without a login.
#include "ciscortpstreamer.h"

#include <vector>

#include <brevik.h>

#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

namespace {
constexpr std::string_view kHttpPortParam = "&HTTPPort=";
constexpr std::string_view kSessionParam = "&sessionID=";
constexpr std::string_view kChannelParam = "&ChannelID=";
constexpr std::string_view kLoginPath = "/System.xml?version=1.0&action=login";
constexpr std::string_view kLogoutPath = "/System.xml?version=1.0&action=logout";
}  // namespace

// --- the login's texts ----------------------------------------------------

ciscortpstreamer::LoginPlan ciscortpstreamer::plan_login(std::string_view path) {
    LoginPlan plan;
    plan.path = std::string(path);
    if (path.find(".sav") != std::string_view::npos) {
        plan.login = false;
        return plan;
    }
    std::size_t at = path.find(kHttpPortParam);
    if (at == std::string_view::npos) return plan;
    int port = 0;
    std::size_t used = 0;
    std::string_view value = path.substr(at + kHttpPortParam.size());
    plan.portOk = parse_int(value, &port, &used) && port >= 1 && port <= 65535 &&
                  (used == value.size() || value[used] == '&');
    plan.httpPort = plan.portOk ? port : kDefaultHttpPort;
    plan.path = std::string(path.substr(0, at));
    return plan;
}

std::string ciscortpstreamer::login_uri(std::string_view user, std::string_view password) {
    return std::string(kLoginPath) + "&userName=" + form_encode(user) + "&password=" + form_encode(password);
}

std::string ciscortpstreamer::session_text(std::string_view id) { return std::string(kSessionParam) + form_encode(id); }

std::string ciscortpstreamer::with_session(std::string_view path, std::string_view sessionText) {
    if (path.find(kSessionParam) != std::string_view::npos) return std::string(path);
    std::size_t at = path.find(kChannelParam);
    if (at == std::string_view::npos) return std::string(path);
    return std::string(path.substr(0, at)) + std::string(sessionText) + std::string(path.substr(at));
}

// --- ciscortpstreamer -----------------------------------------------------

ciscortpstreamer::ciscortpstreamer() { m_loginRequest.SetCommand("GET"); }

ciscortpstreamer::~ciscortpstreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    ciscortpstreamer::OnDisconnect();
}

void ciscortpstreamer::WakeConnections() {
    axisrtpstreamer::WakeConnections();
    std::lock_guard l(m_clientLock);
    if (m_login) m_login->Disconnect();
}

CVN_TCPClient* ciscortpstreamer::ConnectLoginClient(int timeoutMs, bool forStop) {
    CVN_TCPClient* client;
    {
        auto fresh = std::make_unique<CVN_TCPClient>();
        std::lock_guard l(m_clientLock);
        if (!forStop && _stoprequested()) return nullptr;
        m_login = std::move(fresh);
        client = m_login.get();
    }
    if (client->Connect(m_loginHost.c_str(), m_httpPort, timeoutMs, nullptr) != 0) {
        ilog_error("Cisco: cannot connect to the HTTP interface at %s:%d", m_loginHost.c_str(), m_httpPort);
        DropLoginClient();
        return nullptr;
    }
    return client;
}

void ciscortpstreamer::DropLoginClient() {
    std::unique_ptr<CVN_TCPClient> old;
    {
        std::lock_guard l(m_clientLock);
        old = std::move(m_login);
    }
    if (old) old->Disconnect();
}

bool ciscortpstreamer::SendLoginRequest(CVN_TCPClient& client, const std::string& uri) {
    m_loginRequest.Reset();
    m_loginRequest.SetCommand("GET");
    m_loginRequest.SetUri(uri.c_str());
    m_loginRequest.AddHeader("Host", (m_loginHost + ":" + std::to_string(m_httpPort)).c_str());
    if (!m_loginUser.empty()) m_loginRequest.SetAuthorization(m_loginUser.c_str(), m_loginPassword.c_str());
    // The login's request line carries the password (the logout's the
    // session): neither goes to the log.
    m_loginRequest.SetCarriesCredentials(true);
    return m_loginRequest.SendRequest(&client) == 0;
}

int ciscortpstreamer::Login() {
    CVN_TCPClient* client = ConnectLoginClient(kLoginTimeoutMs, false);
    if (!client) return 0;
    if (!SendLoginRequest(*client, login_uri(m_loginUser, m_loginPassword))) {
        ilog_error("Cisco: the login request to %s:%d could not be sent", m_loginHost.c_str(), m_httpPort);
        DropLoginClient();
        return 0;
    }
    ReplyReader reader(*client, kLoginTimeoutMs);
    ReplyReader::Result r = reader.read(m_loginReply, false);
    DropLoginClient();
    if (r != ReplyReader::Ok) {
        ilog_error("Cisco: no readable answer to the login at %s:%d (%s)", m_loginHost.c_str(), m_httpPort,
                   r == ReplyReader::Closed ? "connection ended" : reader.why());
        return 0;
    }
    if (m_loginReply.status != 200) {
        ilog_error("Cisco: the login at %s:%d answered %d", m_loginHost.c_str(), m_httpPort, m_loginReply.status);
        return 0;
    }
    std::string id = m_loginReply.header("sessionID");
    if (id.size() > kSessionIdMax) {
        ilog_error("Cisco: the login's session identifier is %zu characters long (at most %zu)", id.size(),
                   kSessionIdMax);
        return 0;
    }
    if (id.empty()) ilog_info("Cisco: the login at %s:%d named no session", m_loginHost.c_str(), m_httpPort);
    m_sessionText = session_text(id);
    m_loggedIn.store(true);
    return 1;
}

void ciscortpstreamer::Logout() {
    if (!m_loggedIn.exchange(false)) return;
    // The camera's answer is not waited for: the session ends either way.
    if (CVN_TCPClient* client = ConnectLoginClient(kLogoutTimeoutMs, true)) {
        if (!SendLoginRequest(*client, std::string(kLogoutPath) + m_sessionText))
            ilog_error("Cisco: the logout could not be sent to %s:%d", m_loginHost.c_str(), m_httpPort);
        DropLoginClient();
    }
}

int ciscortpstreamer::OnConnect() {
    // The session of an earlier Connect ends first, the camera's login last.
    EndSession();
    Teardown();
    Logout();
    m_sessionText.clear();
    m_httpPort = kDefaultHttpPort;
    // Kept for the logout: a later Connect replaces host and credentials
    // first, and neither the old session nor the new credentials belong to
    // another camera.
    m_loginHost = m_videoHost;
    m_loginUser = m_user;
    m_loginPassword = m_password;

    LoginPlan plan = plan_login(m_videoPath);
    m_loginUsed.store(plan.login);
    if (plan.login) {
        if (!plan.portOk) {
            ilog_error("Cisco: the HTTPPort parameter names no port");
            return 0;
        }
        m_httpPort = plan.httpPort;
        m_videoPath = plan.path;
        if (!Login() || _stoprequested()) return 0;
        m_videoPath = with_session(m_videoPath, m_sessionText);
    }
    return axisrtpstreamer::OnConnect();
}

void ciscortpstreamer::OnDisconnect() {
    axisrtpstreamer::OnDisconnect();
    // Connect has returned by now, so the login flag is its final word.
    Logout();
}

// --- CiscoRTSPStreamer ----------------------------------------------------

CiscoRTSPStreamer::CiscoRTSPStreamer() {
    m_udp = false;
    m_framing = InterleavedFraming::kCisco;
}

CiscoRTSPStreamer::~CiscoRTSPStreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    CiscoRTSPStreamer::OnDisconnect();
}

// The TEARDOWN goes out before the connection closes (which also ends the
// receive thread's read), then the logout.
void CiscoRTSPStreamer::OnDisconnect() { ciscortpstreamer::OnDisconnect(); }

int CiscoRTSPStreamer::StartReceivers() {
    return m_receiveThread.start([this] { Interleavedproc(); }, cvn::platform::kDefaultStackSize) ? 1 : 0;
}

void CiscoRTSPStreamer::StopReceivers() {
    m_stopEvent.set();
    m_receiveThread.join();
    axisrtpstreamer::StopReceivers();
}

int CiscoRTSPStreamer::SetupTransport(bool video, std::string& transport) {
    return InterleavedSetupTransport(video, transport);
}

int CiscoRTSPStreamer::AdoptTransport(bool video, const std::string& reply) {
    return InterleavedAdoptTransport(video, reply);
}

void CiscoRTSPStreamer::AfterTeardown() { AwaitTeardownAnswer(m_receiveThread); }

}  // namespace cvn::tarnel
