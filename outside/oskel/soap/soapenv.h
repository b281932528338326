// The SOAP envelope's own types (Header, Fault) outside any C++ namespace:
// the gSOAP runtime library calls their serialisers by their global names,
// while the services' code lives in namespace onvif. This envelope is the
// same as that of the tree's other SOAP client (the Pelco services), so
// whichever copy the runtime binds to in a process serves both.
