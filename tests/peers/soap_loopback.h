// The accept loop of the gSOAP test peers: binds 127.0.0.1:port and serves
// every connection on a thread of its own with the generated soap_serve.
// `take` may claim an accepted socket before it is served (true: the peer
// handles it itself).
#pragma once

#include <stdsoap2.h>

#include <cstdio>
#include <functional>
#include <thread>

namespace cvn::testpeers {

inline int serve_soap_on_loopback(const struct Namespace* namespaces, int port, int (*serve)(struct soap*),
                                  const std::function<bool(SOAP_SOCKET)>& take = {}) {
    struct soap* master = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(master, namespaces);
    master->bind_flags = SO_REUSEADDR;
    master->socket_flags = MSG_NOSIGNAL;  // a client that left must not end the server
    if (!soap_valid_socket(soap_bind(master, "127.0.0.1", port, 16))) {
        soap_print_fault(master, stderr);
        return 1;
    }
    for (;;) {
        const SOAP_SOCKET fd = soap_accept(master);
        if (!soap_valid_socket(fd)) continue;
        if (take && take(fd)) {
            master->socket = SOAP_INVALID_SOCKET;
            continue;
        }
        struct soap* conn = soap_copy(master);
        if (!conn) continue;
        std::thread([conn, serve] {
            serve(conn);
            soap_destroy(conn);
            soap_end(conn);
            soap_free(conn);
        }).detach();
    }
}

}  // namespace cvn::testpeers
