#include <cvnkit/wirrel_http.h>

#include <algorithm>

#include <brevik.h>

namespace cvn::net {

CVN_NetRequest::CVN_NetRequest() = default;
CVN_NetRequest::~CVN_NetRequest() = default;

int CVN_NetRequest::SendRequest(CVN_NetClient* client) {
    if (!client) return -1;
    int n = GetRequest(nullptr, 0);
    if (n == -2) return 0;
    if (n < 0) return -1;
    if (static_cast<int>(m_sendbuf.size()) < n) m_sendbuf.resize((static_cast<size_t>(n) / 1024 + 1) * 1024);
    if (GetRequest(m_sendbuf.data(), static_cast<int>(m_sendbuf.size())) != 0) return -1;
    m_sendlen = n;
    if (client->GetState() == 0) return -1;
    int sent = 0;
    while (sent < n) {
        int r = client->send(m_sendbuf.data() + sent, n - sent);
        if (r < 1) break;
        sent += r;
    }
    // Dumped once, whole: the log masks credential lines, which it cannot do
    // for a line cut in two by a partial send. A request with a credential
    // elsewhere is not dumped at all.
    if (!m_credentials) cvn::log::ilog_infomem(m_sendbuf.data(), std::min(sent, m_logplain), 10);
    return sent == n ? 0 : -1;
}

}  // namespace cvn::net
