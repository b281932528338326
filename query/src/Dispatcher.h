// The relay back end: the command goes to the first host of a chain of relay
// hosts as a Base64 record in the query of /brisel.cgi; each relay decodes
// its record and forwards it, the last one to the camera.
#pragma once

#include "Camera.h"

#include <optional>
#include <string>
#include <string_view>

namespace cvn::brisel {

inline constexpr std::size_t kMaxRecord = 1023;

struct RelayRecord {
    std::string url, user, password;
    int brand = 0;
    bool keep_alive = false;
    std::string proxy;
};

// "url\nuser\npassword\nbrand\nkeepalive\nproxy"; nullopt when a field holds
// a line feed or the record is longer than kMaxRecord bytes.
std::optional<std::string> BuildRelayRecord(const RelayRecord& r);
// The relay URL for host and record: http://host/brisel.cgi?<Base64>.
std::string RelayURL(std::string_view host, std::string_view record);
// A relay's error reply "ERROR\r\n<result>\r\n<status>": true with the two
// numbers; a reply that begins so but whose numbers cannot be read gives
// result -1 and status 0.
bool ParseRelayError(std::string_view reply, int& result, int& status);

class CDispatcher : public CNone {
public:
    CDispatcher() : CNone(false) {}
    int OpenURL(const char* url, int method, const char* body, int length) override;
    void SetProxy(const char* proxy) override;
    // Between requests only (the owner hands its current chain over before each).
    void SetChain(std::string_view chain);
    void SetBrand(int brand) { m_brand = brand; }

private:
    std::string m_lastChain;
    std::string m_chain;
    int m_brand = 0;
    std::string m_relayProxy;
    std::mutex m_chainLock;
};

}  // namespace cvn::brisel
