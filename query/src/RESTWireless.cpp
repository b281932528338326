/*
 * Maps the wireless settings, their security block and the detected access points to element names
 * through layout tables. The settings hold the security block by value, and that block holds both
 * a WEP and a WPA part, so the two parts exist whatever mode is set. Two predicates look at the
 * mode text and let one of the parts, or neither, be written.
 */
#include "RESTWireless.h"

namespace resthikvision {

using namespace detail;

const CRESTObject::Layout& CEncryptionKeyList::layout() const {
    static constexpr Field f[] = {Text<&CEncryptionKeyList::encryptionKey>("encryptionKey", 1, 1)};
    static const Layout l{"EncryptionKeyList", false, f};
    return l;
}

const CRESTObject::Layout& CWEP::layout() const {
    // An Embedded entry names a member held by value, which unlike a Child pointer cannot be null.
    static constexpr Field f[] = {
        Text<&CWEP::authenticationType>("authenticationType", 1, 1),
        Int<&CWEP::defaultTransmitKeyIndex>("defaultTransmitKeyIndex", 0, 2, 2),
        Int<&CWEP::wepKeyLength>("wepKeyLength", 0, 3, 3),
        Text<&CWEP::keyType>("keyType", 4, 4),
        Embedded<&CWEP::EncryptionKeyList>("EncryptionKeyList", 5, 5),
    };
    static const Layout l{"WEP", false, f};
    return l;
}

const CRESTObject::Layout& CWPA::layout() const {
    static constexpr Field f[] = {
        Text<&CWPA::algorithmType>("algorithmType", 1, 1),
        Text<&CWPA::sharedKey>("sharedKey", 2, 2),
        Int<&CWPA::wpaKeyLength>("wpaKeyLength", 0, 3, 3),
    };
    static const Layout l{"WPA", false, f};
    return l;
}

namespace {
// The cast is unchecked. It holds because only the layout of CWirelessSecurity names these
// predicates; with another class it would be undefined behaviour.
const std::string& mode_of(const CRESTObject& o) { return static_cast<const CWirelessSecurity&>(o).securityMode; }
bool wep_mode(const CRESTObject& o) { return mode_of(o) == "WEP"; }
// The comparison is exact, so a "wep" in small letters counts as WPA too. This and wep_mode are
// never both true.
bool wpa_mode(const CRESTObject& o) { return mode_of(o) != "WEP" && mode_of(o) != "disable"; }
}  // namespace

const CRESTObject::Layout& CWirelessSecurity::layout() const {
    // WEP and WPA can share place 2 in the first order because their predicates exclude each
    // other. The second order gives them 2 and 3, as both are read.
    static constexpr Field f[] = {
        Text<&CWirelessSecurity::securityMode>("securityMode", 1, 1),
        Embedded<&CWirelessSecurity::WEP>("WEP", 2, 2, wep_mode),
        Embedded<&CWirelessSecurity::WPA>("WPA", 2, 3, wpa_mode),
    };
    static const Layout l{"WirelessSecurity", false, f};
    return l;
}

const CRESTObject::Layout& CWireless::layout() const {
    static constexpr Field f[] = {
        Bool<&CWireless::enabled>("enabled", false, 1, 1),
        Text<&CWireless::wirelessNetworkMode>("wirelessNetworkMode", 2, 2),
        Text<&CWireless::channel>("channel", 3, 3),
        Text<&CWireless::ssid>("ssid", 4, 4),
        Bool<&CWireless::wmmEnabled>("wmmEnabled", false, 5, 5),
        Embedded<&CWireless::WirelessSecurity>("WirelessSecurity", 6, 6),
    };
    static const Layout l{"Wireless", true, f};
    return l;
}

const CRESTObject::Layout& CAccessPoint::layout() const {
    static constexpr Field f[] = {
        Int<&CAccessPoint::id>("id", 0, 1, 1),
        Text<&CAccessPoint::wirelessNetworkMode>("wirelessNetworkMode", 2, 2),
        Text<&CAccessPoint::channel>("channel", 3, 3),
        Text<&CAccessPoint::ssid>("ssid", 4, 4),
        Int<&CAccessPoint::speed>("speed", 0, 5, 5),
        Int<&CAccessPoint::signalStrength>("signalStrength", 0, 6, 6),
        Text<&CAccessPoint::securityMode>("securityMode", 7, 7),
    };
    // The name starts with a small letter, unlike the class, and has to agree with the entry in
    // CAccessPointList.
    static const Layout l{"accessPoint", true, f};
    return l;
}

const CRESTObject::Layout& CAccessPointList::layout() const {
    static constexpr Field f[] = {List<&CAccessPointList::accessPoint>("accessPoint", 1, 1)};
    static const Layout l{"accessPointList", false, f};
    return l;
}

}  // namespace resthikvision
