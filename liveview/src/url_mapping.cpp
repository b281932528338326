/*
 * Splits and checks camera URLs and derives from them what a streamer is created and connected
 * with. The functions share no state and report failure through their results. ChooseTransport
 * settles the transport and the scheme to connect with; that scheme and the parts from SplitUrl
 * are what ConnectUrl joins, and the transport also plays a part in StreamerBrand. CheckMediaUrl
 * reads the URL on its own, to name the reason one is refused.
 */
#include "url_mapping.h"

#include <algorithm>
#include <array>

#include <cvnkit/tarnel.h>
#include <urltext.h>

#include "brand_table.h"

namespace cvn::sorbin {

namespace {

// The limits are inclusive, as they already leave out the NUL: a host of 255 characters fits, one
// of 256 does not.
bool fits(const SplitUrlParts& p) {
    return p.scheme.size() <= SplitUrlParts::kSchemeMax && p.user.size() <= SplitUrlParts::kUserMax &&
           p.password.size() <= SplitUrlParts::kPasswordMax && p.host.size() <= SplitUrlParts::kHostMax &&
           p.path.size() <= SplitUrlParts::kPathMax;
}

// The URL cracker: scheme "://" authority path. The authority ends at the
// first '/', '?' or '#'; its credentials end at its last '@', so a password
// holding '@' survives. An IP literal keeps its brackets in the host.
bool crack(std::string_view url, SplitUrlParts* out) {
    *out = SplitUrlParts{};
    const auto v = cvn::read_url(url, "/?#");
    // A failure here is not final: SplitUrl then tries again with the credentials cut out.
    if (!v || v->host.empty()) return false;
    out->scheme = std::string(v->scheme);
    out->path = std::string(v->path);
    out->user = std::string(v->user);
    out->password = std::string(v->password);
    out->host = std::string(v->host_text);
    // An empty port, as in "cam:/live", leaves port at 0, the same as none given.
    if (!v->port.empty()) {
        const auto port = cvn::read_port(v->port);
        if (!port) return false;
        out->port = *port;
    }
    return fits(*out);
}

}  // namespace

bool SplitUrl(std::string_view url, SplitUrlParts* out) {
    *out = SplitUrlParts{};
    if (url.size() >= SplitUrlParts::kUrlLimit) return false;
    // The work goes on in a local, because crack can fail with some parts already filled in and
    // the caller must then see only empty ones.
    SplitUrlParts parts;
    bool ok = crack(url, &parts);
    if (!ok) {
        // Credentials with characters that end an authority ('/', '?', '#'):
        // cut them out by hand and split what is left.
        const std::size_t slashes = url.find("//");
        if (slashes == std::string_view::npos) return false;
        const std::size_t colon = url.find(':', slashes + 2);
        if (colon == std::string_view::npos) return false;
        const std::size_t at = url.rfind('@');
        if (at == std::string_view::npos || at < colon) return false;
        std::string rebuilt(url.substr(0, slashes + 2));
        rebuilt += url.substr(at + 1);
        if (!crack(rebuilt, &parts)) return false;
        parts.user = std::string(url.substr(slashes + 2, colon - slashes - 2));
        parts.password = std::string(url.substr(colon + 1, at - colon - 1));
    }
    // The user and password cut out by hand have not been measured yet; crack saw the URL without
    // them.
    if (!fits(parts)) return false;
    *out = std::move(parts);
    return true;
}

std::string MediaScheme(std::string_view mediaUrl) {
    std::string_view scheme = mediaUrl.substr(0, mediaUrl.find(':'));
    if (scheme.size() >= 16) return "http";
    return std::string(scheme);
}

std::optional<TransportChoice> ChooseTransport(std::string_view mediaUrl, bool dispatcherSet) {
    TransportChoice c;
    c.scheme = MediaScheme(mediaUrl);
    // A scheme shorter than four letters simply compares unequal.
    c.snapshot = c.scheme.compare(0, 4, "snap") == 0;
    // With a relay chain no scheme is refused, and c.scheme stays as written, "snap" included.
    if (dispatcherSet) {
        c.transport = iequals(c.scheme, "http") || iequals(c.scheme, "snaphttp") ? cvn::tarnel::TT_HTTP_JPEG
                                                                                : cvn::tarnel::TT_HTTP;
        return c;
    }
    // "snaphttp" goes on as "http"; a bare "snap" becomes empty, matches no row and is refused.
    if (c.snapshot) c.scheme.erase(0, 4);
    struct Row {
        const char* scheme;
        int transport;
    };
    static constexpr Row kSchemes[] = {
        {"http", cvn::tarnel::TT_HTTP_JPEG},  {"rtpu", cvn::tarnel::TT_UDP_UNICAST},
        {"rtpm", cvn::tarnel::TT_UDP_MULTICAST}, {"rtsp", cvn::tarnel::TT_RTSP_TCP},
        {"rhttp", cvn::tarnel::TT_HTTP},      {"file", cvn::tarnel::TT_HTTP},
    };
    for (const Row& row : kSchemes) {
        if (iequals(c.scheme, row.scheme)) {
            c.transport = row.transport;
            // The streamers compare schemes as they are written in lower case.
            c.scheme = row.scheme;
            return c;
        }
    }
    return std::nullopt;
}

ConnectFailure CheckMediaUrl(std::string_view mediaUrl, bool dispatcherSet) {
    // A URL of thousands of characters is named by its start.
    constexpr std::size_t kShownMax = 120;
    std::string shown = cvn::shown_url(std::string(mediaUrl));
    if (shown.size() > kShownMax) shown = shown.substr(0, kShownMax) + "...";
    const auto bad = [&](ConnectCause cause, std::string detail) {
        return ConnectFailure{cause, shown, std::move(detail)};
    };
    // Read first but tested for failure late, so that an overlong URL, a missing "://" or an
    // unknown scheme is reported as such and not as an unreadable host.
    const auto v = cvn::read_url(mediaUrl, "/?#");
    // The part that is wrong: a host of thousands of characters is named as such.
    if (v && v->host_text.size() > SplitUrlParts::kHostMax)
        return bad(ConnectCause::BadUrl, "a host name of " + std::to_string(v->host_text.size()) +
                                             " characters is above the " + std::to_string(SplitUrlParts::kHostMax) +
                                             "-character limit");
    if (mediaUrl.size() >= SplitUrlParts::kUrlLimit)
        return bad(ConnectCause::BadUrl, "a URL of " + std::to_string(mediaUrl.size()) + " characters is above the " +
                                             std::to_string(SplitUrlParts::kUrlLimit - 1) + "-character limit");
    if (mediaUrl.find("://") == std::string_view::npos) return bad(ConnectCause::BadUrl, "no \"://\" after a scheme");
    const std::optional<TransportChoice> choice = ChooseTransport(mediaUrl, dispatcherSet);
    if (!choice) return bad(ConnectCause::BadUrl, "unknown scheme \"" + MediaScheme(mediaUrl).substr(0, 32) + "\"");
    if (!v) return bad(ConnectCause::BadUrl, "unreadable host and port");
    // A stream file names a path, not a host.
    if (choice->scheme == "file") return {};
    if (v->host.empty()) return bad(ConnectCause::BadUrl, "no host");
    // A ':' with nothing after it passes as no port given, as it does in crack.
    if (v->has_port && !v->port.empty()) {
        const auto port = cvn::read_port(v->port);
        // Port 0 is refused because ConnectUrl takes 0 as "none given" and would leave it out. The
        // detail is cut to 16 characters.
        if (!port || *port == 0) return bad(ConnectCause::BadPort, std::string(v->port.substr(0, 16)));
    }
    if (v->user.size() > SplitUrlParts::kUserMax || v->password.size() > SplitUrlParts::kPasswordMax)
        return bad(ConnectCause::BadUrl, "credentials above the 127-character limit");
    if (v->path.size() > SplitUrlParts::kPathMax) return bad(ConnectCause::BadUrl, "path too long");
    return {};
}

std::string ConnectUrl(const std::string& scheme, const SplitUrlParts& parts) {
    std::string url = scheme + "://" + parts.host;
    if (parts.port != 0) url += ":" + std::to_string(parts.port);
    url += parts.path;
    return url;
}

int StreamerBrand(int brand, std::string_view mediaUrl, int transport, bool dispatcherSet) {
    if (dispatcherSet) return cvn::tarnel::TB_DISPATCHER;
    // The first row with the brand decides, so a second row for the same brand would never be
    // reached.
    for (const BrandRow& row : kBrandTable) {
        if (row.brand != brand) continue;
        // url_text switches the whole test on: in a row without it, url_text2 and also_transport
        // have no effect and the plain code is returned. Either text is matched anywhere in the
        // URL, in exact case.
        if (row.url_text && (mediaUrl.find(row.url_text) != std::string_view::npos ||
                             (row.url_text2 && mediaUrl.find(row.url_text2) != std::string_view::npos) ||
                             (row.also_transport && transport == row.also_transport)))
            return row.code_if_match;
        return row.code;
    }
    // A brand without a row is treated as generic.
    return cvn::tarnel::TB_GENERIC;
}

bool IsBelroScheme(std::string_view audioReceiveUrl) {
    return iequals(audioReceiveUrl.substr(0, audioReceiveUrl.find(':')), "belro");
}

std::string MainAudioUrl(std::string_view audioReceiveUrl) {
    if (audioReceiveUrl.empty()) return {};
    if (IsBelroScheme(audioReceiveUrl)) return std::string(audioReceiveUrl.substr(0, audioReceiveUrl.find(':')));
    // The scheme is the text before the first ':', and "://" follows it.
    const auto v = cvn::read_url(audioReceiveUrl);
    if (!v || v->scheme.find(':') != std::string_view::npos) return {};
    // Host, port and path as written, up to the first blank.
    std::string rest(v->hostport);
    rest += v->path;
    // Without a blank, find returns npos, the largest size, so min keeps the full length;
    // "cam:80/a b" becomes "cam:80/a".
    rest.resize(std::min(rest.size(), rest.find(' ')));
    if (rest.empty()) return {};
    std::string url = "http://";
    url += rest;
    if (url.size() >= SplitUrlParts::kUrlLimit) return {};
    return url;
}

}  // namespace cvn::sorbin
