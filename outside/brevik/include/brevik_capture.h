// Every line the log library writes also goes to the installed sink (null
// removes it): for tests, and for a host that reads the lines (sorbin-view
// names the cause of a refused connection from them). Lines are passed
// without the trailing newline, on the thread that logs, under the
// library's lock: the sink must not log.
#pragma once

#include <functional>
#include <string>

namespace cvn::log {

using CaptureSink = std::function<void(const std::string& line)>;
void set_capture_sink(CaptureSink sink);
// Re-reads the CVN_LOG_* variables (tests change them at run time).
void reload_settings();

}  // namespace cvn::log
