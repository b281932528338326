// The accept loop of the gSOAP test peers: binds 127.0.0.1:port (or
// [::1]:port with ipv6) and serves
// every connection on a thread of its own with the generated soap_serve.
// `take` may claim an accepted socket before it is served (true: the peer
// handles it itself). With a port_file, the port it listens on goes there
// once it does, so a test can pass port 0 and never race another process
// for a port it picked itself. `bound`, when given, sees the listening
// context and its port before the port file is written (callbacks set on
// it are copied into every connection's context).
#pragma once

#include <stdsoap2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace cvn::testpeers {

// Written whole under a temporary name and renamed into place: a reader
// never sees half a number.
inline int bound_port(SOAP_SOCKET fd);

inline bool report_port(const std::string& port_file, SOAP_SOCKET fd) {
    const int port = bound_port(fd);
    if (port <= 0) return false;
    const std::string tmp = port_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%d\n", port);
    return std::fclose(f) == 0 && std::rename(tmp.c_str(), port_file.c_str()) == 0;
}

inline int bound_port(SOAP_SOCKET fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

inline int serve_soap_on_loopback(const struct Namespace* namespaces, int port, int (*serve)(struct soap*),
                                  const std::function<bool(SOAP_SOCKET)>& take = {},
                                  const std::string& port_file = {},
                                  const std::function<void(struct soap*, int)>& bound = {},
                                  bool ipv6 = false) {
    struct soap* master = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(master, namespaces);
    master->bind_flags = SO_REUSEADDR;
    master->socket_flags = MSG_NOSIGNAL;  // a client that left must not end the server
    if (!soap_valid_socket(soap_bind(master, ipv6 ? "::1" : "127.0.0.1", port, 16))) {
        soap_print_fault(master, stderr);
        return 1;
    }
    if (bound) bound(master, bound_port(master->master));
    if (!port_file.empty() && !report_port(port_file, master->master)) {
        std::perror(port_file.c_str());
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
