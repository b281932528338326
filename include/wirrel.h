// The network library: TCP and UDP clients, HTTP and RTSP requests with
// Basic and Digest authentication, the response reader, the SDP reader and
// the RTSP-style HTTP tunnel.
// Namespace cvn::net; objects are built and destroyed by their users.
#pragma once

#include <wirrel_base64.h>
#include <wirrel_clients.h>
#include <wirrel_digest.h>
#include <wirrel_http.h>
#include <wirrel_sdp.h>
#include <wirrel_tunnel.h>
