#include <cvnkit/wirrel_http.h>

#include <chrono>

namespace cvn::net {

namespace {
constexpr int kInitialBuffer = 128;
// Steps of 128 bytes for ordinary headers; beyond 1 KiB the buffer doubles,
// so a large interleaved prefix costs few copies. The reader's own limits
// (IsCompleted) bound the size.
constexpr int kGrowStep = 128;
}  // namespace

CVN_NetResponse::CVN_NetResponse() = default;
CVN_NetResponse::~CVN_NetResponse() = default;

int CVN_NetResponse::IsCompleted() { return -1; }

int CVN_NetResponse::ReceiveData(void*, int) { return -1; }

void CVN_NetResponse::Reset() {
    m_received = 0;
    if (!m_buffer.empty()) m_buffer[0] = '\0';
}

int CVN_NetResponse::ReceiveResponse(CVN_NetClient* client) {
    using Clock = std::chrono::steady_clock;
    if (!client) return -1;
    m_client = client;
    m_received = 0;
    // One byte more than the data always, for the terminating zero.
    if (m_buffer.empty()) m_buffer.resize(kInitialBuffer + 1);
    m_buffer[0] = '\0';
    // One deadline for the whole header, as for the RTSP replies: a peer
    // that drips its header a byte at a time ends here too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(client->GetTimeout());
    for (;;) {
        int done = IsCompleted();
        if (done == 1) return 0;
        if (done != 0) {
            m_client = nullptr;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_client = nullptr;  // the caller says so, with the peer's name
            return -1;
        }
        int room = static_cast<int>(m_buffer.size()) - 1 - m_received;
        int n = client->receive_within(m_buffer.data() + m_received, room, static_cast<int>(left));
        if (n <= 0 || n > room) {
            m_client = nullptr;
            return -1;
        }
        m_received += n;
        m_buffer[m_received] = '\0';
        if (m_received == static_cast<int>(m_buffer.size()) - 1) {
            size_t grow = m_buffer.size() < 1024 ? kGrowStep : m_buffer.size();
            m_buffer.resize(m_buffer.size() + grow);
        }
    }
}

}  // namespace cvn::net
