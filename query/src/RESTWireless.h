// REST wireless network objects: the wireless settings with their security
// block (WEP or WPA) and the list of detected access points. The keys live
// only in the objects of one "/setwireless" command.
#pragma once

#include "RESTObject.h"

namespace resthikvision {

// Despite its name it holds one key.
class CEncryptionKeyList : public CRESTObject {
public:
    CEncryptionKeyList() { Reset(); }
    const Layout& layout() const override;
    std::string encryptionKey;
};

class CWEP : public CRESTObject {
public:
    CWEP() { Reset(); }
    const Layout& layout() const override;
    std::string authenticationType;
    int defaultTransmitKeyIndex;
    int wepKeyLength;
    std::string keyType;
    CEncryptionKeyList EncryptionKeyList;
};

class CWPA : public CRESTObject {
public:
    CWPA() { Reset(); }
    const Layout& layout() const override;
    std::string algorithmType;
    std::string sharedKey;
    int wpaKeyLength;
};

// Writes after securityMode the block its exact text names: "WEP" the WEP
// block, "disable" none, any other the WPA block. Reads both.
class CWirelessSecurity : public CRESTObject {
public:
    CWirelessSecurity() { Reset(); }
    const Layout& layout() const override;
    std::string securityMode;
    CWEP WEP;
    CWPA WPA;
};

class CWireless : public CRESTObject {
public:
    CWireless() { Reset(); }
    const Layout& layout() const override;
    bool enabled;
    std::string wirelessNetworkMode;
    std::string channel;
    std::string ssid;
    bool wmmEnabled;
    CWirelessSecurity WirelessSecurity;
};

class CAccessPoint : public CRESTObject {
public:
    CAccessPoint() { Reset(); }
    const Layout& layout() const override;
    int id;
    std::string wirelessNetworkMode;
    std::string channel;
    std::string ssid;
    int speed;
    int signalStrength;
    std::string securityMode;
};

class CAccessPointList : public CRESTObject {
public:
    CAccessPointList() { Reset(); }
    const Layout& layout() const override;
    std::vector<std::unique_ptr<CAccessPoint>> accessPoint;
};

}  // namespace resthikvision
