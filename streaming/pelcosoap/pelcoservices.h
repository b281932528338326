// The Pelco VideoOutput and StreamControl SOAP services, as far as the Pelco
// UDP streamer calls them: soapcpp2 reads this file at build time and writes
// the client stubs the streamer links and the server skeleton of its test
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
