// Trace lines of the control: tick count, the control's identity and its
// MediaURL without credentials, then the message.
#include "CSorbin.h"

#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/trace.h>
#include <urltext.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cvn::sorbin {

// The text is cut to fit the buffer. snprintf returns the length it wanted, so a 600-character
// prefix gives n = 600; without the check below, the remaining size would wrap around.
void CSorbin::TraceLine(const char* format, ...) const {
    if (!cvn::platform::trace_enabled()) return;
    char line[512];
    const std::string url = TraceUrl();
    int n = std::snprintf(line, sizeof line, "%u %u (%s) ", cvn::platform::GetTickCount(), m_id, url.c_str());
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof line) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(line + n, sizeof line - n, format, ap);
        va_end(ap);
    }
    std::size_t len = std::strlen(line);
    while (len > 0 && line[len - 1] == '\n') line[--len] = 0;
    // Passing the line as an argument keeps a percent sign in the URL from being read as a format.
    cvn::platform::trace("%s", line);
}

std::string CSorbin::TraceUrl() const {
    std::lock_guard lock(m_traceUrlLock);
    return m_traceUrl;
}

void CSorbin::SetTraceUrl() {
    // Redacting before taking the lock keeps other threads' trace lines from waiting for it.
    std::string redacted = cvn::shown_url(m_mediaUrl.utf8());
    std::lock_guard lock(m_traceUrlLock);
    m_traceUrl = std::move(redacted);
}

}  // namespace cvn::sorbin
