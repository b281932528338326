// The Equitel back end: serial PTZ frames (Pelco-D) over a raw TCP
// connection to port 4000 of the device, one-line text commands to port
// 3000. Every command uses a fresh connection; every step waits at most the
// network time-out and ends early on Cancel.
#pragma once

#include "Camera.h"

#include <cstdint>
#include <string>

namespace cvn::brisel {

// Result codes of SendRawCommand (and of the back end's own refusals).
enum EquitelResult : int {
    kEquitelDone = 0,
    kEquitelNoSocket = 1,  // also: method other than GET, bad URL, no command
    kEquitelConnect = 2,   // connect failed or timed out, or the host is no IPv4 literal
    kEquitelSend = 3,
    kEquitelReceive = 4,   // greeting or reply failed or timed out (text port only)
};

inline constexpr std::uint16_t kEquitelFramePort = 4000;
inline constexpr std::uint16_t kEquitelTextPort = 3000;

class CEquitel : public CCamera {
public:
    void Cancel() override;
    void CloseRequest() override {}
    int OpenURL(const char* url, int method, const char* body, int length) override;

    // One exchange with host:port. The text port first reads the device's
    // greeting (discarded), then sends bytes + CR LF and keeps the first
    // answer chunk (at most capacity - 1 bytes) as the reply; other ports
    // send the bytes and leave an empty reply. A cancelled exchange gives
    // kErrCancelled.
    int SendRawCommand(const std::string& host, const std::uint8_t* bytes, int length, int capacity, std::uint16_t port);

    int m_frameFormat = -1;
};

}  // namespace cvn::brisel
