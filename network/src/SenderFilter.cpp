#include <wirrel_clients.h>

#include <chrono>

#include <arpa/inet.h>

#include <brevik.h>
#include <ipv4text.h>

namespace cvn::net {

std::uint32_t CVN_SenderFilter::Address(const char* host) {
    if (!host || !*host) return 0;
    const std::string dotted = dotted_ipv4(host);
    in_addr a{};
    return !dotted.empty() && inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

void CVN_SenderFilter::_dropped(std::uint32_t address, std::uint16_t port) {
    using namespace std::chrono;
    ++m_total;
    ++m_unlogged;
    const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    if (m_logged && now - m_lastLogMs < 1000) return;
    char want[INET_ADDRSTRLEN] = {}, got[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = m_expected;
    inet_ntop(AF_INET, &a, want, sizeof want);
    a.s_addr = address;
    inet_ntop(AF_INET, &a, got, sizeof got);
    cvn::log::ilog_error("%s: %d %s datagrams from a sender other than %s dropped (last from %s:%u)", m_who,
                         m_unlogged, m_medium, want, got, static_cast<unsigned>(port));
    m_unlogged = 0;
    m_lastLogMs = now;
    m_logged = true;
}

}  // namespace cvn::net
