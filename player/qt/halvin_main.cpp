// Halvin, the recording player. Without an argument the window opens empty
// and its open button asks for a recording; with a recording's .dsc it opens
// that one at once, and with --play first it also starts playing it at
// normal speed; --loop after --play plays it again from the first frame
// each time it ends (a recording shown on a wall of screens for hours).
//
//   Halvin [--play [--loop]] [NAME.dsc]
//
// Exit status: 0 after the window was closed, and after --help (the usage
// printed on stdout); 2 after a command line it does not take (the usage
// on stderr), and when the recording
// given could not be opened (the window is unloaded, as after a failed open
// from the dialog); 1 when the program could not start, among others when
// there is no display to open the window on.
#include "AudioOutput.h"
#include "HalvinWindow.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

using namespace cvn::halvin;

namespace {

constexpr const char* kUsage =
    "usage: Halvin [--play [--loop]] [NAME.dsc]\n"
    "  NAME.dsc  a recording (tessel-record makes them) opened at once; without one the\n"
    "            open button asks for it\n"
    "  --play    start playing it at normal speed\n"
    "  --loop    with --play: play it again from the first frame each time it ends\n"
    "  -h, --help  this text\n"
    "The decoder component Vexal.Vexal.1 is looked up in the registry folder CVN_REGISTRY\n"
    "names (a build tree registers it in build/registry). CVN_TRACE=1 writes the player's\n"
    "log to stderr.\n";

QtMessageHandler g_qt_messages = nullptr;

// Qt ends the program (abort) when no platform plugin starts, which without
// a display is the common case: the program says why and exits instead.
void startup_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (g_qt_messages) g_qt_messages(type, context, text);
        return;
    }
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "Halvin: no display to open the window on (DISPLAY=%s); run it on an X display, under "
                 "xvfb-run, or with QT_QPA_PLATFORM=offscreen\n",
                 display ? display : "");
    std::fflush(stderr);
    std::_Exit(1);
}

struct CommandLine {
    bool play = false;
    bool loop = false;
    const char* recording = nullptr;
};

// Qt has taken its own options (-platform, -display, ...) out of argv by now.
bool parse(int argc, char** argv, CommandLine& out) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--play") == 0) out.play = true;
        else if (std::strcmp(argv[i], "--loop") == 0) out.loop = true;
        else if (argv[i][0] == '-' || out.recording) return false;
        else out.recording = argv[i];
    }
    return !out.loop || (out.play && out.recording);
}

}  // namespace

int main(int argc, char** argv) {
    // Asking for the usage needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    try {
        g_qt_messages = qInstallMessageHandler(startup_messages);
        QApplication app(argc, argv);
        qInstallMessageHandler(g_qt_messages);
        CommandLine line;
        if (!parse(argc, argv, line)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        LanguageTexts texts;
        LoadLanguage(texts, QCoreApplication::applicationDirPath().toStdString(),
                     [](const std::string& text, const std::string& title) {
                         QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
                     });
        // The zones key of the NT platform, as the player always finds it here.
        TimeZones zones(true);
        HalvinWindow window(texts, zones,
                            HalvinWindow::Options{nullptr, open_tessel_recording,
                                                  [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); },
                                                  sdl_audio_factory(&app, zones)});
        window.show();
        if (line.recording) {
            if (!window.core().LoadRecording(line.recording)) return 2;
            if (line.play) window.core().PlayerButtonClick(Button::Play);
            if (line.loop) window.play_in_a_loop();
        }
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Halvin: cannot start: %s\n", e.what());
        return 1;
    }
}
