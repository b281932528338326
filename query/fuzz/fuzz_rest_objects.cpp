// Camera replies read by every REST object class, and each object written
// back and read again (what "/setvideoconfig" does with a channel).
#include "RESTDevice.h"
#include "RESTPTZ.h"
#include "RESTStreaming.h"
#include "RESTWireless.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

using namespace resthikvision;

namespace {

template <class T>
void one(std::string_view xml) {
    T o;
    if (o.FromXML(xml) != 0) return;
    o.ToXML();
    T again;
    if (again.FromXML(o.XML()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    one<CPTZPreset>(xml);
    one<CPTZPresetList>(xml);
    one<CPTZData>(xml);
    one<CPTZStatus>(xml);
    one<CStreamingChannel>(xml);
    one<CTransport>(xml);
    one<CVideo>(xml);
    one<CWireless>(xml);
    one<CWirelessSecurity>(xml);
    one<CAccessPointList>(xml);
    one<CResponseStatus>(xml);
    one<CDeviceInfo>(xml);
    one<CIOPortStatus>(xml);
    one<CUser>(xml);
    return 0;
}
