// How the control turns its MediaURL, Brand, Dispatcher and AudioReceiveURL
// into what a streamer is created and connected with: the URL split, the
// transport chosen by the scheme, the streamer brand code, the connect URL
// (never carrying credentials) and the audio URL. Trace lines show URLs as
// cvn::shown_url (urltext.h) does. Pure functions, so the
// fuzz target and the tests reach them without a control.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <cvnkit/connectfailure.h>

namespace cvn::sorbin {

// The split form of a URL, with the capacities of the record the control
// keeps: each part holds at most its buffer size minus the terminating NUL.
struct SplitUrlParts {
    static constexpr std::size_t kSchemeMax = 32 - 1;
    static constexpr std::size_t kUserMax = 128 - 1;
    static constexpr std::size_t kPasswordMax = 128 - 1;
    static constexpr std::size_t kHostMax = 256 - 1;
    static constexpr std::size_t kPathMax = 2048 - 1;
    // A URL this long or longer is refused at once.
    static constexpr std::size_t kUrlLimit = 2048;

    std::string scheme;
    std::string host;
    int port = 0;  // 0: none given
    std::string user;
    std::string password;
    std::string path;  // from the first '/' after the authority, query included
};

// Splits scheme://[user[:password]@]host[:port][/path]. A password holding
// '@' survives (everything up to the host's last '@' belongs to it); one
// holding '/', '?' or '#' is recovered by splitting the URL again without
// its credentials. False, with every part empty, when the URL cannot be
// split or a part does not fit its buffer.
bool SplitUrl(std::string_view url, SplitUrlParts* out);

// The scheme word of MediaURL: the text before its first ':' (all of it when
// there is none); a word of 16 characters or more counts as "http".
std::string MediaScheme(std::string_view mediaUrl);

// Transport of CreateTarnel for a scheme; nullopt for a scheme the control
// does not know (the connection then fails). With a relay chain every
// scheme but "http" and "snaphttp" is tunnelled (4). `snapshot` tells
// whether the scheme began with "snap" (exact case); without a relay chain
// those four letters are removed first, and *effectiveScheme receives the
// scheme the connect URL uses.
struct TransportChoice {
    int transport = 0;
    bool snapshot = false;
    std::string scheme;  // scheme of the connect URL
};
std::optional<TransportChoice> ChooseTransport(std::string_view mediaUrl, bool dispatcherSet);

// Why MediaURL cannot name a camera (cause NoCause when it can): a scheme the
// control does not know, no "://", an unreadable authority, no host, a port
// outside 1..65535 (BadPort, detail: the port as written), or a part above
// the split record's limits. The address is the URL as shown, cut to a
// readable length. A relay chain takes any scheme.
ConnectFailure CheckMediaUrl(std::string_view mediaUrl, bool dispatcherSet);

// scheme://host[:port]path; user name and password are never part of it.
std::string ConnectUrl(const std::string& scheme, const SplitUrlParts& parts);

// Streamer brand code of CreateTarnel for the control's Brand value.
int StreamerBrand(int brand, std::string_view mediaUrl, int transport, bool dispatcherSet);

// The audio URL handed to the main streamer's Connect for AudioReceiveURL:
// empty; "belro" (as written) for that scheme; otherwise "http://" and the
// URL after its scheme separator and user info (RFC 3986 authority, so a
// password holding '@' or an IPv6 literal host reads), up to the first blank.
// Empty when the result would not fit the control's 2048-character buffer.
std::string MainAudioUrl(std::string_view audioReceiveUrl);
bool IsBelroScheme(std::string_view audioReceiveUrl);

}  // namespace cvn::sorbin
