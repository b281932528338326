/*
 * Plays a local file, or a numbered series of files, to the video callback from a reader thread.
 * OnConnect takes the file name and options from the URL and starts the thread, which then waits
 * until OnStart sets the start event. OnDisconnect sets the stop event and joins, whether the
 * thread is still waiting or already reading. Once started, the reader reports SC_STARTED and
 * finally either SC_ENDED or SC_ERROR.
 */
#include "stdfilestreamer.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include <brevik.h>
#include <cvnkit/byteio.h>

namespace cvn::tarnel {

namespace {
constexpr int kStartWaitMs = 100;

struct FormatRow {
    const char* name;
    int kind;
    int codec;
};
constexpr FormatRow kFormats[] = {
    {"MPEG4", TSK_BITSTREAM, TC_MPEG4},
    {"MJPEG", TSK_BITSTREAM, TC_JPEG},
    {"H264", TSK_BITSTREAM, TC_H264},
    {"MXPEG", TSK_MXPEG, TC_MXPEG},
};

// Up to two digits at p; returns the position after them.
std::size_t skip_digits(const std::string& s, std::size_t p) {
    // Stopping after two digits keeps widths and precisions at 99 or less, which bounds the text
    // numbered_name has to hold. A third digit is left for the caller to reject.
    for (int i = 0; i < 2 && p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])); ++i) ++p;
    return p;
}

// Closes the file on every way out of a series member.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};
}  // namespace

stdfilestreamer::stdfilestreamer() = default;

// The reader thread uses this object's members, so it must be joined before they are destroyed.
stdfilestreamer::~stdfilestreamer() { stdfilestreamer::OnDisconnect(); }

bool stdfilestreamer::valid_pattern(const std::string& p) { return pattern_conversion(p) != 0; }

// Returns the conversion letter, or 0 when the pattern cannot be used. The pattern becomes a
// snprintf format with a single integer argument, so "%03d" passes while "%s", "%ld", "%*d" and
// "%d%d" are refused, as is a pattern without a conversion.
char stdfilestreamer::pattern_conversion(const std::string& p) {
    if (p.size() > kPatternMax) return 0;
    int conversions = 0;
    char conversion = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') continue;
        ++i;
        // "%%" prints a percent sign and takes no argument, so it does not count.
        if (i < p.size() && p[i] == '%') continue;
        while (i < p.size() && std::string_view("-+ 0#").find(p[i]) != std::string_view::npos) ++i;
        i = skip_digits(p, i);
        if (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i]))) return 0;
        if (i < p.size() && p[i] == '.') {
            i = skip_digits(p, i + 1);
            if (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i]))) return 0;
        }
        if (i >= p.size() || std::string_view("diuoxX").find(p[i]) == std::string_view::npos) return 0;
        conversion = p[i];
        ++conversions;
    }
    return conversions == 1 ? conversion : 0;
}

// Replaces the extension with the expanded pattern: "/rec/cam.h264" with "_%03d.h264" and 7 gives
// "/rec/cam_007.h264". The dot is searched only in the last path component, so dots in directory
// names stay. An empty result means no usable name.
std::string stdfilestreamer::numbered_name(const std::string& name, const std::string& pattern, int number) {
    const char conversion = pattern_conversion(pattern);
    if (!conversion) return {};
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t component = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.find('.', component);
    std::string out = name.substr(0, dot);
    // At most 11 pattern characters with two-digit widths: 128 bytes hold
    // any expansion.
    char part[128];
    // The u, o, x and X conversions expect an unsigned argument, so the number is passed in the
    // matching type.
    const bool isSigned = conversion == 'd' || conversion == 'i';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The pattern was checked above to hold exactly one integer conversion.
    const int n = isSigned ? std::snprintf(part, sizeof part, pattern.c_str(), number)
                           : std::snprintf(part, sizeof part, pattern.c_str(), static_cast<unsigned>(number));
#pragma GCC diagnostic pop
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof part) return {};
    out += part;
    if (out.size() > kNameMax) return {};
    return out;
}

std::string stdfilestreamer::path_of_url(const std::string& url) {
    const std::size_t at = ifind(url, "file://");
    if (at == std::string::npos) return {};
    std::string path = url.substr(at + 7);
    return path.substr(0, path.find('?'));
}

int stdfilestreamer::OnConnect() {
    // The previous reader must be gone before its events are reset and the members it reads are
    // changed. The resets come second because OnDisconnect leaves the stop event set, which would
    // end the new thread at once.
    stdfilestreamer::OnDisconnect();
    m_stopEvent.reset();
    m_startEvent.reset();
    if (!(m_flags & TF_VIDEO)) return 0;
    const std::string name = path_of_url(m_videoUrl);
    if (name.empty()) {
        cvn::log::ilog_error("File stream: the URL names no file");
        return 0;
    }
    if (name.size() > kNameMax) {
        cvn::log::ilog_error("File stream: the file name is longer than %zu characters", kNameMax);
        return 0;
    }
    const char* query = m_videoUrl.c_str();
    int fps = 25;
    _get_int_uri_param(query, "FPS", &fps);
    m_loop = 0;
    _get_int_uri_param(query, "LOOP", &m_loop);
    m_first = 0;
    _get_int_uri_param(query, "INC_START", &m_first);
    char value[256] = {};
    m_pattern.clear();
    if (_get_uri_param(query, "INC_EXT", value, sizeof value)) {
        m_pattern = value;
        // Checked here, before the thread can use it as a format. An empty m_pattern means a
        // single file.
        if (!valid_pattern(m_pattern)) {
            cvn::log::ilog_error("File stream: INC_EXT must hold exactly one integer conversion");
            return 0;
        }
    }
    std::string format = "MJPEG";
    value[0] = 0;
    if (_get_uri_param(query, "VFORMAT", value, sizeof value)) format = value;
    const FormatRow* row = nullptr;
    for (const FormatRow& r : kFormats)
        if (iequals(format, r.name)) row = &r;
    if (!row || format.size() > kFormatMax) {
        cvn::log::ilog_error("File stream: unknown VFORMAT");
        return 0;
    }
    m_fileName = name;
    m_format = row->name;
    m_props.streamkind = row->kind;
    m_props.videocodec = row->codec;
    m_props.framerate = fps;
    // Started last: the reader uses the name, pattern, loop flag and first number without a lock.
    if (!m_thread.start([this] { FileReadproc(); })) {
        cvn::log::ilog_error("File stream: cannot start the reader thread");
        return 0;
    }
    return 1;
}

int stdfilestreamer::OnStart() {
    // Gives a stop request up to 100 ms to arrive before the reader is released. The caller is
    // held for that time, and the result is 1 either way.
    if (!m_stopEvent.wait(kStartWaitMs)) m_startEvent.set();
    return 1;
}

void stdfilestreamer::OnDisconnect() {
    // Must come before the join, because the reader may be in an endless wait that only an event
    // can finish.
    m_stopEvent.set();
    m_thread.join();
}

void stdfilestreamer::FileReadproc() {
    // Index 1 is the start event. A stop before the start ends the thread without any
    // notification.
    if (cvn::platform::wait_any({&m_stopEvent, &m_startEvent}, cvn::platform::kInfinite) != 1) return;
    _notify(SC_STARTED, MEDIA_VIDEO);
    int number = m_first;
    int result = 0;
    bool opened = false;
    bool lastReadOk = false;
    std::vector<char> chunk(kChunk);
    while (true) {
        const std::string name = m_pattern.empty() ? m_fileName : numbered_name(m_fileName, m_pattern, number);
        File file;
        // An empty name from numbered_name is handled like a file that cannot be opened.
        file.f = name.empty() ? nullptr : std::fopen(name.c_str(), "rb");
        opened = file.f != nullptr;
        lastReadOk = false;
        if (!opened) cvn::log::ilog_info("File stream: cannot open the next file");
        // Bytes since the last rewind: an empty file is never looped.
        long sinceRewind = 0;
        while (opened && !m_stopEvent.is_set()) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.f);
            if (n > 0) {
                lastReadOk = true;
                sinceRewind += static_cast<long>(n);
                DataRecivedCallback cb = nullptr;
                void* ctx = nullptr;
                // Fetched again for each chunk, so nothing is kept from an earlier one.
                _videocallback(&cb, &ctx);
                // A non-zero result does not interrupt this file, and the next chunk's result
                // replaces it. The last one decides whether a series goes on and whether the end
                // is reported as good.
                if (cb) result = cb(ctx, nullptr, chunk.data(), static_cast<int>(n));
                continue;
            }
            // fread gives 0 both at the end of the file and on an error; only ferror tells them
            // apart.
            if (std::ferror(file.f)) {
                cvn::log::ilog_error("File stream: read failed");
                lastReadOk = false;
                break;
            }
            lastReadOk = true;
            // LOOP applies to a single file only; a series moves on to its next number instead.
            if (m_loop && m_pattern.empty() && sinceRewind > 0) {
                std::rewind(file.f);
                sinceRewind = 0;
                continue;
            }
            break;
        }
        ++number;
        // A series runs until a number has no file that opens. With INC_START=5 and files 5 and 6
        // present, the attempt at 7 ends it, and because opened is then false the end is reported
        // as SC_ERROR.
        if (!m_pattern.empty() && opened && !m_stopEvent.is_set() && result == 0) continue;
        break;
    }
    // A stop request counts as a good end even when it came between reads.
    const bool good = result == 0 && opened && (lastReadOk || m_stopEvent.is_set());
    _notify(good ? SC_ENDED : SC_ERROR, MEDIA_VIDEO);
}

}  // namespace cvn::tarnel
