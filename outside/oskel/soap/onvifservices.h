// The ONVIF device, media and PTZ services, as far as the client calls
// them: soapcpp2 reads this file at build time and writes the client stubs
// of libOskel and the server skeleton of its test device. Document/literal
// SOAP 1.2. Only the members the client reads or writes are declared; the
// runtime skips unknown elements of a device's answers, except in the types
// the client sends back as the device gave them (the video encoder
// configuration and its parts), which keep them as DOM nodes (__any,
// __anyAttribute) with their namespaces.
//
// Everything generated lives in C++ namespace onvif; the SOAP envelope
// (soapenv.h) is global because the shared gSOAP runtime calls its
// serialisers by their global names.

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap tds service name: Device
//gsoap tds service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap tds schema attributeForm: unqualified
//gsoap tds service style: document
//gsoap tds service encoding: literal

//gsoap trt service name: Media
//gsoap trt service namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap trt schema attributeForm: unqualified
//gsoap trt service style: document
//gsoap trt service encoding: literal

//gsoap tptz service name: PTZ
//gsoap tptz service namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz schema namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz schema elementForm: qualified
//gsoap tptz schema attributeForm: unqualified
//gsoap tptz service style: document
//gsoap tptz service encoding: literal

#import "dom.h"

#include <string>
#include <vector>
template <class T> class std::vector;

// ---- shared schema types (tt) --------------------------------------------

class tt__DeviceCapabilities { public: std::string XAddr; };
class tt__MediaCapabilities { public: std::string XAddr; };
class tt__PTZCapabilities { public: std::string XAddr; };

class tt__Capabilities {
public:
    tt__DeviceCapabilities* Device;
    tt__MediaCapabilities* Media;
    tt__PTZCapabilities* PTZ;
};

class tt__NetworkInterfaceInfo {
public:
    std::string* Name;
    std::string HwAddress;
};

class tt__NetworkInterface {
public:
    @std::string token;
    bool Enabled;
    tt__NetworkInterfaceInfo* Info;
};

class tt__Time { public: int Hour; int Minute; int Second; };
class tt__Date { public: int Year; int Month; int Day; };
class tt__DateTime { public: tt__Time* Time; tt__Date* Date; };
class tt__TimeZone { public: std::string TZ; };

class tt__SystemDateTime {
public:
    std::string DateTimeType;  // "Manual" or "NTP"
    bool DaylightSavings;
    tt__TimeZone* TimeZone;
    tt__DateTime* UTCDateTime;
};

class tt__RelayOutput { public: @std::string token; };

class tt__IntRectangle { public: @int x; @int y; @int width; @int height; };
class tt__VideoResolution { public: int Width; int Height; };
class tt__IntRange { public: int Min; int Max; };
class tt__FloatRange { public: float Min; float Max; };

class tt__VideoSourceConfiguration {
public:
    @std::string token;
    std::string Name;
    int UseCount;
    std::string SourceToken;
    tt__IntRectangle* Bounds;
};

// The video encoder configuration and its parts in the schema's element
// order, with what a device adds beyond them kept for the way back.
class tt__VideoRateControl {
public:
    int FrameRateLimit;
    int EncodingInterval;
    int BitrateLimit;
    std::vector<xsd__anyType> __any;
    @xsd__anyAttribute __anyAttribute;
};

class tt__Mpeg4Configuration {
public:
    int GovLength;
    std::string Mpeg4Profile;  // "SP", "ASP"
    std::vector<xsd__anyType> __any;
    @xsd__anyAttribute __anyAttribute;
};
class tt__H264Configuration {
public:
    int GovLength;
    std::string H264Profile;  // "Baseline", "Main", "Extended", "High"
    std::vector<xsd__anyType> __any;
    @xsd__anyAttribute __anyAttribute;
};

class tt__IPAddress {
public:
    std::string Type;  // "IPv4", "IPv6"
    std::string* IPv4Address;
    std::string* IPv6Address;
    std::vector<xsd__anyType> __any;
};

class tt__MulticastConfiguration {
public:
    tt__IPAddress* Address;
    int Port;
    int TTL;
    bool AutoStart;
    std::vector<xsd__anyType> __any;
    @xsd__anyAttribute __anyAttribute;
};

class tt__VideoEncoderConfiguration {
public:
    @std::string token;
    @bool* GuaranteedFrameRate;
    std::string Name;
    int UseCount;
    std::string Encoding;  // "JPEG", "MPEG4", "H264"
    tt__VideoResolution* Resolution;
    float Quality;
    tt__VideoRateControl* RateControl;
    tt__Mpeg4Configuration* MPEG4;
    tt__H264Configuration* H264;
    tt__MulticastConfiguration* Multicast;  // required by the schema
    std::string* SessionTimeout;            // required by the schema (xs:duration)
    std::vector<xsd__anyType> __any;        // extensions (tt:Extension, a maker's own)
    @xsd__anyAttribute __anyAttribute;
};

class tt__PTZConfiguration {
public:
    @std::string token;
    std::string Name;
    int UseCount;
    std::string NodeToken;
};

class tt__Profile {
public:
    @std::string token;
    std::string Name;
    tt__VideoSourceConfiguration* VideoSourceConfiguration;
    tt__VideoEncoderConfiguration* VideoEncoderConfiguration;
    tt__PTZConfiguration* PTZConfiguration;
};

class tt__Transport { public: std::string Protocol; };  // "UDP", "TCP", "RTSP", "HTTP"
class tt__StreamSetup {
public:
    std::string Stream;  // "RTP-Unicast"
    tt__Transport* Transport;
};

class tt__MediaUri {
public:
    std::string Uri;
    bool InvalidAfterConnect;
    bool InvalidAfterReboot;
    std::string Timeout;
};

class tt__VideoSource {
public:
    @std::string token;
    float Framerate;
    tt__VideoResolution* Resolution;
};

class tt__JpegOptions {
public:
    std::vector<tt__VideoResolution*> ResolutionsAvailable;
    tt__IntRange* FrameRateRange;
};
class tt__Mpeg4Options {
public:
    std::vector<tt__VideoResolution*> ResolutionsAvailable;
    tt__IntRange* GovLengthRange;
    tt__IntRange* FrameRateRange;
};
class tt__H264Options {
public:
    std::vector<tt__VideoResolution*> ResolutionsAvailable;
    tt__IntRange* GovLengthRange;
    tt__IntRange* FrameRateRange;
};
class tt__VideoEncoderConfigurationOptions {
public:
    tt__IntRange* QualityRange;
    tt__JpegOptions* JPEG;
    tt__Mpeg4Options* MPEG4;
    tt__H264Options* H264;
};

class tt__Vector2D { public: @float x; @float y; @std::string* space; };
class tt__Vector1D { public: @float x; @std::string* space; };
class tt__PTZSpeed { public: tt__Vector2D* PanTilt; tt__Vector1D* Zoom; };

class tt__PTZPreset {
public:
    @std::string* token;
    std::string* Name;
};

// ---- device service (tds) ------------------------------------------------

class _tds__GetCapabilities { public: std::vector<std::string> Category; };
class _tds__GetCapabilitiesResponse { public: tt__Capabilities* Capabilities; };
class _tds__GetDeviceInformation { public: };
class _tds__GetDeviceInformationResponse {
public:
    std::string Manufacturer;
    std::string Model;
    std::string FirmwareVersion;
    std::string SerialNumber;
    std::string HardwareId;
};
class _tds__GetNetworkInterfaces { public: };
class _tds__GetNetworkInterfacesResponse { public: std::vector<tt__NetworkInterface*> NetworkInterfaces; };
class _tds__SystemReboot { public: };
class _tds__SystemRebootResponse { public: std::string Message; };
class _tds__GetSystemDateAndTime { public: };
class _tds__GetSystemDateAndTimeResponse { public: tt__SystemDateTime* SystemDateAndTime; };
class _tds__SetSystemDateAndTime {
public:
    std::string DateTimeType;
    bool DaylightSavings;
    tt__TimeZone* TimeZone;
    tt__DateTime* UTCDateTime;
};
class _tds__SetSystemDateAndTimeResponse { public: };
class _tds__GetRelayOutputs { public: };
class _tds__GetRelayOutputsResponse { public: std::vector<tt__RelayOutput*> RelayOutputs; };
class _tds__SetRelayOutputState {
public:
    std::string RelayOutputToken;
    std::string LogicalState;  // "active", "inactive"
};
class _tds__SetRelayOutputStateResponse { public: };

int __tds__GetCapabilities(_tds__GetCapabilities* tds__GetCapabilities,
                           _tds__GetCapabilitiesResponse& tds__GetCapabilitiesResponse);
int __tds__GetDeviceInformation(_tds__GetDeviceInformation* tds__GetDeviceInformation,
                                _tds__GetDeviceInformationResponse& tds__GetDeviceInformationResponse);
int __tds__GetNetworkInterfaces(_tds__GetNetworkInterfaces* tds__GetNetworkInterfaces,
                                _tds__GetNetworkInterfacesResponse& tds__GetNetworkInterfacesResponse);
int __tds__SystemReboot(_tds__SystemReboot* tds__SystemReboot, _tds__SystemRebootResponse& tds__SystemRebootResponse);
int __tds__GetSystemDateAndTime(_tds__GetSystemDateAndTime* tds__GetSystemDateAndTime,
                                _tds__GetSystemDateAndTimeResponse& tds__GetSystemDateAndTimeResponse);
int __tds__SetSystemDateAndTime(_tds__SetSystemDateAndTime* tds__SetSystemDateAndTime,
                                _tds__SetSystemDateAndTimeResponse& tds__SetSystemDateAndTimeResponse);
int __tds__GetRelayOutputs(_tds__GetRelayOutputs* tds__GetRelayOutputs,
                           _tds__GetRelayOutputsResponse& tds__GetRelayOutputsResponse);
int __tds__SetRelayOutputState(_tds__SetRelayOutputState* tds__SetRelayOutputState,
                               _tds__SetRelayOutputStateResponse& tds__SetRelayOutputStateResponse);

// ---- media service (trt) -------------------------------------------------

class _trt__GetProfiles { public: };
class _trt__GetProfilesResponse { public: std::vector<tt__Profile*> Profiles; };
class _trt__GetStreamUri {
public:
    tt__StreamSetup* StreamSetup;
    std::string ProfileToken;
};
class _trt__GetStreamUriResponse { public: tt__MediaUri* MediaUri; };
class _trt__GetVideoSources { public: };
class _trt__GetVideoSourcesResponse { public: std::vector<tt__VideoSource*> VideoSources; };
class _trt__GetVideoEncoderConfigurations { public: };
class _trt__GetVideoEncoderConfigurationsResponse {
public:
    std::vector<tt__VideoEncoderConfiguration*> Configurations;
};
class _trt__GetVideoEncoderConfiguration { public: std::string ConfigurationToken; };
class _trt__GetVideoEncoderConfigurationResponse { public: tt__VideoEncoderConfiguration* Configuration; };
class _trt__GetVideoEncoderConfigurationOptions {
public:
    std::string* ConfigurationToken;
    std::string* ProfileToken;
};
class _trt__GetVideoEncoderConfigurationOptionsResponse { public: tt__VideoEncoderConfigurationOptions* Options; };
class _trt__SetVideoEncoderConfiguration {
public:
    tt__VideoEncoderConfiguration* Configuration;
    bool ForcePersistence;
};
class _trt__SetVideoEncoderConfigurationResponse { public: };

int __trt__GetProfiles(_trt__GetProfiles* trt__GetProfiles, _trt__GetProfilesResponse& trt__GetProfilesResponse);
int __trt__GetStreamUri(_trt__GetStreamUri* trt__GetStreamUri, _trt__GetStreamUriResponse& trt__GetStreamUriResponse);
int __trt__GetVideoSources(_trt__GetVideoSources* trt__GetVideoSources,
                           _trt__GetVideoSourcesResponse& trt__GetVideoSourcesResponse);
int __trt__GetVideoEncoderConfigurations(
    _trt__GetVideoEncoderConfigurations* trt__GetVideoEncoderConfigurations,
    _trt__GetVideoEncoderConfigurationsResponse& trt__GetVideoEncoderConfigurationsResponse);
int __trt__GetVideoEncoderConfiguration(
    _trt__GetVideoEncoderConfiguration* trt__GetVideoEncoderConfiguration,
    _trt__GetVideoEncoderConfigurationResponse& trt__GetVideoEncoderConfigurationResponse);
int __trt__GetVideoEncoderConfigurationOptions(
    _trt__GetVideoEncoderConfigurationOptions* trt__GetVideoEncoderConfigurationOptions,
    _trt__GetVideoEncoderConfigurationOptionsResponse& trt__GetVideoEncoderConfigurationOptionsResponse);
int __trt__SetVideoEncoderConfiguration(
    _trt__SetVideoEncoderConfiguration* trt__SetVideoEncoderConfiguration,
    _trt__SetVideoEncoderConfigurationResponse& trt__SetVideoEncoderConfigurationResponse);

// ---- PTZ service (tptz) --------------------------------------------------

class _tptz__ContinuousMove {
public:
    std::string ProfileToken;
    tt__PTZSpeed* Velocity;
};
class _tptz__ContinuousMoveResponse { public: };
class _tptz__Stop {
public:
    std::string ProfileToken;
    bool* PanTilt;
    bool* Zoom;
};
class _tptz__StopResponse { public: };
class _tptz__GetPresets { public: std::string ProfileToken; };
class _tptz__GetPresetsResponse { public: std::vector<tt__PTZPreset*> Preset; };
class _tptz__SetPreset {
public:
    std::string ProfileToken;
    std::string* PresetName;
    std::string* PresetToken;
};
class _tptz__SetPresetResponse { public: std::string PresetToken; };
class _tptz__GotoPreset {
public:
    std::string ProfileToken;
    std::string PresetToken;
};
class _tptz__GotoPresetResponse { public: };
class _tptz__RemovePreset {
public:
    std::string ProfileToken;
    std::string PresetToken;
};
class _tptz__RemovePresetResponse { public: };

int __tptz__ContinuousMove(_tptz__ContinuousMove* tptz__ContinuousMove,
                           _tptz__ContinuousMoveResponse& tptz__ContinuousMoveResponse);
int __tptz__Stop(_tptz__Stop* tptz__Stop, _tptz__StopResponse& tptz__StopResponse);
int __tptz__GetPresets(_tptz__GetPresets* tptz__GetPresets, _tptz__GetPresetsResponse& tptz__GetPresetsResponse);
int __tptz__SetPreset(_tptz__SetPreset* tptz__SetPreset, _tptz__SetPresetResponse& tptz__SetPresetResponse);
int __tptz__GotoPreset(_tptz__GotoPreset* tptz__GotoPreset, _tptz__GotoPresetResponse& tptz__GotoPresetResponse);
int __tptz__RemovePreset(_tptz__RemovePreset* tptz__RemovePreset,
                         _tptz__RemovePresetResponse& tptz__RemovePresetResponse);
