// The XML namespace table every context of these services starts with.
// Both services' tables are the same: one header declares them together.
// Our contexts use it under a name bound inside the library that holds it
// (another SOAP client in the process, the ONVIF one, exports its own
// table under the runtime's global name, and the dynamic linker would hand
// either library's references to the first it loaded); the global name is
// the gSOAP runtime's default table.
#include <stdsoap2.h>

#define namespaces pelcosoap_namespaces
#pragma GCC visibility push(hidden)
#include "VideoOutput.nsmap"
#pragma GCC visibility pop
#undef namespaces

#include "VideoOutput.nsmap"
