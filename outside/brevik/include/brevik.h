// The log library the network clients, streamers, renderers and the live view
// control write to. Lines are whole and thread-safe; nothing reads them back.
//
// Environment:
//   CVN_LOG_LEVEL  error | info (default) | off
//   CVN_LOG_FILE   append lines to this file instead of stderr
//   CVN_LOG_MEM    1 turns on ilog_infomem dumps (off by default: it sits on
//                  the path of every received block)
#pragma once

#include <cstdint>

namespace cvn::log {

void ilog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ilog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Dumps a data block as text. Null blocks and lengths <= 0 are ignored; the
// value of every "Authorization:" line is masked.
void ilog_infomem(const void* data, int length, int width);
// Logs a Windows-style error code; returns 0 exactly when code is 0.
std::uint32_t ilog_win32apierror(std::uint32_t code, int flags);

}  // namespace cvn::log
