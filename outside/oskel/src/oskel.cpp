// The library's two entry points.
#include "OnvifClient.h"

#include <new>

namespace cvn::oskel {

CVN_Oskel* CreateOskel() { return new (std::nothrow) OnvifClient; }
void DeleteOskel(CVN_Oskel* client) { delete client; }

}  // namespace cvn::oskel
