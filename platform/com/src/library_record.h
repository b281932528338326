// How HKCR\CLSID\{clsid}\InprocServer32 names a component library.
//
// Mostly by its absolute path. A component installed beside the runtime
// library, in the components folder of an installed tree (P/lib/cvnkit/ next
// to P/lib/libcvncom.so), is named relative to the runtime's folder
// ("cvnkit/libSorbin.so"), so that a store keeps working when the whole tree
// is moved: a host finds the component next to the runtime it loaded.
#pragma once

#include <string>

namespace cvn::com {

// The folder components are installed into, below the runtime's folder.
inline constexpr const char* kComponentFolder = "cvnkit";

// The text to record for the library at `path` (an absolute path).
std::string library_record(const std::string& path);
// The library a recorded text names; "" when it is relative and the
// runtime's own folder is unknown.
std::string library_from_record(const std::string& record);

}  // namespace cvn::com
