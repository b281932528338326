// The XML namespace table of the ONVIF services (the three share one).
// The client's own contexts use it under a name bound inside this library;
// the global name is the gSOAP runtime's default table, which a process
// that holds other SOAP code may take from there instead.
#include <stdsoap2.h>

#define namespaces oskel_namespaces
#include "Device.nsmap"
#undef namespaces

#pragma GCC visibility push(default)
#include "Device.nsmap"
#pragma GCC visibility pop
