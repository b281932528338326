// The log library's lines while a test runs, with memory dumps of the
// network blocks switched on (CVN_LOG_MEM): what a test greps for secrets.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <brevik_capture.h>

namespace cvn::tarnel::makers {

// Every line of the log library while the object lives, with memory dumps
// of the network blocks switched on (CVN_LOG_MEM).
class DumpingLog {
public:
    DumpingLog() {
        if (const char* level = std::getenv("CVN_LOG_LEVEL")) m_level = level;
        ::setenv("CVN_LOG_LEVEL", "info", 1);
        ::setenv("CVN_LOG_MEM", "1", 1);
        cvn::log::reload_settings();
        cvn::log::set_capture_sink([this](const std::string& line) {
            std::lock_guard l(m_lock);
            m_text += line + "\n";
        });
    }
    ~DumpingLog() {
        cvn::log::set_capture_sink(nullptr);
        ::unsetenv("CVN_LOG_MEM");
        if (m_level) ::setenv("CVN_LOG_LEVEL", m_level->c_str(), 1);
        else ::unsetenv("CVN_LOG_LEVEL");
        cvn::log::reload_settings();
    }
    std::string text() {
        std::lock_guard l(m_lock);
        return m_text;
    }
    // What was logged since the last take.
    std::string take() {
        std::lock_guard l(m_lock);
        return std::exchange(m_text, {});
    }

private:
    std::mutex m_lock;
    std::string m_text;
    std::optional<std::string> m_level;
};

}  // namespace cvn::tarnel::makers
