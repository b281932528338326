// The save and print buttons of the window on real recordings (made by the
// recorder from ffmpeg clips, decoded by the decoder component): the saved
// files reopened with QImage, the page printed to PDF and read back with
// pdftotext, and the Qt dialogs driven by timers.
#include "FrameActions.h"
#include "ImageDescWindow.h"
#include "windowtest.h"

#include <QAction>
#include <QFileDialog>
#include <QFocusEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>

#include <cvnkit/byteio.h>

#include <cmath>
#include <deque>

namespace cvn::halvin::testing {
namespace {

using tst::ClipCodec;
using tst::ClipRecipe;

// An odd width: rows of 1053 bytes, padded to 1056 in the bitmap file.
const ClipRecipe kOddMpeg4{ClipCodec::MPEG4, 351, 288, 20, 25, 0, ""};
const ClipRecipe kJpeg{ClipCodec::MJPEG, 176, 144, 20, 25, 0, ""};

// Makes one recording per codec and keeps it for the whole run, since encoding a clip is slow next
// to the tests themselves. The key is the codec alone, so a second recipe with the same codec
// would get the recording of the first. The returned reference stays valid because std::map does
// not move its elements when more are added.
const tst::RecordingFixture& recording(const ClipRecipe& r) {
    static tst::TempDir dir;
    static std::map<ClipCodec, tst::RecordingFixture> made;
    auto it = made.find(r.codec);
    if (it == made.end()) it = made.emplace(r.codec, tst::make_recording(dir, r, {"--start-ms", kStartMs})).first;
    return it->second;
}

// Stands in for the Qt dialogs and answers from queues filled by the test. An empty queue acts as
// the user cancelling, so a save that asks more often than the test planned comes to an end
// instead of waiting for input.
struct ScriptedDialogs : IFrameDialogs {
    std::deque<std::optional<std::string>> names;
    std::deque<Answer> answers;
    std::string comment;
    // Counts calls of save_file, including those answered with no name, so a test can tell that
    // the dialog came back.
    int save_dialogs = 0;
    std::optional<std::string> save_file(const SaveChoice&) override {
        ++save_dialogs;
        if (names.empty()) return std::nullopt;
        auto n = names.front();
        names.pop_front();
        return n;
    }
    Answer ask(const std::string&, const std::string&) override {
        if (answers.empty()) return Answer::Cancel;
        const Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string comments(const std::string&, const std::string&) override { return comment; }
};

class SavePrintWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qt_app();
        registry();
    }
    // Builds the window last, because its options take raw pointers to the prompt log, the dialogs
    // and the printer.
    void SetUp() override {
        // A zone with no bias and no daylight dates makes local time equal to UTC, so the printed
        // times do not depend on the machine's zone.
        TimeZoneRecord utc;
        utc.standard_name = "UTC";
        zones.set_current(utc);
        tst::write_file(dir.file("Yorel.txt"),
                        "115\tComments\n186\tNext\n220\tDate\n221\tTime\n222\tRecording\n223\tPicture\n"
                        "224\tRecording\n225\tFrame\n1034\tReplace the file\n");
        texts.load(dir.file("Yorel.txt"));
        // The callback takes the place of the print dialog: it turns the printer to a PDF file and
        // returns true to go on with printing.
        printer = std::make_unique<QtFramePrinter>(nullptr, [this](QPrinter& p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(QString::fromStdString(pdf));
            return true;
        });
        registry();
        window = std::make_unique<HalvinWindow>(
            texts, zones,
            HalvinWindow::Options{&prompt, open_tessel_recording,
                                  [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); }, nullptr,
                                  &dialogs, printer.get()});
    }
    // Opens the recording and shows frame 17, stopped (save and print on).
    void show_frame_17(const ClipRecipe& r) {
        // A void function, as the ASSERT macros need. A failure in here ends only this helper and
        // not the test that called it.
        window->show();
        ASSERT_TRUE(window->core().LoadRecording(recording(r).dsc));
        // Stopping comes before SetFrame so that playback cannot move the window on from frame 17.
        window->core().StopPlayer(false);
        window->core().SetFrame(17, true, true, false);
        ASSERT_EQ(window->core().shown_index(), 17);
        ASSERT_TRUE(window->action(Button::Save)->isEnabled());
    }
    // The -layout option keeps words that share a line on the page together, so a label and its
    // value can be searched as one string. The final dash sends the text to standard output.
    std::string pdf_text() {
        const auto r = tst::run_command("pdftotext -layout '" + pdf + "' -");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    tst::TempDir dir;
    // Initialised from dir, which therefore has to be declared above it.
    std::string pdf = dir.file("page.pdf");
    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    ScriptedDialogs dialogs;
    std::unique_ptr<QtFramePrinter> printer;
    // Declared last and so destroyed first, while the texts, zones, dialogs and printer it was
    // given still exist.
    std::unique_ptr<HalvinWindow> window;
};

TEST_F(SavePrintWindowTest, AJpegFrameIsSavedAsTheRecordingsStoredBytes) {
    show_frame_17(kJpeg);
    const std::string path = dir.file("Frame17.jpg");
    dialogs.names = {path};
    window->action(Button::Save)->trigger();
    std::vector<std::uint8_t> stored;
    ASSERT_GT(window->core().recording()->GetFrame(17, stored).length, 0);
    // Equality byte for byte shows that the JPEG was written as stored; decoding and encoding it
    // again would change the bytes.
    EXPECT_EQ(tst::read_file(path), std::string(stored.begin(), stored.end()));
    EXPECT_FALSE(QImage(QString::fromStdString(path)).isNull());
    EXPECT_TRUE(prompt.texts.empty());
}

TEST_F(SavePrintWindowTest, AnOddWidthMpeg4FrameIsSavedAsABitmapThatReopensAsTheShownPicture) {
    show_frame_17(kOddMpeg4);
    const CCVNM4Dib& shown = window->core().frame_bitmap();
    ASSERT_EQ(shown.Width(), 351);
    ASSERT_EQ(shown.Height(), 288);
    const std::string path = dir.file("Frame17.bmp");
    dialogs.names = {path};
    window->action(Button::Save)->trigger();

    const std::string file = tst::read_file(path);
    // The pixels start after 58 bytes and each of the 288 rows takes 1056: 58 + 304128 = 304186
    // bytes in all.
    ASSERT_EQ(file.size(), 58u + 1056u * 288u);
    const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
    // In the bitmap's file header the four bytes at offset 2 hold the file size and those at
    // offset 10 the start of the pixels.
    EXPECT_EQ(le32(b + 2), file.size());
    EXPECT_EQ(le32(b + 10), 58u);
    // BGR888 has the byte order of the shown bitmap, so rows can be compared directly.
    const QImage image = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_BGR888);
    ASSERT_EQ(image.size(), QSize(351, 288));
    // Compares 351 * 3 = 1053 bytes a row and leaves out the padding. Each side steps by its own
    // row length.
    for (int y = 0; y < 288; ++y)
        ASSERT_EQ(std::memcmp(image.constScanLine(y), shown.ImagePtr() + std::size_t(y) * shown.stride(), 351 * 3), 0)
            << "row " << y;
}

TEST_F(SavePrintWindowTest, ReplacingAsksNoShowsTheDialogAgainCancelKeepsYesReplaces) {
    show_frame_17(kOddMpeg4);
    const std::string path = dir.file("Frame17.bmp");
    tst::write_file(path, "old");
    // Two names are needed: No to the first question opens the dialog again, and Cancel to the
    // second ends the save with the old file untouched.
    dialogs.names = {path, path};
    dialogs.answers = {Answer::No, Answer::Cancel};
    window->action(Button::Save)->trigger();
    EXPECT_EQ(dialogs.save_dialogs, 2);
    EXPECT_EQ(tst::read_file(path), "old");

    // Both queues were used up by the first save, so this one starts afresh.
    dialogs.names = {path};
    dialogs.answers = {Answer::Yes};
    window->action(Button::Save)->trigger();
    EXPECT_EQ(tst::read_file(path).size(), 58u + 1056u * 288u);
}

TEST_F(SavePrintWindowTest, ThePrintedPageShowsTheDateTimeNameFrameAndWrappedComments) {
    show_frame_17(kOddMpeg4);
    // Wider than the picture (351 px at 96 dpi: 93 mm, 43 characters of
    // 2.1 mm at 10 points): two lines.
    dialogs.comment = "The night guard opened the loading door at eight and left it open for the van";
    window->action(Button::Print)->trigger();
    ASSERT_TRUE(prompt.texts.empty()) << prompt.texts.front();
    const std::string text = pdf_text();
    // The file time is turned into a date without a zone shift, which is right here only because
    // the fixture's zone is UTC.
    const DateValue local = FileTimeToDate(window->core().recording()->GetFrameInfo(17).date).date;
    const std::string name = window->core().recording()->RecName();
    ASSERT_FALSE(name.empty());
    for (const std::string& want : {"DATE: " + long_date_text(local), "TIME: " + time_text(local),
                                    "RECORDING: " + name, std::string("FRAME: 17"), std::string("PICTURE:"),
                                    std::string("eight and left it open for the van")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
    // The lines as the printer's face wraps them: the whole comment.
    const double limit = std::round(pixels_to_mm(351, printer->screen_dpi_x()));
    // Wraps with the limit and font size expected of the page, 351 / 96 * 25.4 = 92.87 mm rounded
    // to 93, so the lines can be looked up in the PDF.
    const auto lines = wrap_comment(dialogs.comment, limit, *printer, PrintFont{kCommentPoints, false});
    ASSERT_EQ(lines.size(), 2u);
    // The space at the break stays on the first line, making 43 characters. With "eight" it would
    // be 48, about 101 mm, which is too wide.
    EXPECT_EQ(lines[0], "The night guard opened the loading door at ");
    // Trailing blanks are cut before the search, since text taken from a PDF need not keep them at
    // a line's end.
    for (const std::string& line : lines)
        EXPECT_NE(text.find(line.substr(0, line.find_last_not_of(' ') + 1)), std::string::npos) << line;
    EXPECT_EQ(long_date_text(local), "Friday, 12 December 2025");
    // Frame 17 is 16 steps of 40 ms after the first, 640 ms, which does not show in a text of
    // whole seconds.
    EXPECT_EQ(time_text(local), "08:00:00");
    // One picture of the frame's size, in the Courier New metrics face.
    const auto images = tst::run_command("pdfimages -list '" + pdf + "'");
    EXPECT_NE(images.out.find("351   288"), std::string::npos) << images.out;
    const auto fonts = tst::run_command("pdffonts '" + pdf + "'");
    // Font names in a PDF are written without spaces, so the family name loses its own before the
    // search.
    EXPECT_NE(fonts.out.find(print_font_family().remove(' ').toStdString()), std::string::npos) << fonts.out;
}

TEST_F(SavePrintWindowTest, TheCommentsWindowGivesItsTextByNextAndNothingByItsCloseBox) {
    QtFrameDialogs real(window.get());
    // The timer is queued before comments() blocks in its modal loop, and fires inside that loop
    // once the window is active.
    QTimer::singleShot(0, [] {
        auto* w = dynamic_cast<ImageDescWindow*>(QApplication::activeModalWidget());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->windowTitle(), "Comments");
        EXPECT_EQ(w->next_button()->text(), "Next");
        w->text_box()->setPlainText("door open");
        // Focus selects the whole text, so typing replaces it.
        QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
        // Sent straight to the text box, so the check does not depend on the platform giving the
        // window real focus.
        QApplication::sendEvent(w->text_box(), &focus);
        EXPECT_EQ(w->text_box()->textCursor().selectedText(), "door open");
        w->next_button()->click();
    });
    EXPECT_EQ(real.comments("Comments", "Next"), "door open");
    QTimer::singleShot(0, [] {
        auto* w = dynamic_cast<ImageDescWindow*>(QApplication::activeModalWidget());
        ASSERT_TRUE(w);
        w->text_box()->setPlainText("never printed");
        w->close();
    });
    EXPECT_EQ(real.comments("Comments", "Next"), "");
}

TEST_F(SavePrintWindowTest, TheSaveDialogProposesTheFrameNameWithItsFilterAndAsksNoOverwriteItself) {
    QtFrameDialogs real(window.get());
    const std::string path = dir.file("chosen.bmp");
    // The file has to exist, or a dialog that asked about overwriting would have nothing to ask
    // and the test would not notice.
    tst::write_file(path, "old");
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(d->testOption(QFileDialog::DontConfirmOverwrite));
        EXPECT_EQ(d->nameFilters(), QStringList{"Windows Bitmap (*.bmp)"});
        ASSERT_FALSE(d->selectedFiles().isEmpty());
        EXPECT_TRUE(d->selectedFiles().front().endsWith("Frame17.bmp"));
        d->selectFile(QString::fromStdString(path));
        // Called by name because accept is protected in QFileDialog.
        QMetaObject::invokeMethod(d, "accept");
    });
    EXPECT_EQ(real.save_file(save_choice(kRecMPEG4, 17)), path);
    // Closing the dialog without a choice has to come back as no name at all, not as an empty one.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_EQ(real.save_file(save_choice(kRecJPEG, 3)), std::nullopt);
}

TEST_F(SavePrintWindowTest, TheReplaceQuestionHasYesNoAndCancel) {
    QtFrameDialogs real(window.get());
    for (auto [button, answer] : {std::pair{QMessageBox::Yes, Answer::Yes}, std::pair{QMessageBox::No, Answer::No},
                                  std::pair{QMessageBox::Cancel, Answer::Cancel}}) {
        // The init capture makes a plain variable of the structured binding, which C++17 does not
        // let a lambda capture directly.
        QTimer::singleShot(0, [button = button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            ASSERT_TRUE(box->button(button));
            box->button(button)->click();
        });
        EXPECT_EQ(real.ask("Replace the file x?", "Halvin"), answer);
    }
}

}  // namespace
}  // namespace cvn::halvin::testing
