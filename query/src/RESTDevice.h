// REST device, input/output, user and status objects: device information,
// the status reply of every changing command, an alarm input's state, an
// alarm output's trigger and a user account.
#pragma once

#include "RESTObject.h"

namespace resthikvision {

class CResponseStatus : public CRESTObject {
public:
    CResponseStatus() { Reset(); }
    const Layout& layout() const override;
    std::string requestURL;
    int statusCode;
    std::string statusString;
};

// Read whatever its root element is called; written as "DeviceInfo".
class CDeviceInfo : public CRESTObject {
public:
    CDeviceInfo() { Reset(); }
    const Layout& layout() const override;
    std::string deviceName;
    int deviceID;
    std::string deviceDescription;
    std::string deviceLocation;
    std::string systemContact;
    std::string model;
    std::string serialNumber;
    std::string macAddress;
    std::string firmwareVersion;
    std::string firmwareReleaseDate;
    std::string bootVersion;
    std::string bootReleasedDate;
    std::string hardwareVersion;
};

class CIOPortData : public CRESTObject {
public:
    CIOPortData() { Reset(); }
    const Layout& layout() const override;
    std::string outputState;
};

class CIOPortStatus : public CRESTObject {
public:
    CIOPortStatus() { Reset(); }
    const Layout& layout() const override;
    int ioPortID;
    std::string ioPortType;
    std::string ioState;
};

// The password is written, never read back.
class CUser : public CRESTObject {
public:
    CUser() { Reset(); }
    const Layout& layout() const override;
    int id;
    std::string userName;
    std::string password;
    std::string priority;
    std::string ipAddress;
    std::string macAddress;
    std::string userLevel;
};

}  // namespace resthikvision
