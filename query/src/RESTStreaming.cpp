/*
 * Gives each REST streaming class a table that ties its member variables to element names, so that
 * code working on a CRESTObject can go by layout() alone. A table is built on the first call and
 * then shared by all objects of its class. The two numbers that end an entry are separate orders.
 * The second numbers every field from 1, while a 0 as the first marks a field that is read but not
 * written back.
 */
#include "RESTStreaming.h"

namespace resthikvision {

using namespace detail;

// Both tables are static, so l can go on referring to f after the call and the returned reference
// stays valid. The first call builds l, and C++ lets only one thread do so.
const CRESTObject::Layout& CControlProtocol::layout() const {
    static constexpr Field f[] = {Text<&CControlProtocol::streamingTransport>("streamingTransport", 0, 1)};
    static const Layout l{"ControlProtocol", false, f};
    return l;
}

const CRESTObject::Layout& CControlProtocolList::layout() const {
    static constexpr Field f[] = {List<&CControlProtocolList::ControlProtocol>("ControlProtocol", 1, 1)};
    static const Layout l{"ControlProtocolList", false, f};
    return l;
}

const CRESTObject::Layout& CUnicast::layout() const {
    static constexpr Field f[] = {Bool<&CUnicast::enabled>("enabled", true, 0, 1)};
    static const Layout l{"Unicast", false, f};
    return l;
}

const CRESTObject::Layout& CMulticast::layout() const {
    static constexpr Field f[] = {
        Bool<&CMulticast::enabled>("enabled", true, 0, 1),
        Text<&CMulticast::destIPAddress>("destIPAddress", 1, 2),
        Int<&CMulticast::destPortNo>("destPortNo", 0, 2, 3),
    };
    static const Layout l{"Multicast", false, f};
    return l;
}

const CRESTObject::Layout& CTransport::layout() const {
    // The two orders differ here: the children come first in the second order, with 1 to 3, but
    // after the ports in the first, with 3 to 5.
    static constexpr Field f[] = {
        Int<&CTransport::rtspPortNo>("rtspPortNo", 0, 1, 4),
        Int<&CTransport::maxPacketSize>("maxPacketSize", 0, 0, 5),
        Int<&CTransport::sourcePortNo>("sourcePortNo", 0, 2, 6),
        Child<&CTransport::ControlProtocolList>("ControlProtocolList", 3, 1),
        Child<&CTransport::Unicast>("Unicast", 4, 2),
        Child<&CTransport::Multicast>("Multicast", 5, 3),
    };
    static const Layout l{"Transport", false, f};
    return l;
}

const CRESTObject::Layout& CVideo::layout() const {
    // The value ahead of the two orders is the default. fixedQuality has -1, which 100 less a
    // compression level of 0 to 100 cannot give, so an unset quality differs from a quality of 0.
    static constexpr Field f[] = {
        Bool<&CVideo::enabled>("enabled", true, 0, 1),
        Int<&CVideo::videoInputChannelID>("videoInputChannelID", 0, 1, 2),
        Text<&CVideo::videoCodecType>("videoCodecType", 2, 3),
        Text<&CVideo::videoScanType>("videoScanType", 0, 4),
        Int<&CVideo::videoResolutionWidth>("videoResolutionWidth", 0, 3, 5),
        Int<&CVideo::videoResolutionHeight>("videoResolutionHeight", 0, 4, 6),
        Text<&CVideo::videoQualityControlType>("videoQualityControlType", 5, 7),
        Int<&CVideo::constantBitRate>("constantBitRate", 0, 6, 8),
        Int<&CVideo::fixedQuality>("fixedQuality", -1, 7, 9),
        Int<&CVideo::maxFrameRate>("maxFrameRate", 0, 8, 10),
        Int<&CVideo::keyFrameInterval>("keyFrameInterval", 0, 9, 11),
        Int<&CVideo::BPFrameInterval>("BPFrameInterval", 0, 10, 12),
        Text<&CVideo::mirrorStatus>("mirrorStatus", 11, 13),
        Int<&CVideo::rotationDegree>("rotationDegree", 0, 12, 14),
        Text<&CVideo::snapShotImageType>("snapShotImageType", 0, 15),
    };
    static const Layout l{"Video", false, f};
    return l;
}

const CRESTObject::Layout& CAudio::layout() const {
    // Each entry has 0 as its first order, so no setting in here is written back.
    static constexpr Field f[] = {
        Bool<&CAudio::enabled>("enabled", false, 0, 1),
        Int<&CAudio::audioInputChannelID>("audioInputChannelID", 0, 0, 2),
        Text<&CAudio::audioCompressionType>("audioCompressionType", 0, 3),
    };
    static const Layout l{"Audio", false, f};
    return l;
}

const CRESTObject::Layout& CStreamingChannel::layout() const {
    // channelName and enabled are only read; id comes first in both orders.
    static constexpr Field f[] = {
        Int<&CStreamingChannel::id>("id", 0, 1, 1),
        Text<&CStreamingChannel::channelName>("channelName", 0, 2),
        Bool<&CStreamingChannel::enabled>("enabled", true, 0, 3),
        Child<&CStreamingChannel::Transport>("Transport", 2, 4),
        Child<&CStreamingChannel::Video>("Video", 3, 5),
        Child<&CStreamingChannel::Audio>("Audio", 4, 6),
    };
    static const Layout l{"StreamingChannel", true, f};
    return l;
}

}  // namespace resthikvision
