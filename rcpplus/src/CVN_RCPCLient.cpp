// The RCP+ command channel: tunnel, registration, requests with reassembled
// replies, renewal answers and the message callback.
#include <cvnkit/ulmar.h>

#include <brevik.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/trace.h>
#include <scope_exit.h>
#include <urltext.h>
#include <cvnkit/wirrel_clients.h>
#include <cvnkit/wirrel_http.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace rcpplus {

using cvn::net::CVN_TCPClient;

namespace {
// The threads run the owner's callbacks (the parsers and decoders behind a
// streamer): the system's default stack, as any thread of the host has.
constexpr std::size_t kStack = 0;
// The action byte's low seven bits.
constexpr int kActionReply = 1, kActionMessage = 2, kActionError = 3;
}  // namespace

CVN_RCPCLient::CVN_RCPCLient() : m_reader(std::make_unique<cvn::platform::Thread>()) { m_lastPayload.reserve(1024); }

// Disconnect joins the reader thread, which uses the members, before they are destroyed.
CVN_RCPCLient::~CVN_RCPCLient() {
    cvn::platform::trace("~CVN_RCPCLient\n");
    Disconnect();
}

// The caller gets its own reference, so the client outlives the lock even if Disconnect resets
// m_conn meanwhile.
std::shared_ptr<CVN_TCPClient> CVN_RCPCLient::_conn() {
    std::lock_guard lk(m_lifeLock);
    return m_conn;
}

// Makes a Connect on another thread give up. The flag stops it at its next check, and closing the
// socket ends the call it may be blocked in. The reply wait does not look at m_cancel: it ends
// when the reader stops and sets m_readerEnded.
void CVN_RCPCLient::_cancel() {
    std::shared_ptr<CVN_TCPClient> conn;
    {
        std::lock_guard lk(m_lifeLock);
        m_cancel = true;
        conn = m_conn;
    }
    if (conn) conn->Disconnect();
    std::lock_guard lk(m_replyLock);
    m_replyCv.notify_all();
}

// Returns 0 when registered and 1 on failure. The steps build on each other: TCP connection, GET
// for the tunnel, reader thread, then the registration, whose reply only the reader can deliver.
int CVN_RCPCLient::Connect(const char* url, int port, const char* user, const char* password, int timeoutMs) {
    Disconnect();
    m_registered = 0;
    m_timedout = false;
    // Raised after the Disconnect above, so that call does not cancel this one; a Disconnect on
    // another thread sees the count and calls _cancel.
    ++m_connecting;
    cvn::ScopeExit connecting([this] { --m_connecting; });

    // A bare host[:port]/path reads as a URL of its own.
    std::string u = url ? url : "";
    if (u.find("://") == std::string::npos) u.insert(0, "rcp://");
    const auto parts = cvn::read_url(u, "/");
    const std::string host = parts ? std::string(parts->host_text) : std::string();
    if (host.empty() || host.size() > 255) {
        cvn::log::ilog_error("RCP+: no usable host in the tunnel URL");
        return 1;
    }
    // parts is set here, as an unset one gave an empty host and returned above.
    const std::string path = parts->path.empty() ? "/rcp_tunnel" : std::string(parts->path);

    // The text is "+user:password+", with "live" for a missing user: no user and password "ab"
    // give "+live:ab+". Its length later goes into the single byte reg[5], so a text over the
    // limit is refused before a socket is opened.
    std::string cred = "+";
    cred += (user && *user) ? user : "live";
    cred += ":";
    if (password && *password) cred += password;
    cred += "+";
    if (cred.size() > static_cast<std::size_t>(kMaxCredential)) {
        cvn::log::ilog_error("RCP+: credential text longer than %d characters, refused", kMaxCredential);
        return 1;
    }

    auto conn = std::make_shared<CVN_TCPClient>();
    {
        // Flag and socket change in one locked step, so a _cancel after it finds the new socket to
        // close.
        std::lock_guard lk(m_lifeLock);
        m_timeout = timeoutMs;
        m_host = host;
        m_port = port ? port : 80;
        m_cancel = false;
        m_conn = conn;
    }
    auto cancelled = [&] {
        std::lock_guard lk(m_lifeLock);
        return m_cancel;
    };

    if (conn->Connect(m_host.c_str(), m_port, 3000, nullptr) != 0) {
        cvn::log::ilog_info("RCP+: cannot connect to %s:%d", m_host.c_str(), m_port);
        return 1;
    }
    if (cancelled()) return 1;
    cvn::net::CVN_HTTPRequest get;
    get.SetUri(path.c_str());
    if (get.SendRequest(conn.get()) != 0 || cancelled()) return 1;

    {
        // Starting the reader under m_lifeLock leaves two cases: a _cancel that came first is seen
        // here, and a later one closes the socket the reader is using. m_readerEnded is cleared
        // before the start, as the value left by an earlier connection would make the registration
        // return -2 unsent.
        std::lock_guard lk(m_lifeLock);
        if (m_cancel) return 1;
        {
            std::lock_guard rl(m_replyLock);
            m_readerEnded = false;
        }
        if (!m_reader->start([this, conn] { _responsethread(conn); }, kStack)) {
            cvn::log::ilog_info("RCP+: no reader thread for %s", m_host.c_str());
            return 1;
        }
    }

    // Ten fixed bytes, then the credential text. "+live:+" is 7 characters, so the payload has 17
    // bytes and reg[5] is 7.
    std::vector<std::uint8_t> reg(10 + cred.size(), 0);
    reg[0] = 1;
    reg[5] = static_cast<std::uint8_t>(cred.size());
    reg[7] = 1;
    reg[8] = 0xFF;
    reg[9] = 0xFF;
    std::memcpy(reg.data() + 10, cred.data(), cred.size());
    const int r = SendRCPRequest(RCP_REG, 0x0C, reg.data(), static_cast<int>(reg.size()), false, false, 1, 0, 0);
    std::memset(reg.data(), 0, reg.size());
    std::fill(cred.begin(), cred.end(), '\0');
    if (r <= 0) return 1;

    // The device accepts with a plain reply (action 1) of at least 4 bytes whose first is not 0.
    // The client number is big-endian in bytes 2 and 3: 0x12, 0x34 give 0x1234. Later requests
    // carry it in their header.
    std::lock_guard lk(m_replyLock);
    if ((m_lastHeader.action & 0x7F) != 1 || m_lastPayload.size() < 4 || m_lastPayload[0] == 0) {
        cvn::log::ilog_info("RCP+: registration refused by %s", m_host.c_str());
        return 1;
    }
    m_clientid = static_cast<std::uint16_t>(m_lastPayload[2] << 8 | m_lastPayload[3]);
    m_registered = 1;
    return 0;
}

// Ends the connection and leaves the object ready for another Connect. It joins the reader, so a
// message callback, which runs on that thread, must not call it.
void CVN_RCPCLient::Disconnect() {
    // A Connect on another thread may be waiting for the device: wake it
    // first, so it gives up at its next step instead of holding the request
    // lock until its time-out.
    if (m_connecting.load()) _cancel();
    {
        // SendRCPRequest takes this lock again on the same thread, so m_requestLock has to be a
        // recursive mutex.
        std::lock_guard req(m_requestLock);
        auto conn = _conn();
        if (conn && m_registered && m_clientid) {
            // Sent without waiting, while the socket is still open; a device that no longer
            // answers cannot delay the teardown.
            SendRCPRequest(RCP_UNREG, 0x0C, nullptr, 0, true, false, 1, 0, 0);
        }
        if (conn) conn->Disconnect();
    }
    // Joined after the request lock is released: a message callback may be inside SendRCPRequest
    // waiting for that lock, and the join would then never end.
    m_reader->join();
    {
        std::lock_guard lk(m_lifeLock);
        m_conn.reset();
    }
    m_registered = 0;
    m_clientid = 0;
    std::lock_guard lk(m_replyLock);
    m_replyDone = false;
}

// Returns the length when all went out, 0 without a connection, and -1 when sending broke off
// inside the data. The lock keeps frames whole, since the reader thread sends renewal answers
// beside the requests.
int CVN_RCPCLient::_send(const std::uint8_t* data, int length) {
    auto conn = _conn();
    if (!conn) return 0;
    std::lock_guard lk(m_sendLock);
    int sent = 0;
    while (sent < length) {
        const int r = conn->send(data + sent, length - sent);
        if (r <= 0) return sent > 0 ? -1 : r;
        sent += r;
    }
    return sent;
}

// Sends one frame and, unless noWait, waits for its reply. Returns the bytes sent, 0 without a
// connection, -1 for a payload that does not fit, and -2 when no usable reply came. The reader
// thread delivers replies, so a message callback must pass noWait or it waits for itself until the
// time-out.
int CVN_RCPCLient::SendRCPRequest(std::uint16_t tag, std::uint8_t datatype, const void* payload, int length,
                                  bool noWait, bool read, std::uint16_t numdesc, std::uint8_t action,
                                  std::uint32_t session) {
    std::lock_guard req(m_requestLock);
    if (!_conn()) return 0;
    {
        std::lock_guard lk(m_replyLock);
        if (m_readerEnded) return -2;
    }
    RCPPHEADER h{};
    h.tag = tag;
    h.datatype = datatype;
    h.rw = read ? 0x30 : 0x31;
    h.action = action;
    h.clientid = m_clientid;
    h.sessionid = session;
    h.numdesc = numdesc;
    std::vector<std::uint8_t> frame;
    if (!wire::build_frame(frame, h, payload, length)) {
        cvn::log::ilog_error("RCP+: payload of %d bytes for tag 0x%04X does not fit a frame, not sent", length, tag);
        return -1;
    }
    // The wait is set up before the frame goes out, as the reply may arrive before this thread
    // reaches the wait below.
    if (!noWait) {
        std::lock_guard lk(m_replyLock);
        m_awaited = tag;
        m_replyDone = m_replyFailed = false;
        m_reply.reset();
    }
    const int sent = _send(frame.data(), static_cast<int>(frame.size()));
    if (noWait) return sent;

    std::unique_lock lk(m_replyLock);
    if (sent > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, m_timeout.load()));
        m_replyCv.wait_until(lk, deadline, [&] { return m_replyDone || m_replyFailed || m_readerEnded; });
    }
    const bool ok = m_replyDone;
    // Set only when the time ran out, not when the reply overflowed or the reader ended.
    m_timedout = sent > 0 && !ok && !m_replyFailed && !m_readerEnded;
    // A reply that comes after this finds nothing awaited, and _dispatchmsg drops it.
    m_awaited = 0;
    m_reply.reset();
    if (sent <= 0) return sent;
    return ok ? sent : -2;
}

// The three getters lock one by one, so header, length and payload belong together only if no
// other request completes between the calls.
void CVN_RCPCLient::GetLastResponseRCPHdr(RCPPHEADER* out) {
    if (!out) return;
    std::lock_guard lk(m_replyLock);
    *out = m_lastHeader;
}

// All or nothing: a payload of 20 bytes leaves a buffer of 16 untouched, without a sign to the
// caller. Size the buffer by the length first.
void CVN_RCPCLient::GetLastResponsePayload(void* buffer, int size) {
    std::lock_guard lk(m_replyLock);
    if (!buffer || size < 0 || m_lastPayload.size() > static_cast<std::size_t>(size)) return;
    if (!m_lastPayload.empty()) std::memcpy(buffer, m_lastPayload.data(), m_lastPayload.size());
}

int CVN_RCPCLient::GetLastResponseLength() {
    std::lock_guard lk(m_replyLock);
    return static_cast<int>(m_lastPayload.size());
}

// A message being dispatched may have copied the old pair already, so the old callback can still
// run once after this returns.
void CVN_RCPCLient::SetMessageCallBack(RCPMSGCALLBACK callback, void* user) {
    std::lock_guard lk(m_cbLock);
    m_msgcb = callback;
    m_msguser = user;
}

namespace {
int tcp_source(void* ctx, void* buffer, int size) { return static_cast<CVN_TCPClient*>(ctx)->receive(buffer, size); }
}  // namespace

// The thread holds its own reference to the client, which keeps the socket object alive for the
// frame reader.
void CVN_RCPCLient::_responsethread(std::shared_ptr<CVN_TCPClient> conn) {
    cvn::platform::trace("ResponseThreadStarted\n");
    wire::FrameReader reader(&tcp_source, conn.get());
    int r;
    while ((r = reader.next()) > 0) {
        RCPPHEADER h = reader.header();
        _dispatchmsg(h, reader.payload());
    }
    // After a receive error the registration counts as lost, so Disconnect sends no
    // unregistration.
    if (r < 0) m_registered = 0;
    {
        // Releases a request still waiting; without it the request would sit out its whole
        // time-out.
        std::lock_guard lk(m_replyLock);
        m_readerEnded = true;
        m_replyCv.notify_all();
    }
    cvn::platform::trace("ResponseThreadEnd\n");
}

void CVN_RCPCLient::_dispatchmsg(const RCPPHEADER& h, std::uint8_t* payload) {
    // Only a reply (or the device's error reply) answers a request: a
    // message of the same tag (an input reporting its change while its
    // state is being read) or a request from the device never ends a wait.
    const int kind = h.action & 0x7F;
    const bool reply = kind == kActionReply || kind == kActionError;
    {
        std::lock_guard lk(m_replyLock);
        // Fragments are collected until the reply is complete. Then m_awaited is cleared at once,
        // so a further frame of the same tag cannot change the result before the waiter has read
        // it.
        if (reply && m_awaited && h.tag == m_awaited) {
            switch (m_reply.add(h, payload)) {
            case wire::ReplyAssembler::kMore: break;
            case wire::ReplyAssembler::kComplete:
                m_lastHeader = m_reply.header();
                m_lastPayload = m_reply.payload();
                m_awaited = 0;
                m_replyDone = true;
                m_replyCv.notify_all();
                break;
            case wire::ReplyAssembler::kOverflow:
                m_awaited = 0;
                m_replyFailed = true;
                m_replyCv.notify_all();
                break;
            }
            return;
        }
    }
    // Replies nobody waits for and requests from the device end here.
    if (kind != kActionMessage) return;
    // Answered with _send directly: SendRCPRequest needs the request lock, which may be held by a
    // thread waiting for a reply that only this thread can deliver.
    if (h.tag == RCP_RENEW) {
        RCPPHEADER a{};
        a.tag = RCP_REG;
        a.rw = 0x30;
        a.clientid = m_clientid;
        a.numdesc = 1;
        std::vector<std::uint8_t> frame;
        wire::build_frame(frame, a, nullptr, 0);
        _send(frame.data(), static_cast<int>(frame.size()));
        return;
    }
    // The pair is copied and the lock released before the call, so the callback may itself call
    // SetMessageCallBack.
    RCPMSGCALLBACK cb;
    void* user;
    {
        std::lock_guard lk(m_cbLock);
        cb = m_msgcb;
        user = m_msguser;
    }
    if (cb) {
        RCPPHEADER copy = h;
        cb(user, &copy, payload);
    }
}

}  // namespace rcpplus
