// The network library: TCP and UDP clients, HTTP and RTSP requests with
// Basic and Digest authentication, the response reader, the SDP reader and
// the RTSP-style HTTP tunnel.
// Namespace cvn::net; objects are built and destroyed by their users.
#pragma once

#include <cvnkit/wirrel_base64.h>
#include <cvnkit/wirrel_clients.h>
#include <cvnkit/wirrel_digest.h>
#include <cvnkit/wirrel_http.h>
#include <cvnkit/wirrel_sdp.h>
#include <cvnkit/wirrel_tunnel.h>
