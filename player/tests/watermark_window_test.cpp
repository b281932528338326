// The watermark button in the real window (offscreen): the password dialog
// answered from timer callbacks, the progress bar sampled from the
// messages the check lets run.
#include "PasswordDialog.h"
#include "windowtest.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <functional>

using namespace cvn::halvin;
using namespace cvn::halvin::testing;

namespace {

constexpr const char* kPassword = "open-sesame";  // its first 8 characters make the key

// What a timer does to the password dialog when it is up: one step per
// showing of the dialog.
using DialogStep = std::function<void(PasswordDialog&)>;

void press(QWidget* w, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
}

DialogStep type_and_enter(const std::string& text) {
    return [text](PasswordDialog& d) {
        d.field()->setText(QString::fromStdString(text));
        press(d.field(), Qt::Key_Return);
    };
}
DialogStep type_and_click_ok(const std::string& text) {
    return [text](PasswordDialog& d) {
        d.field()->setText(QString::fromStdString(text));
        d.ok_button()->click();
    };
}
DialogStep escape() {
    return [](PasswordDialog& d) { press(d.field(), Qt::Key_Escape); };
}

struct Sampled {
    std::vector<int> bar;             // distinct bar values in the order seen
    int main_enabled_samples = 0;     // samples taken while the main window was enabled
    int samples = 0;
    std::vector<std::string> labels;  // Label1 and the message of each dialog shown
    bool echo_is_password = true;
    bool frameless = true;
};

class WatermarkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        ASSERT_TRUE(texts.load(tst::source_dir() + "/player/texts/Yorel.txt"));
        tst::ClipRecipe recipe;
        recipe.frames = 200;
        dsc = tst::make_recording(dir, recipe, {"--watermark", "--watermark-password", kPassword}).dsc;
        window = make_window(texts, zones, &prompt);
        window->show();
        ASSERT_TRUE(window->core().LoadRecording(dsc));
    }

    // Presses the watermark button with `steps` answering the dialog, and
    // samples the window meanwhile.
    Sampled run(std::vector<DialogStep> steps) {
        Sampled s;
        std::size_t next = 0;
        PasswordDialog* answered = nullptr;
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (auto* d = dynamic_cast<PasswordDialog*>(QApplication::activeModalWidget())) {
                // One step per showing: the dialog hides in between.
                if (d == answered || next >= steps.size()) return;
                answered = d;
                s.labels.push_back(d->caption_label()->text().toStdString());
                s.labels.push_back(d->message_label()->text().toStdString());
                s.echo_is_password = s.echo_is_password && d->field()->echoMode() == QLineEdit::Password;
                s.frameless = s.frameless && (d->windowFlags() & Qt::FramelessWindowHint);
                steps[next++](*d);
                QTimer::singleShot(0, [&] { answered = nullptr; });
                return;
            }
            if (auto* bar = window->findChild<QProgressBar*>("Pb")) {
                ++s.samples;
                if (window->isEnabled()) ++s.main_enabled_samples;
                if (s.bar.empty() || s.bar.back() != bar->value()) s.bar.push_back(bar->value());
            }
        });
        tick.start();
        window->action(Button::Watermark)->trigger();
        tick.stop();
        EXPECT_EQ(next, steps.size()) << "every answer was used";
        return s;
    }

    std::string passed_text() const {
        return texts.GetLangString(kTextCheckPassed) + "\r\n" + texts.GetLangString(kTextFramesUnchanged);
    }

    tst::TempDir dir;
    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    std::string dsc;
    std::unique_ptr<HalvinWindow> window;
};

}  // namespace

TEST_F(WatermarkWindowTest, TheBarMovesFrameByFrameAndTheCheckPasses) {
    // First an empty OK (asked again), then the password with Enter.
    const Sampled s = run({type_and_click_ok(""), type_and_enter(kPassword)});
    EXPECT_EQ(prompt.texts, std::vector<std::string>{passed_text()});
    ASSERT_EQ(s.labels.size(), 4u);
    EXPECT_EQ(s.labels[0], texts.GetLangString(kTextPasswordLabel));
    EXPECT_EQ(s.labels[1], texts.GetLangString(kTextPasswordMessage));
    EXPECT_TRUE(s.echo_is_password);
    EXPECT_TRUE(s.frameless);
    // Sampled from the messages run after each frame: many values between
    // 0 and 100, rising.
    EXPECT_GT(s.samples, 20);
    EXPECT_GT(s.bar.size(), 20u);
    EXPECT_TRUE(std::is_sorted(s.bar.begin(), s.bar.end()));
    EXPECT_GT(std::count_if(s.bar.begin(), s.bar.end(), [](int v) { return v > 0 && v < 100; }), 20);
    EXPECT_EQ(s.main_enabled_samples, 0) << "the main window is disabled during the check";
    EXPECT_TRUE(window->isEnabled());
    EXPECT_EQ(window->findChild<QProgressBar*>("Pb"), nullptr) << "the progress window is gone";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WatermarkWindowTest, EscapeGivesUpWithoutAReportAndAWrongPasswordReports1029) {
    Sampled s = run({escape()});
    EXPECT_TRUE(prompt.texts.empty());
    EXPECT_TRUE(s.bar.empty());
    EXPECT_TRUE(window->isEnabled());

    s = run({type_and_enter("the wrong one")});
    EXPECT_EQ(prompt.texts, std::vector<std::string>{texts.GetLangString(kTextNoFrameVerified)});
    EXPECT_TRUE(window->isEnabled());
    EXPECT_EQ(window->findChild<QProgressBar*>("Pb"), nullptr);
}
