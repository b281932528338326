// The Pelco SOAP services, as far as this kit calls them: VideoOutput and
// StreamControl for the Pelco UDP streamer; PositioningControl, LensControl,
// AlarmArrayConfiguration and PelcoConfiguration for the camera query
// component's Pelco back end. soapcpp2 reads this file at build time and
// writes the client stubs both link and the server skeleton of their test
// camera. Document/literal SOAP 1.1; every member the calls do not need is
// optional (a pointer), so an empty StreamQuery carries no member at all.

//gsoap vo service name: VideoOutput
//gsoap vo service namespace: urn:schemas-pelco-com:service:VideoOutput:1
//gsoap vo schema namespace: urn:schemas-pelco-com:service:VideoOutput:1
//gsoap vo service style: document
//gsoap vo service encoding: literal
//gsoap vo service method-action: Query "urn:schemas-pelco-com:service:VideoOutput:1#Query"
//gsoap vo service method-action: Connect "urn:schemas-pelco-com:service:VideoOutput:1#Connect"
//gsoap vo service method-action: Disconnect "urn:schemas-pelco-com:service:VideoOutput:1#Disconnect"

//gsoap sc service name: StreamControl
//gsoap sc service namespace: urn:schemas-pelco-com:service:StreamControl:1
//gsoap sc schema namespace: urn:schemas-pelco-com:service:StreamControl:1
//gsoap sc service style: document
//gsoap sc service encoding: literal
//gsoap sc service method-action: Play "urn:schemas-pelco-com:service:StreamControl:1#Play"

//gsoap pc service name: PositioningControl
//gsoap pc service namespace: urn:schemas-pelco-com:service:PositioningControl:1
//gsoap pc schema namespace: urn:schemas-pelco-com:service:PositioningControl:1
//gsoap pc service style: document
//gsoap pc service encoding: literal
//gsoap pc service method-action: SetVelocity "urn:schemas-pelco-com:service:PositioningControl:1#SetVelocity"
//gsoap pc service method-action: GetPosition "urn:schemas-pelco-com:service:PositioningControl:1#GetPosition"
//gsoap pc service method-action: SetPosition "urn:schemas-pelco-com:service:PositioningControl:1#SetPosition"
//gsoap pc service method-action: ViewObject "urn:schemas-pelco-com:service:PositioningControl:1#ViewObject"

//gsoap lc service name: LensControl
//gsoap lc service namespace: urn:schemas-pelco-com:service:LensControl:1
//gsoap lc schema namespace: urn:schemas-pelco-com:service:LensControl:1
//gsoap lc service style: document
//gsoap lc service encoding: literal
//gsoap lc service method-action: Zoom "urn:schemas-pelco-com:service:LensControl:1#Zoom"
//gsoap lc service method-action: GetMag "urn:schemas-pelco-com:service:LensControl:1#GetMag"
//gsoap lc service method-action: SetMag "urn:schemas-pelco-com:service:LensControl:1#SetMag"

//gsoap aac service name: AlarmArrayConfiguration
//gsoap aac service namespace: urn:schemas-pelco-com:service:AlarmArrayConfiguration:1
//gsoap aac schema namespace: urn:schemas-pelco-com:service:AlarmArrayConfiguration:1
//gsoap aac service style: document
//gsoap aac service encoding: literal
//gsoap aac service method-action: GetAlarmStates "urn:schemas-pelco-com:service:AlarmArrayConfiguration:1#GetAlarmStates"

//gsoap pcfg service name: PelcoConfiguration
//gsoap pcfg service namespace: urn:schemas-pelco-com:service:PelcoConfiguration:1
//gsoap pcfg schema namespace: urn:schemas-pelco-com:service:PelcoConfiguration:1
//gsoap pcfg service style: document
//gsoap pcfg service encoding: literal
//gsoap pcfg service method-action: GetModelName "urn:schemas-pelco-com:service:PelcoConfiguration:1#GetModelName"

#include <string>
#include <vector>
template <class T> class std::vector;

class vo__VideoQuality {
public:
    std::string* framerate;
    int* bitrate;
    std::string* format;
    int* videosize;
    int* tvformat;
    std::string* gop;
};

class vo__StreamSession {
public:
    std::string* sourceURI;
    std::string* outputURI;
    std::string* controlURI;
    std::string* transportURL;
    std::string* streamState;
    std::string* displayName;
    std::string* sessionId;
    int* iFrameOnly;
    int* secsPerIFrame;
    std::string* startTime;
    std::string* endTime;
    int* clients;
    int* refreshInterval;
};

class vo__StreamParameters {
public:
    std::string* displayName;
    int* preAlarmDurationInManualRecord;
    vo__StreamSession* streamSession;
    std::string* compatability;
    vo__VideoQuality* videoQuality;
};

// A filter on the catalog; the streamer sends it empty.
class vo__StreamQuery {
public:
    std::string* displayName;
    vo__StreamSession* streamSession;
    vo__VideoQuality* videoQuality;
};

class vo__StreamCatalog {
public:
    std::vector<vo__StreamParameters*> entries;
};

class vo__QueryResponse {
public:
    vo__StreamCatalog* streamCatalog;
};

class vo__ConnectResponse {
public:
    vo__StreamParameters* streamParameters;
};

class vo__DisconnectResponse {
public:
};

class sc__PlayResponse {
public:
};

int vo__Query(vo__StreamQuery* streamQuery, vo__QueryResponse& response);
int vo__Connect(vo__StreamParameters* streamParameters, vo__ConnectResponse& response);
int vo__Disconnect(std::string sessionId, vo__DisconnectResponse& response);
int sc__Play(std::string sessionId, int speed, int maxBytes, sc__PlayResponse& response);

// PositioningControl: angles and lens travel as optional integers.
class pc__Xyz {
public:
    int* x;
    int* y;
    int* z;
};

// A position, or a velocity: rotation (pan x, tilt y, zoom direction z)
// and translation (z: the zoom of ViewObject).
class pc__Position {
public:
    pc__Xyz* rotation;
    pc__Xyz* translation;
};

class pc__SetVelocityResponse {
public:
};

class pc__GetPositionResponse {
public:
    pc__Position* position;
};

class pc__SetPositionResponse {
public:
};

class pc__ViewObjectResponse {
public:
};

class lc__ZoomResponse {
public:
};

class lc__GetMagResponse {
public:
    int* magnification;
};

class lc__SetMagResponse {
public:
};

class aac__GetAlarmStatesResponse {
public:
    std::string* alarmStates;
};

class pcfg__GetModelNameResponse {
public:
    std::string* modelName;
};

int pc__SetVelocity(pc__Position* velocity, pc__SetVelocityResponse& response);
int pc__GetPosition(pc__GetPositionResponse& response);
int pc__SetPosition(pc__Position* position, pc__SetPositionResponse& response);
int pc__ViewObject(pc__Position* position, int radius, pc__ViewObjectResponse& response);
int lc__Zoom(int inOut, lc__ZoomResponse& response);
int lc__GetMag(lc__GetMagResponse& response);
int lc__SetMag(int magnification, lc__SetMagResponse& response);
int aac__GetAlarmStates(aac__GetAlarmStatesResponse& response);
int pcfg__GetModelName(pcfg__GetModelNameResponse& response);
