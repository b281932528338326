#include "av_log_route.h"

#include <cstdarg>
#include <cstdio>

#include <brevik.h>

extern "C" {
#include <libavutil/log.h>
}

namespace cvn::kalvor {

LineRateLimiter::Verdict LineRateLimiter::admit(Clock::time_point now) {
    std::lock_guard lk(lock_);
    const cvn::log::RateLimit::Due due = limit_.note(now);
    return {due.write, due.suppressed()};
}

namespace {

LineRateLimiter& limiter() {
    // Never destroyed: decoder threads may still log while the process exits.
    static auto* l = new LineRateLimiter(kAvLogLinesPerSecond);
    return *l;
}

// libavcodec writes one line in several calls (prefix, text, newline); each
// thread gathers its own pieces until the line is whole.
struct PendingLine {
    std::string text;
    int level = AV_LOG_INFO;
    int print_prefix = 1;
};
thread_local PendingLine t_pending;

void av_callback(void* avcl, int level, const char* format, va_list ap) {
    // Verbose and debug output, and whatever the process asked libavutil to
    // keep quiet, never reach the log.
    if (level > av_log_get_level() || level > AV_LOG_INFO) return;
    char piece[1024];
    PendingLine& p = t_pending;
    av_log_format_line2(avcl, level, format, ap, piece, sizeof piece, &p.print_prefix);
    if (p.text.empty() || level < p.level) p.level = level;
    p.text += piece;
    if (p.text.empty() || p.text.back() != '\n') {
        // A piece without its newline: wait for the rest, but never hold
        // an unbounded line.
        if (p.text.size() < 4096) return;
    }
    while (!p.text.empty() && (p.text.back() == '\n' || p.text.back() == '\r')) p.text.pop_back();
    // Some messages quote bytes of the stream (tags, names): nothing but
    // printable text reaches the log.
    for (char& c : p.text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
    std::string line = std::move(p.text);
    const int line_level = p.level;
    p.text.clear();
    p.level = AV_LOG_INFO;
    if (!line.empty()) write_av_line(line_level, line);
}

// Restores libavutil's own writer when this library is unloaded while
// libavutil stays: the callback must not point into unmapped code.
struct RestoreAtUnload {
    bool installed = false;
    ~RestoreAtUnload() {
        if (installed) av_log_set_callback(av_log_default_callback);
    }
};
RestoreAtUnload g_restore;

}  // namespace

void write_av_line(int av_level, const std::string& line) {
    const LineRateLimiter::Verdict v = limiter().admit(LineRateLimiter::Clock::now());
    if (!v.pass) return;
    if (v.suppressed)
        log::ilog_error("Kalvor: libavcodec: suppressed %llu lines", static_cast<unsigned long long>(v.suppressed));
    if (av_level <= AV_LOG_ERROR)
        log::ilog_error("Kalvor: libavcodec: %s", line.c_str());
    else
        log::ilog_info("Kalvor: libavcodec: %s", line.c_str());
}

void route_av_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(av_callback);
        g_restore.installed = true;
    });
}

}  // namespace cvn::kalvor
