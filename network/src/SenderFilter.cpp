/*
 * Turns a dotted IPv4 host into the address a sender is compared with, and counts and logs
 * datagrams dropped because they came from elsewhere.
 */
#include <cvnkit/wirrel_clients.h>

#include <arpa/inet.h>

#include <brevik.h>
#include <brevik_ratelimit.h>
#include <ipv4text.h>

namespace cvn::net {

// The result is in network byte order; 0 stands for a missing host or one that is not a dotted
// address.
std::uint32_t CVN_SenderFilter::Address(const char* host) {
    if (!host || !*host) return 0;
    const std::string dotted = dotted_ipv4(host);
    in_addr a{};
    return !dotted.empty() && inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

CVN_SenderFilter::CVN_SenderFilter(const char* who, const char* medium, std::uint32_t expected)
    : m_who(who), m_medium(medium), m_expected(expected) {}

CVN_SenderFilter::~CVN_SenderFilter() = default;

void CVN_SenderFilter::_dropped(std::uint32_t address, std::uint16_t port) {
    ++m_total;
    // Created at the first drop, so a filter that drops nothing never allocates it.
    if (!m_lines) m_lines = std::make_unique<cvn::log::RateLimit>();
    const cvn::log::RateLimit::Due due = m_lines->note();
    // Every drop is counted in m_total, but a line is written only when the rate limiter says one
    // is due.
    if (!due) return;
    char want[INET_ADDRSTRLEN] = {}, got[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = m_expected;
    inet_ntop(AF_INET, &a, want, sizeof want);
    a.s_addr = address;
    inet_ntop(AF_INET, &a, got, sizeof got);
    cvn::log::ilog_error("%s: %u %s datagrams from a sender other than %s dropped (last from %s:%u)", m_who,
                         due.count, m_medium, want, got, static_cast<unsigned>(port));
}

}  // namespace cvn::net
