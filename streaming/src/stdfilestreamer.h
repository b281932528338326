// A local file, or a numbered series of files, played as a video stream
// ("file" URLs): the bytes go to the video callback unchanged in 2048-byte
// chunks; the parser cuts and paces the frames by the announced rate.
#pragma once

#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class stdfilestreamer : public CVN_Tarnel {
public:
    stdfilestreamer();
    ~stdfilestreamer() override;

    int IsAudioEnabled() override { return 0; }
    int IsVideoEnabled() override { return 1; }

    static constexpr std::size_t kNameMax = 255;
    static constexpr std::size_t kPatternMax = 11;
    static constexpr std::size_t kFormatMax = 31;
    static constexpr int kChunk = 2048;

    // The "INC_EXT" pattern comes from outside: it is a printf format only
    // when it holds exactly one integer conversion ("%[flags][width]
    // [.precision]d|i|u|o|x|X", width and precision at most two digits)
    // besides "%%" literals, and at most kPatternMax characters.
    static bool valid_pattern(const std::string& pattern);
    // The conversion character of a valid pattern, 0 for an invalid one.
    static char pattern_conversion(const std::string& pattern);
    // The file name of a series member: `name` cut before the first '.' of
    // its last path component, then `pattern` formatted with `number`.
    // Empty when the pattern is not valid or the result is longer than
    // kNameMax.
    static std::string numbered_name(const std::string& name, const std::string& pattern, int number);
    // The file path of a "file" URL: the text after "file://" up to the
    // first '?'; empty when the URL has no such text.
    static std::string path_of_url(const std::string& url);

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;
    void FileReadproc();

    cvn::platform::Event m_stopEvent{true, true};
    cvn::platform::Event m_startEvent{true, false};
    cvn::platform::Thread m_thread;
    std::string m_fileName;
    int m_loop = 0;
    std::string m_pattern;  // empty for a single file
    int m_first = 0;
    std::string m_format;
};

}  // namespace cvn::tarnel
