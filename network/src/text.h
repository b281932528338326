// ASCII text helpers of the request writer, the response reader, the Digest
// reader and the SDP reader; case folding comes from byteio.h. Protocol
// keywords are ASCII: no locale.
#pragma once

#include <cvnkit/byteio.h>

namespace cvn::net::detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace cvn::net::detail
