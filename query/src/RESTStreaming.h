// REST streaming channel objects: the channel, its transport, video and
// audio settings. Several read more than they write back.
#pragma once

#include "RESTObject.h"

namespace resthikvision {

class CControlProtocol : public CRESTObject {
public:
    // Reset() is called here and not in the base constructor, because a virtual call made there
    // could not yet reach this class's layout(). The other classes follow the same pattern.
    CControlProtocol() { Reset(); }
    const Layout& layout() const override;
    std::string streamingTransport;
};

class CControlProtocolList : public CRESTObject {
public:
    CControlProtocolList() { Reset(); }
    const Layout& layout() const override;
    // The list owns its elements, so erasing an entry destroys the object.
    std::vector<std::unique_ptr<CControlProtocol>> ControlProtocol;
};

class CUnicast : public CRESTObject {
public:
    CUnicast() { Reset(); }
    const Layout& layout() const override;
    // Has no initialiser and relies on Reset() in the constructor, as the other plain members do.
    bool enabled;
};

class CMulticast : public CRESTObject {
public:
    CMulticast() { Reset(); }
    const Layout& layout() const override;
    bool enabled;
    std::string destIPAddress;
    int destPortNo;
};

class CTransport : public CRESTObject {
public:
    CTransport() { Reset(); }
    const Layout& layout() const override;
    int rtspPortNo;
    int maxPacketSize;
    int sourcePortNo;
    // This and the two members below are held by pointer and can be null, so test them before use.
    std::unique_ptr<CControlProtocolList> ControlProtocolList;
    std::unique_ptr<CUnicast> Unicast;
    std::unique_ptr<CMulticast> Multicast;
};

// maxFrameRate counts frames per second times 100, fixedQuality is 100 less
// the compression level.
class CVideo : public CRESTObject {
public:
    CVideo() { Reset(); }
    const Layout& layout() const override;
    bool enabled;
    int videoInputChannelID;
    std::string videoCodecType;
    std::string videoScanType;
    int videoResolutionWidth;
    int videoResolutionHeight;
    std::string videoQualityControlType;
    int constantBitRate;
    // A compression level of 30 is kept as 70.
    int fixedQuality;
    // 25 frames per second are kept as 2500 and 12.5 as 1250, so halves need no floating point.
    int maxFrameRate;
    int keyFrameInterval;
    int BPFrameInterval;
    std::string mirrorStatus;
    int rotationDegree;
    std::string snapShotImageType;
};

class CAudio : public CRESTObject {
public:
    CAudio() { Reset(); }
    const Layout& layout() const override;
    bool enabled;
    int audioInputChannelID;
    std::string audioCompressionType;
};

// The channel id is camera x 100 + encoder number.
class CStreamingChannel : public CRESTObject {
public:
    CStreamingChannel() { Reset(); }
    const Layout& layout() const override;
    // Encoder 1 of camera 2 has the id 201; id / 100 gives the camera back as long as encoder
    // numbers stay below 100.
    int id;
    std::string channelName;
    bool enabled;
    std::unique_ptr<CTransport> Transport;
    std::unique_ptr<CVideo> Video;
    std::unique_ptr<CAudio> Audio;
};

}  // namespace resthikvision
