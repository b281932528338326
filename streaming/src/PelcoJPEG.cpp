/*
 * Polls a camera for single JPEG pictures over HTTP, after a form login that yields the cookies
 * quoted in each request. OnConnect logs in and starts the polling thread, which waits until
 * OnStart sets m_startEvent. From then on the thread alone drives m_client, reconnecting when the
 * last answer asked for it, and passes pictures to the video callback. OnDisconnect sets
 * m_stopEvent, closes the client and joins the thread before it resets the events.
 */
#include "PelcoJPEG.h"

#include <vector>

#include <brevik.h>
#include <headerend.h>

#include "ChunkedReader.h"
#include "HttpBodyReader.h"
#include "PollTimer.h"
#include "text.h"

namespace cvn::tarnel {

namespace {

// "name=value; attrs" -> "name=value" from where name starts, up to the
// first blank or ';'.
std::string cookie_from(std::string_view header, std::string_view name) {
    std::size_t at = header.find(name);
    if (at == std::string_view::npos) return {};
    std::string_view v = header.substr(at);
    // "authos-token=ab12; path=/" gives "authos-token=ab12". Without a blank or ';' the rest of
    // the header is taken, up to kCookieMax.
    v = v.substr(0, v.find_first_of(" ;\r\n"));
    return cut(v, PelcoJPEG::kCookieMax);
}

// The reader answers one value per header name; the login sets the token
// and the session in Set-Cookie headers of their own.
class LoginResponse : public cvn::net::CVN_HTTPResponse {
public:
    std::vector<std::string> set_cookies() const {
        std::vector<std::string> out;
        std::string_view h(m_buffer.data(), static_cast<std::size_t>(m_received));
        h = h.substr(0, find_header_end(h));
        std::size_t at = 0;
        // Each line is looked for behind a line feed, so the status line is passed over.
        while ((at = h.find('\n', at)) != std::string_view::npos) {
            std::string_view line = h.substr(at + 1);
            line = line.substr(0, line.find_first_of("\r\n"));
            // Steps past the line feed just handled; without it the search would find the same one
            // again.
            ++at;
            if (!istarts_with(line, "Set-Cookie:")) continue;
            // 11 is the length of "Set-Cookie:".
            out.emplace_back(trim(line.substr(11)));
        }
        return out;
    }
};
}  // namespace

PelcoJPEG::PelcoJPEG() {
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = TC_JPEG;
}

PelcoJPEG::~PelcoJPEG() { PelcoJPEG::OnDisconnect(); }

std::string PelcoJPEG::login_body(const std::string& user, const std::string& password) {
    // Both values are encoded because a raw '&' or '=' in a password would be read as part of the
    // form's structure.
    return "username=" + form_encode(user) + "&password=" + form_encode(password);
}

int PelcoJPEG::OnConnect() {
    // Comes first because it joins the polling thread of an earlier Connect, which reads the
    // session and token cleared below.
    PelcoJPEG::OnDisconnect();
    m_videoOk = 0;
    m_session.clear();
    m_token.clear();
    // Without video there is nothing to poll: Connect succeeds with no connection and no thread.
    if (!(m_flags & TF_VIDEO)) return 1;
    const int timeout = m_timeout;
    const int port = m_videoPort ? m_videoPort : 80;
    if (m_client.Connect(m_videoHost.c_str(), port, timeout, nullptr) != 0) {
        cvn::log::ilog_error("Pelco JPEG: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return 0;
    }
    m_videoOk = 1;
    if (!_login() || _stoprequested()) {
        m_videoOk = 0;
        m_client.Disconnect();
        return 0;
    }
    // The thread prepares its request and then waits, so no picture is asked for before OnStart.
    if (!m_thread.start([this] { JPEGPollproc(); })) {
        cvn::log::ilog_error("Pelco JPEG: cannot start the polling thread");
        m_videoOk = 0;
        return 0;
    }
    return 1;
}

bool PelcoJPEG::_login() {
    m_login.Reset();
    m_login.SetVersion("HTTP/1.1");
    m_login.SetCommand("POST");
    m_login.SetUri("/content/login.php");
    m_login.AddHeader("Accept", "*/*");
    m_login.AddHeader("Host", m_videoHost.c_str());
    m_login.AddHeader("Content-Type", "application/x-www-form-urlencoded");
    m_login.AddHeader("Connection", "Keep-Alive");
    const std::string body = login_body(m_user, m_password);
    m_login.SetContent(body.data(), static_cast<int>(body.size()));
    m_login.SetCarriesCredentials(true);  // the form holds the password
    LoginResponse response;
    if (m_login.SendRequest(&m_client) != 0 || response.ReceiveResponse(&m_client) != 0) {
        cvn::log::ilog_error("Pelco JPEG: no answer to the login at %s", m_videoHost.c_str());
        return false;
    }
    const int status = response.GetStatus();
    // Drop the login page so the picture exchange starts clean.
    const bool chunked = HttpBodyReader::is_chunked(response);
    const int length = chunked ? 0 : response.GetResponseHeaderInt("Content-Length");
    // A page that is neither chunked nor within kMaxLoginPage is left unread. The result of the
    // read is ignored, as only the status and cookies decide the login.
    if (chunked || (length > 0 && length <= kMaxLoginPage)) {
        std::string page;
        HttpBodyReader(m_client, chunked, length, ChunkedReader::kMaxChunk).read_whole(page, kMaxLoginPage);
    }
    if (status == 404) return true;  // no login page: nothing to log in to
    // The redirect is the sign of an accepted login, so even a 200 counts as a refusal here.
    if (status != 302) {
        cvn::log::ilog_error("Pelco JPEG: login at %s answered %d", m_videoHost.c_str(), status);
        return false;
    }
    for (const std::string& c : response.set_cookies()) {
        // rfind from position 0 tests for a prefix. Of several token cookies the last one counts,
        // of several session cookies the first.
        if (c.rfind("authos-token", 0) == 0) {
            m_token = cookie_from(c, "authos-token");
            if (m_token.find('=') == std::string::npos) {
                cvn::log::ilog_error("Pelco JPEG: unreadable token cookie from %s", m_videoHost.c_str());
                return false;
            }
        } else if (c.rfind("PHPSESSID", 0) == 0 && m_session.empty()) {
            m_session = cookie_from(c, "PHPSESSID");
        }
    }
    // After a redirect the session is required, whereas a missing token is accepted.
    if (m_session.empty()) {
        cvn::log::ilog_error("Pelco JPEG: login at %s set no session cookie", m_videoHost.c_str());
        return false;
    }
    return true;
}

int PelcoJPEG::OnStart() {
    // Only releases the waiting thread; SC_STARTED is reported from there.
    m_startEvent.set();
    return 0;
}

void PelcoJPEG::OnDisconnect() {
    // Stop first: a receive that the disconnect ends then counts as a
    // requested stop, not as a failure.
    m_stopEvent.set();
    m_client.Disconnect();
    m_thread.join();
    // Reset only after the join, or the thread could miss the stop and go on polling.
    m_stopEvent.reset();
    m_startEvent.reset();
    m_login.Reset();
}

bool PelcoJPEG::_picture(cvn::net::CVN_HTTPRequest& request, std::string& connection) {
    cvn::net::CVN_HTTPResponse response;
    if (request.SendRequest(&m_client) != 0 || response.ReceiveResponse(&m_client) != 0) {
        cvn::log::ilog_error("Pelco JPEG: picture request to %s failed", m_videoHost.c_str());
        return false;
    }
    if (response.GetStatus() != 200) {
        cvn::log::ilog_error("Pelco JPEG: picture request to %s answered %d", m_videoHost.c_str(),
                             response.GetStatus());
        return false;
    }
    const bool chunked = HttpBodyReader::is_chunked(response);
    // Handed back to the polling loop, which opens a new connection before the next picture if the
    // value is "close".
    connection = cut(response.GetResponseHeader("connection"), kHeaderValueMax);
    DataRecivedCallback cb = m_videoCallback;
    void* ctx = m_videoContext;
    int length = 0;
    if (!chunked) {
        length = response.GetResponseHeaderInt("Content-Length");
        // Refused before the buffer is allocated, so the camera's number cannot ask for more than
        // kMaxPictureBytes.
        if (length <= 0 || length > kMaxPictureBytes) {
            cvn::log::ilog_error("Pelco JPEG: Content-Length %d from %s refused", length, m_videoHost.c_str());
            return false;
        }
    }
    // Chunked pictures go on piece by piece as they arrive (the cutter joins
    // them); a chunk above kMaxChunk is refused.
    HttpBodyReader body(m_client, chunked, length, ChunkedReader::kMaxChunk);
    std::vector<char> picture(chunked ? ChunkedReader::kMaxChunk : static_cast<std::size_t>(length));
    int got = 0;
    int r = 0;
    // A picture of 50000 bytes arriving as 20000 and 30000 is gathered at offsets 0 and 20000 and
    // handed on once, after the loop. In the chunked case got returns to 0 after each piece, so
    // every read starts at the front of the buffer.
    while ((r = body.receive(picture.data() + got, static_cast<int>(picture.size()) - got)) > 0) {
        got += r;
        if (chunked) {
            if (cb) cb(ctx, nullptr, picture.data(), got);
            got = 0;
        }
    }
    // A picture cut short is still handed on: the cutter keeps what it can
    // use.
    if (!chunked && got > 0 && cb) cb(ctx, nullptr, picture.data(), got);
    // A picture cut short has reached the callback by now, but false still makes the polling loop
    // end.
    return r == HttpBodyReader::kEnd;
}

void PelcoJPEG::JPEGPollproc() {
    cvn::net::CVN_HTTPRequest request("HTTP/1.1");
    request.SetCommand("GET");
    // Only a path with "/jpeg?id=" is requested as it stands; any other falls back to "/jpeg".
    request.SetUri(m_videoPath.find("/jpeg?id=") != std::string::npos ? m_videoPath.c_str() : "/jpeg");
    request.AddHeader("Accept", "*/*");
    request.AddHeader("Host", m_videoHost.c_str());
    request.AddHeader("Connection", "Keep-Alive");
    std::string cookie = m_session;
    // Both strings already hold name=value, giving "PHPSESSID=x; authos-token=y". After a login
    // page answered 404 both are empty and no Cookie header is sent.
    if (!m_token.empty()) cookie += (cookie.empty() ? "" : "; ") + m_token;
    if (!cookie.empty()) request.AddHeader("Cookie", cookie.c_str());
    // 1 is the place of m_startEvent in the list. A stop before the start ends the thread without
    // any notification.
    if (cvn::platform::wait_any({&m_stopEvent, &m_startEvent}, cvn::platform::kInfinite) != 1) return;

    int fps = 0;
    _get_int_uri_param(m_videoPath.c_str(), "FPS", &fps);
    PollTimer timer(m_clock, poll_period_ms(fps));
    _notify(SC_STARTED, MEDIA_VIDEO);
    // Starting with "close" makes the first pass drop the login's connection and open a new one.
    std::string connection = "close";
    const int timeout = m_timeout;
    const int port = m_videoPort ? m_videoPort : 80;
    bool failed = false;
    while (true) {
        timer.tick();
        if (iequals(connection, "close")) {
            m_client.Disconnect();
            // The stop is tested before connecting, so a client just closed by OnDisconnect is not
            // opened again when the stop is already visible.
            if (m_stopEvent.is_set() || m_client.Connect(m_videoHost.c_str(), port, timeout, nullptr) != 0) {
                failed = true;
                break;
            }
        }
        if (!_picture(request, connection)) {
            failed = true;
            break;
        }
        if (timer.wait_next(m_stopEvent)) break;
    }
    m_client.Disconnect();
    // A stop may break off a connect or a picture and set failed, so an error is reported only
    // when no stop was requested.
    _notify(failed && !m_stopEvent.is_set() ? SC_ERROR : SC_ENDED, MEDIA_VIDEO);
}

}  // namespace cvn::tarnel
