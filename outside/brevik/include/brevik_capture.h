// Test hook: every line the log library writes also goes to the installed
// sink (null removes it). Lines are passed without the trailing newline.
#pragma once

#include <functional>
#include <string>

namespace cvn::log {

using CaptureSink = std::function<void(const std::string& line)>;
void set_capture_sink(CaptureSink sink);
// Re-reads the CVN_LOG_* variables (tests change them at run time).
void reload_settings();

}  // namespace cvn::log
