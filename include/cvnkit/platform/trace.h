// Debug trace lines: the stand-in for debugger output. Off unless the
// environment variable CVN_TRACE is set (to anything but "0"); then each line
// goes to stderr, or to the file named by CVN_TRACE_FILE. Callers never hand
// secrets to trace lines.
#pragma once

namespace cvn::platform {

bool trace_enabled();
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cvn::platform
