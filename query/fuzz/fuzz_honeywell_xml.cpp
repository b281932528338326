/*
 * Looks up three element names in arbitrary bytes and traps on text over 127 characters; escaping
 * the same bytes only has to return.
 */
#include "Honeywell.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"Productname", "Model", "MACAddress"})
        if (cvn::brisel::XmlElementText(xml, name).size() > 127) __builtin_trap();
    (void)cvn::brisel::XmlEscape(xml);
    return 0;
}
