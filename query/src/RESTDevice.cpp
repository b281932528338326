/*
 * Gives each of five REST objects its constant field table, which the base class walks to write,
 * read and reset the object. A table and its layout are static inside layout(), built once and
 * shared by all objects of the class, so nothing of a single object may go into them. The two
 * numbers ending an entry are its place when written and when read.
 */
#include "RESTDevice.h"

namespace resthikvision {

using namespace detail;

const CRESTObject::Layout& CResponseStatus::layout() const {
    static constexpr Field f[] = {
        Text<&CResponseStatus::requestURL>("requestURL", 1, 1),
        Int<&CResponseStatus::statusCode>("statusCode", 0, 2, 2),
        Text<&CResponseStatus::statusString>("statusString", 3, 3),
    };
    // The layout keeps only a span over f, so f has to be static as well; an automatic array would
    // be gone once layout() returned.
    static const Layout l{"ResponseStatus", false, f};
    return l;
}

// A reply that leaves elements out still reads: those texts stay empty and deviceID stays 0.
const CRESTObject::Layout& CDeviceInfo::layout() const {
    static constexpr Field f[] = {
        Text<&CDeviceInfo::deviceName>("deviceName", 1, 1),
        Int<&CDeviceInfo::deviceID>("deviceID", 0, 2, 2),
        Text<&CDeviceInfo::deviceDescription>("deviceDescription", 3, 3),
        Text<&CDeviceInfo::deviceLocation>("deviceLocation", 4, 4),
        Text<&CDeviceInfo::systemContact>("systemContact", 5, 5),
        Text<&CDeviceInfo::model>("model", 6, 6),
        Text<&CDeviceInfo::serialNumber>("serialNumber", 7, 7),
        Text<&CDeviceInfo::macAddress>("macAddress", 8, 8),
        Text<&CDeviceInfo::firmwareVersion>("firmwareVersion", 9, 9),
        Text<&CDeviceInfo::firmwareReleaseDate>("firmwareReleaseDate", 10, 10),
        Text<&CDeviceInfo::bootVersion>("bootVersion", 11, 11),
        Text<&CDeviceInfo::bootReleasedDate>("bootReleasedDate", 12, 12),
        Text<&CDeviceInfo::hardwareVersion>("hardwareVersion", 13, 13),
    };
    static const Layout l{"DeviceInfo", false, f};
    return l;
}

const CRESTObject::Layout& CIOPortData::layout() const {
    static constexpr Field f[] = {Text<&CIOPortData::outputState>("outputState", 1, 1)};
    static const Layout l{"IOPortData", false, f};
    return l;
}

const CRESTObject::Layout& CIOPortStatus::layout() const {
    static constexpr Field f[] = {
        Int<&CIOPortStatus::ioPortID>("ioPortID", 0, 1, 1),
        Text<&CIOPortStatus::ioPortType>("ioPortType", 2, 2),
        Text<&CIOPortStatus::ioState>("ioState", 3, 3),
    };
    static const Layout l{"IOPortStatus", false, f};
    return l;
}

// Password has read position 0, so the fields after it are read one place earlier than they are
// written (priority 4th against 3rd). Reading a user leaves password empty, and writing that
// object again sends an empty password element unless the caller sets it first.
const CRESTObject::Layout& CUser::layout() const {
    static constexpr Field f[] = {
        Int<&CUser::id>("id", 0, 1, 1),
        Text<&CUser::userName>("userName", 2, 2),
        Text<&CUser::password>("password", 3, 0),
        Text<&CUser::priority>("priority", 4, 3),
        Text<&CUser::ipAddress>("ipAddress", 5, 4),
        Text<&CUser::macAddress>("macAddress", 6, 5),
        Text<&CUser::userLevel>("userLevel", 7, 6),
    };
    static const Layout l{"User", false, f};
    return l;
}

}  // namespace resthikvision
