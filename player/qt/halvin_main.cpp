// Halvin, the recording player. Without an argument the window opens empty
// and its open button asks for a recording; with a recording's .dsc it opens
// that one at once.
//
// Exit status: 0 after the window was closed; 2 when the recording given
// could not be opened (the window is unloaded, as after a failed open from
// the dialog); 1 when the program could not start.
#include "HalvinWindow.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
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
                                                  nullptr});
        window.show();
        if (argc > 1 && !window.core().LoadRecording(argv[1])) return 2;
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Halvin: cannot start: %s\n", e.what());
        return 1;
    }
}
