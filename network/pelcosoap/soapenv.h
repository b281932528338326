// The SOAP envelope's own types (Header, Fault) outside any C++ namespace:
// the gSOAP runtime library calls their serialisers by their global names,
// while the services' code lives in namespace pelcosoap.
