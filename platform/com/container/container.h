// The test container: the host side of components (<platform/container.h>)
// and the words and values of its commands.
#pragma once

#include <cvnkit/platform/container.h>

#include <string>
#include <vector>

namespace cvn::container {

// Values from text: 42 (I4), 1.5 (R8), true/false (BOOL), "text" or
// str:text (BSTR), i2:, i4:, i8:, r4:, r8:, bool:, str:, bytes:0a0b..
// (VT_ARRAY|VT_UI1), empty, null, missing (an optional argument left out),
// out (a VT_BYREF|VT_VARIANT for an [out] argument).
bool parse_value(const std::string& text, com::Variant* value, bool* is_out);
// A command line split into words; "..." keeps spaces, \" and \\ escape.
std::vector<std::string> split_words(const std::string& line);

}  // namespace cvn::container
