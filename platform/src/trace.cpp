/*
 * Writes printf-style diagnostic lines to stderr or a file chosen by the environment. The first
 * call builds the shared sink and reads the environment once, so later changes to it have no
 * effect. When tracing is off, a call returns before formatting.
 */
#include <cvnkit/platform/trace.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cvn::platform {
namespace {

struct TraceSink {
    bool enabled = false;
    FILE* out = nullptr;
    std::mutex lock;

    TraceSink() {
        const char* v = std::getenv("CVN_TRACE");
        enabled = v && *v && std::strcmp(v, "0") != 0;
        if (!enabled) return;
        out = stderr;
        if (const char* f = std::getenv("CVN_TRACE_FILE"))
            if (FILE* file = std::fopen(f, "a")) out = file;
    }
};

TraceSink& sink() {
    static TraceSink s;
    return s;
}

}  // namespace

bool trace_enabled() { return sink().enabled; }

void trace(const char* format, ...) {
    TraceSink& s = sink();
    if (!s.enabled || !format) return;
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length before truncation, so the stored text is measured: a 3000-byte
    // message is cut to 2047.
    size_t len = std::strlen(line);
    // Held across text, newline and flush, so lines from different threads do not mix.
    std::lock_guard lk(s.lock);
    std::fwrite(line, 1, len, s.out);
    if (len == 0 || line[len - 1] != '\n') std::fputc('\n', s.out);
    std::fflush(s.out);
}

}  // namespace cvn::platform
