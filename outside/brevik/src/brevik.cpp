/*
 * Each logging call filters by level, builds its text outside the lock and passes it to emit,
 * where one mutex covers both the capture sink and the output stream. Settings come from the
 * environment on the first call that needs them and stay cached until reload_settings runs. The
 * level and the dump switch are mirrored in atomics, so a suppressed call returns without taking
 * the mutex once settings are loaded.
 */
#include <brevik.h>
#include <brevik_capture.h>

#include <cvnkit/platform/errors.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/syscall.h>
#include <unistd.h>

namespace cvn::log {
namespace {

// Ordered by verbosity, so a filter is one comparison: at kError, ilog_info finds 1 < 2 and
// returns, while ilog_error finds 1 < 1 false and writes.
enum Level { kOff = 0, kError = 1, kInfo = 2 };

struct Settings {
    Level level = kInfo;
    bool mem = false;
    std::string file;
};

std::mutex g_lock;  // guards g_settings, g_sink and the output stream
Settings g_settings;
CaptureSink g_sink;
// Null until emit opens it, and null again after settings are applied.
FILE* g_out = nullptr;
std::atomic<bool> g_loaded{false};
// Read without the lock on the hot path of ilog_infomem.
std::atomic<bool> g_mem{false};
std::atomic<int> g_level{kInfo};

Settings read_env() {
    Settings s;
    if (const char* v = std::getenv("CVN_LOG_LEVEL")) {
        std::string_view l(v);
        // The match is exact and case-sensitive; any other value, "OFF" included, gives info.
        if (l == "off" || l == "none") s.level = kOff;
        else if (l == "error") s.level = kError;
        else s.level = kInfo;
    }
    if (const char* v = std::getenv("CVN_LOG_MEM")) s.mem = *v && std::strcmp(v, "0") != 0;
    if (const char* v = std::getenv("CVN_LOG_FILE")) s.file = v;
    return s;
}

// The caller must hold g_lock, since this closes the stream emit writes to. Leaving g_out null
// makes the next emit open the newly configured file.
void apply_locked(Settings s) {
    if (g_out && g_out != stderr) std::fclose(g_out);
    g_out = nullptr;
    g_settings = std::move(s);
    g_mem.store(g_settings.mem);
    g_level.store(g_settings.level);
}

void ensure_loaded() {
    if (g_loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lk(g_lock);
    // Checked again because another thread may have loaded the settings while this one waited for
    // the lock.
    if (g_loaded.load(std::memory_order_relaxed)) return;
    apply_locked(read_env());
    g_loaded.store(true, std::memory_order_release);
}

void emit(Level level, const std::string& text) {
    std::lock_guard lk(g_lock);
    // The sink gets the bare text, without the time, thread id and level added below. It runs with
    // g_lock held, and the mutex is not recursive.
    if (g_sink) g_sink(text);
    if (!g_out) {
        g_out = stderr;
        if (!g_settings.file.empty()) {
            // If the file cannot be opened, output stays on stderr and is not retried until
            // settings are applied again.
            if (FILE* f = std::fopen(g_settings.file.c_str(), "a")) g_out = f;
        }
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    std::fprintf(g_out, "%02d:%02d:%02d.%03ld [%ld] %s %s\n", t.tm_hour, t.tm_min, t.tm_sec,
                 ts.tv_nsec / 1000000, static_cast<long>(::syscall(SYS_gettid)),
                 level == kError ? "ERROR" : "INFO", text.c_str());
    std::fflush(g_out);
}

std::string vformat(const char* format, va_list ap) {
    if (!format) return {};
    char small[512];
    va_list copy;
    // vsnprintf consumes the list it is given, so the measuring pass uses a copy and ap stays
    // usable for the second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n excludes the terminator: 511 characters still fit in small, while 512 need the second pass
    // with a 513-byte buffer, whose terminator is then trimmed.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// One dumped line: printable bytes as they are, others as '.', and the value
// of an authorisation header replaced so credentials never reach the log.
std::string render_line(std::string_view line) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
    if (starts_with_nocase(trimmed, "authorization:") ||
        starts_with_nocase(trimmed, "proxy-authorization:")) {
        // Searched in the untrimmed line to keep its indentation: "  Authorization: Basic abc"
        // becomes "  Authorization: ********". The matched prefix guarantees a colon.
        auto colon = line.find(':');
        return std::string(line.substr(0, colon + 1)) + " ********";
    }
    std::string out;
    out.reserve(line.size());
    for (unsigned char c : line) out.push_back((c >= 0x20 && c < 0x7f) || c == '\t' ? char(c) : '.');
    return out;
}

}  // namespace

void ilog_info(const char* format, ...) {
    ensure_loaded();
    if (g_level.load() < kInfo) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(kInfo, text);
}

void ilog_error(const char* format, ...) {
    ensure_loaded();
    if (g_level.load() < kError) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(kError, text);
}

void ilog_infomem(const void* data, int length, int /*width*/) {
    ensure_loaded();
    // Checked before any work: this runs for every block a client receives.
    if (!g_mem.load(std::memory_order_relaxed) || g_level.load() < kInfo) return;
    if (!data || length <= 0) return;
    std::string_view block(static_cast<const char*>(data), static_cast<size_t>(length));
    std::string text = "memory block of " + std::to_string(length) + " bytes:";
    size_t pos = 0;
    // Splits at '\n' and drops one '\r' before it. "a\r\n\r\nb" gives "a", an empty line and "b";
    // a final newline adds no extra line.
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += "\n  ";
        text += render_line(line);
        pos = end + 1;
    }
    // The whole dump goes out as one emit, so other threads cannot write between its lines and the
    // sink sees a single string.
    emit(kInfo, text);
}

std::uint32_t ilog_win32apierror(std::uint32_t code, int /*flags*/) {
    if (code == 0) return 0;
    ensure_loaded();
    if (g_level.load() >= kError) {
        // The code as a Windows caller knows it, and what it means here.
        emit(kError, "system error " + std::to_string(code) + " (" +
                         cvn::platform::system_error_text(static_cast<DWORD>(code)) + ")");
    }
    // The code comes back unchanged even when the level suppresses the line.
    return code;
}

void set_capture_sink(CaptureSink sink) {
    std::lock_guard lk(g_lock);
    // Taking the lock waits for a running sink call to finish, so after this returns the old sink
    // is no longer called.
    g_sink = std::move(sink);
}

void reload_settings() {
    std::lock_guard lk(g_lock);
    apply_locked(read_env());
    g_loaded.store(true, std::memory_order_release);
}

}  // namespace cvn::log
