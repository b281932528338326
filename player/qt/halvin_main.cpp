// Halvin, the recording player. Without an argument the window opens empty
// and its open button asks for a recording; with a recording's .dsc it opens
// that one at once, and with --play first it also starts playing it at
// normal speed.
//
//   Halvin [--play] [NAME.dsc]
//
// Exit status: 0 after the window was closed; 2 when the recording given
// could not be opened (the window is unloaded, as after a failed open from
// the dialog); 1 when the program could not start.
#include "AudioOutput.h"
#include "HalvinWindow.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <exception>

using namespace cvn::halvin;

int main(int argc, char** argv) {
    try {
        QApplication app(argc, argv);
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
        bool play = false;
        const char* recording = nullptr;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--play") == 0) play = true;
            else recording = argv[i];
        }
        if (recording) {
            if (!window.core().LoadRecording(recording)) return 2;
            if (play) window.core().PlayerButtonClick(Button::Play);
        }
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Halvin: cannot start: %s\n", e.what());
        return 1;
    }
}
