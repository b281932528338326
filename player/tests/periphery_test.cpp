// The window's periphery under the offscreen platform, on recordings made
// by the recorder: toolbars and layout, the speed menu on right clicks,
// the magnifier, the volume slider, the event label and markers.
#include "windowtest.h"

#include "MarkerStrip.h"
#include "PopupMenu.h"
#include "VolumeSlider.h"
#include "ZoomWindow.h"

#include <QAction>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>

#include <fstream>

namespace cvn::halvin::testing {
namespace {

// 176 x 144, 2 s, with two event texts and one second of G.711 audio.
const tst::RecordingFixture& eventful() {
    // Both statics live until the process ends, and the folder, constructed first, is destroyed
    // after the fixture. The recording is made once, on the first call, and its files stay
    // readable for the tests that load it.
    static tst::TempDir dir;
    static const tst::RecordingFixture f = [] {
        const std::string audio = dir.path() + "/silence.ulaw";
        // In G.711 mu-law the byte 0xFF is a zero sample, and at 8000 one-byte samples a second
        // 8000 bytes last one second. The stream is a temporary, so it is closed and flushed at
        // the end of this statement, before the recorder reads the file.
        std::ofstream(audio, std::ios::binary) << std::string(8000, '\xff');
        // The spaces around the first text are deliberate: the label test expects them trimmed.
        // The two events at 0 ms and 1000 ms also fix the marker positions and the frames that the
        // text buttons jump to.
        return tst::make_recording(dir, kSmallH264,
                                   {"--start-ms", kStartMs, "--event", "0:  gate opened  ", "--event", "1000:door",
                                    "--audio", audio + "@0"});
    }();
    return f;
}

// Keeps each volume it is given, in order, and reports the last one back. It starts at 37, so a
// slider that shows 37 must have asked the player.
struct VolumeAudio : IAudioPlayer {
    std::vector<int> set;
    std::uint8_t volume = 37;
    void StopPlay() override {}
    std::int32_t SetPositionUTC(FileTime) override { return 0; }
    void Play() override {}
    FileTime PlayTime() override { return 0; }
    void SetVolume(std::uint8_t v) override {
        set.push_back(v);
        volume = v;
    }
    std::uint8_t Volume() override { return volume; }
};

class HalvinPeripheryTest : public ::testing::Test {
protected:
    // Runs once for the suite. The application object has to exist before a widget is made, and
    // the shared recording is built here, ahead of the first test.
    static void SetUpTestSuite() {
        qt_app();
        registry();
        eventful();
    }
    // Each test gets a new window with the recording already loaded, so no button state or speed
    // carries over from another test. The zone is set to UTC to keep times independent of the
    // machine.
    void SetUp() override {
        TimeZoneRecord utc;
        utc.standard_name = "UTC";
        zones.set_current(utc);
        texts.load(tst::source_dir() + "/player/texts/Yorel.txt");
        window = std::make_unique<HalvinWindow>(
            texts, zones,
            HalvinWindow::Options{&prompt, open_tessel_recording,
                                  [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); },
                                  [this](IRecording&) {
                                      // The window takes ownership through the returned pointer;
                                      // the test keeps a borrowed one to look at the calls. It
                                      // stays null until a recording makes the window ask for a
                                      // player.
                                      auto a = std::make_unique<VolumeAudio>();
                                      audio = a.get();
                                      return a;
                                  }});
        window->show();
        ASSERT_TRUE(window->core().LoadRecording(eventful().dsc));
        run_events(100);
    }
    // Works for buttons of the player toolbar only. For an action that sits elsewhere
    // widgetForAction gives null, the cast passes it on, and the caller has to check it.
    QToolButton* button(Button b) {
        return qobject_cast<QToolButton*>(window->player_toolbar()->widgetForAction(window->action(b)));
    }

    // The window is declared last and so destroyed first, while the prompt it holds a pointer to
    // still exists. Keep that order when adding members.
    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    VolumeAudio* audio = nullptr;
    std::unique_ptr<HalvinWindow> window;
};

// Separators become "|", so that one comparison checks the order and the grouping of the buttons
// together.
std::vector<std::string> names_in_order(QToolBar* bar) {
    std::vector<std::string> names;
    for (QAction* a : bar->actions()) names.push_back(a->isSeparator() ? "|" : a->objectName().toStdString());
    return names;
}

TEST_F(HalvinPeripheryTest, TheToolbarsHoldTheirButtonsInTableOrderWithSeparators) {
    EXPECT_EQ(names_in_order(window->findChild<QToolBar*>("tlbFrameView")),
              (std::vector<std::string>{"open", "|", "print", "save", "|", "stretch", "fit", "|", "zoom", "|",
                                        "watermark"}));
    EXPECT_EQ(names_in_order(window->player_toolbar()),
              (std::vector<std::string>{"play", "fback", "fford", "pause", "stop", "vol", "prevtxt", "nexttxt"}));
    for (QToolButton* b : window->player_toolbar()->findChildren<QToolButton*>()) EXPECT_TRUE(b->autoRaise());
    const QIcon icon = window->action(Button::Play)->icon();
    // The icon is drawn at 16 pixels in each mode and the pixels are compared, since an icon
    // object alone does not tell whether its disabled and hot images really differ.
    EXPECT_NE(icon.pixmap(16, QIcon::Normal).toImage(), icon.pixmap(16, QIcon::Disabled).toImage());
    EXPECT_NE(icon.pixmap(16, QIcon::Normal).toImage(), icon.pixmap(16, QIcon::Active).toImage()) << "hot image";
    EXPECT_TRUE(window->action(Button::Vol)->isEnabled()) << "the recording has audio";
}

TEST_F(HalvinPeripheryTest, AWindowLowerThanTheBarsHasNoPictureAndNoWindowBitmap) {
    // At 30 pixels below the minimum height the picture area must stop at 0 and not turn negative.
    // At 50 above it the area is exactly 50 high, so the minimum is just what the bars take up.
    window->resize(400, window->MinWndHeight() - 30);
    run_events(50);
    EXPECT_EQ(window->picture_area().h, 0);
    EXPECT_FALSE(window->core().window_bitmap().has_picture());
    EXPECT_EQ(window->picture_widget()->height(), 0);
    window->resize(400, window->MinWndHeight() + 50);
    run_events(50);
    EXPECT_EQ(window->picture_area().h, 50);
    EXPECT_TRUE(window->core().window_bitmap().has_picture());
}

TEST_F(HalvinPeripheryTest, ARightClickOverFfordShowsTheSpeedMenuAndOverPlayNothing) {
    struct Case {
        Button over;
        bool shows;
    } cases[] = {{Button::Play, false}, {Button::FFord, true}, {Button::FBack, true}, {Button::Stop, false}};
    for (const Case& c : cases) {
        QToolButton* b = button(c.over);
        ASSERT_TRUE(b);
        // The events carry the button's centre in local and in global coordinates. In the release
        // the right button is the one that changed, while the set of buttons still held is already
        // empty.
        const QPointF at(b->width() / 2.0, b->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, b->mapToGlobal(at), Qt::RightButton, Qt::RightButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, b->mapToGlobal(at), Qt::RightButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(b, &press);
        QCoreApplication::sendEvent(b, &release);
        run_events(50);
        EXPECT_EQ(window->speed_menu()->isVisible(), c.shows) << window->action(c.over)->objectName().toStdString();
        // Without this a menu left open by FFord would satisfy the FBack case without its click
        // having done anything, and would then fail the Stop case.
        window->speed_menu()->hide();
    }
}

TEST_F(HalvinPeripheryTest, ChoosingX1Over8WhilePlayingForwardsGoesOnForwardsAndShowsIt) {
    window->action(Button::FFord)->trigger();
    ASSERT_TRUE(window->action(Button::FFord)->isChecked());
    PopupMenu& pum = window->popup_menu();
    // One PopupMenu serves several stored sets, and Restore fills it with the named one. Indexes
    // count from 1 and include the separator, whose key is empty.
    ASSERT_TRUE(pum.Restore("PLAYSPEED"));
    EXPECT_EQ(pum.count(), 11);
    EXPECT_EQ(pum.KeyOfIndex(6), "") << "the separator";
    pum.Click(pum.IndexOfKey("PlaySpeed#1/8"));
    EXPECT_EQ(window->core().speed_factor(), (SpeedFactor{1, 8}));
    EXPECT_TRUE(window->action(Button::FFord)->isChecked());
    EXPECT_FALSE(window->core().playing_backwards());
    // The label is looked up by its text, so a null here means that no label in the window shows
    // the chosen speed.
    QLabel* speed = nullptr;
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->text() == "X1/8") speed = l;
    ASSERT_TRUE(speed);
    EXPECT_TRUE(speed->isVisible());
    // Restoring replaces the items and does not append to them: the count falls from 11 to 1, and
    // index 1 now stands for a key of the other set.
    ASSERT_TRUE(pum.Restore("TRANSCODE"));
    EXPECT_EQ(pum.count(), 1);
    EXPECT_EQ(pum.KeyOfIndex(1), "TranscodeProps");
    pum.Click(1);  // not a speed: nothing changes
    EXPECT_EQ(window->core().speed_factor(), (SpeedFactor{1, 8}));
    window->action(Button::FFord)->trigger();
}

TEST_F(HalvinPeripheryTest, TheMagnifierShowsTheFramesPixelsAtTheFactorAroundThePointer) {
    window->action(Button::Zoom)->trigger();
    ZoomWindow* zoom = window->magnifier();
    ASSERT_TRUE(zoom);
    run_events(50);
    EXPECT_EQ(zoom->factor(), 2);
    EXPECT_EQ(zoom->m_StretchMode, kColorOnColor);
    // The client area is 256 pixels wide, so at factor 2 it covers 256 / 2 = 128 frame pixels.
    EXPECT_EQ(zoom->ZoomAreaWidth(), 128);
    EXPECT_EQ(zoom->ZoomAreaHeight(), 128);
    EXPECT_TRUE(zoom->windowFlags() & Qt::WindowStaysOnTopHint);

    // The pointer at the picture's top-left corner: the frame's top-left
    // 128 x 128 pixels, each shown as 2 x 2.
    const QPoint corner = window->picture_widget()->geometry().topLeft();
    // The event goes to the window and not to the picture widget, so its position is in window
    // coordinates. The image is read straight after sendEvent, without running the event loop: the
    // magnifier has to draw within the move itself.
    QMouseEvent move(QEvent::MouseMove, QPointF(corner), window->mapToGlobal(QPointF(corner)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &move);
    const QImage shown = zoom->shown().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(shown.size(), QSize(256, 256));
    const CCVNM4Dib& frame = window->core().frame_bitmap();
    ASSERT_EQ(frame.Width(), 176);
    int mismatches = 0;
    // The steps 7 and 5 are odd, so even and odd client coordinates both occur and both halves of
    // the doubled pixels are sampled. Client pixel (35, 49) must show frame pixel (17, 24). The
    // frame stores blue first and the converted image red first, hence the crossed indexes.
    for (int y = 0; y < 256; y += 7)
        for (int x = 0; x < 256; x += 5) {
            const std::uint8_t* bgr = frame.ImagePtr() + std::size_t(y / 2) * frame.stride() + std::size_t(x / 2) * 3;
            const uchar* rgb = shown.constScanLine(y) + x * 3;
            if (rgb[0] != bgr[2] || rgb[1] != bgr[1] || rgb[2] != bgr[0]) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0);

    // A drawn frame repaints it, at the pointer.
    QCursor::setPos(window->mapToGlobal(corner + QPoint(100, 100)));
    // Taken after the cursor has moved but before the slider draws frame 2, so the copy keeps the
    // old pixels for the comparison.
    const QImage before = zoom->shown();
    window->slider()->setValue(2);
    run_events(50);
    EXPECT_NE(zoom->shown(), before);
}

TEST_F(HalvinPeripheryTest, ChoosingEightTimesThenSoftChecksBothAndUnchecksTheirSiblings) {
    window->action(Button::Zoom)->trigger();
    ZoomWindow* zoom = window->magnifier();
    ASSERT_TRUE(zoom);
    PopupMenu& m = zoom->menu();
    // Factor and stretch mode are two separate groups. The second click must uncheck only its own
    // sibling and leave the factor at 8.
    m.Click(m.IndexOfKey("Zoom8X"));
    m.Click(m.IndexOfKey("BltModeSoft"));
    EXPECT_EQ(zoom->factor(), 8);
    EXPECT_EQ(zoom->m_StretchMode, kHalftone);
    EXPECT_EQ(zoom->ZoomAreaWidth(), 32);
    // The set is fetched again from the store before it is checked, so the marks must have been
    // kept there and not just in the items on display.
    ASSERT_TRUE(m.Restore("ZOOM"));
    struct Item {
        const char* key;
        bool checked;
    } items[] = {{"BltModeNormal", false}, {"BltModeSoft", true}, {"Zoom2X", false},
                 {"Zoom4X", false},        {"Zoom8X", true},      {"Zoom12X", false}};
    for (const Item& i : items) EXPECT_EQ(m.Checked(i.key), i.checked) << i.key;
    // The menu shows them nested under their two parents.
    const QList<QAction*> top = m.menu()->actions();
    ASSERT_EQ(top.size(), 2);
    ASSERT_TRUE(top[1]->menu());
    EXPECT_EQ(top[1]->menu()->actions().size(), 4);
    EXPECT_TRUE(top[1]->menu()->actions()[2]->isChecked());
}

TEST_F(HalvinPeripheryTest, ClosingTheMagnifierReleasesTheZoomButton) {
    window->action(Button::Zoom)->trigger();
    ASSERT_TRUE(window->magnifier());
    // Closing the window itself is followed by a run of the event loop before the checks.
    // Unchecking the button, further down, must leave no magnifier at once.
    window->magnifier()->close();
    run_events(50);
    EXPECT_FALSE(window->action(Button::Zoom)->isChecked());
    EXPECT_EQ(window->magnifier(), nullptr);
    window->action(Button::Zoom)->trigger();
    EXPECT_TRUE(window->magnifier()) << "pressed again, a new magnifier";
    window->action(Button::Zoom)->trigger();
    EXPECT_EQ(window->magnifier(), nullptr);
}

TEST_F(HalvinPeripheryTest, TheVolumeSliderSitsAboveVolAndFlushRightInANarrowWindow) {
    // The slider starts at vol's left edge unless it would pass the right edge: 100 + 142 = 242
    // fits in 400, but 300 + 142 = 442 does not, so it moves to 400 - 142 = 258. Its bottom rests
    // on y 300, which gives 300 - 23 = 277.
    EXPECT_EQ(volume_slider_origin(100, QSize(142, 23), 400, 300), QPoint(100, 277));
    EXPECT_EQ(volume_slider_origin(300, QSize(142, 23), 400, 300), QPoint(258, 277));
    EXPECT_EQ(volume_slider_origin(258, QSize(142, 23), 400, 300), QPoint(258, 277)) << "exactly fits";

    ASSERT_TRUE(audio);
    window->action(Button::Vol)->trigger();
    VolumeSlider* v = window->volume_slider();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isVisible());
    EXPECT_EQ(v->parentWidget(), window.get());
    EXPECT_EQ(v->Value(), 37);
    const int vol_left = button(Button::Vol)->x();
    EXPECT_EQ(v->geometry(), QRect(vol_left, window->player_toolbar()->y() - 23, 142, 23));
    v->slider()->setValue(80);
    v->slider()->triggerAction(QSlider::SliderPageStepSub);
    // Opening the slider must not send a volume, or 37 would come first here. One page step takes
    // 5 off: 80, then 75.
    EXPECT_EQ(audio->set, (std::vector<int>{80, 75}));
    window->action(Button::Vol)->trigger();
    EXPECT_EQ(window->volume_slider(), nullptr);

    // A window narrower than vol's left edge plus the slider: flush right.
    window->resize(vol_left + 100, window->height());
    run_events(50);
    window->action(Button::Vol)->trigger();
    ASSERT_TRUE(window->volume_slider());
    // Only 100 of the 142 pixels fit right of vol's edge, so the slider shifts left by 42.
    // QRect::right() is the last column inside, hence the - 1.
    EXPECT_EQ(window->volume_slider()->geometry().right(), window->width() - 1);
    window->action(Button::Vol)->trigger();
}

TEST_F(HalvinPeripheryTest, OpeningARecordingWithoutAudioReleasesVolAndClosesTheSlider) {
    window->action(Button::Vol)->trigger();
    ASSERT_TRUE(window->volume_slider());
    // Static because the window is destroyed after this function returns and may still have the
    // recording's files open.
    static tst::TempDir dir;
    const tst::RecordingFixture mute = tst::make_recording(dir, kSmallH264, {"--start-ms", kStartMs});
    ASSERT_TRUE(window->core().LoadRecording(mute.dsc));
    EXPECT_FALSE(window->action(Button::Vol)->isEnabled());
    EXPECT_FALSE(window->action(Button::Vol)->isChecked());
    EXPECT_EQ(window->volume_slider(), nullptr);
    EXPECT_TRUE(window->core().event_texts().empty()) << "the texts of the recording before are gone";
    EXPECT_FALSE(window->marker_strip()->isVisible());
}

TEST(PopupMenu, KeysIndexesParentsAndStoredSets) {
    qt_app();
    PopupMenu m(nullptr);
    // AddItem returns the new index, counted from 1. The second argument is the parent's index: 0
    // is the top level, and so is 7, which no item has.
    EXPECT_EQ(m.AddItem("a", 0, -1, false, true, "A"), 1);
    EXPECT_EQ(m.AddItem("b", 7, -1, false, true, "B#x"), 2) << "an unknown parent: top level";
    EXPECT_EQ(m.AddItem("c", 1, 0, true, false, "C"), 3);
    EXPECT_EQ(m.IndexOfKey("B#x"), 2);
    // Index 0 means not found. An empty key is never found either, and KeyOfIndex answers with an
    // empty key on both sides of the range 1 to 3.
    EXPECT_EQ(m.IndexOfKey("none"), 0);
    EXPECT_EQ(m.IndexOfKey(""), 0);
    EXPECT_EQ(m.KeyOfIndex(0), "");
    EXPECT_EQ(m.KeyOfIndex(4), "");
    ASSERT_EQ(m.menu()->actions().size(), 2);
    ASSERT_TRUE(m.menu()->actions()[0]->menu());
    QAction* c = m.menu()->actions()[0]->menu()->actions().at(0);
    EXPECT_TRUE(c->isChecked());
    EXPECT_FALSE(c->isEnabled());
    m.Store("ONE");
    m.Clear();
    EXPECT_EQ(m.count(), 0);
    EXPECT_FALSE(m.Restore("TWO"));
    ASSERT_TRUE(m.Restore("ONE"));
    EXPECT_EQ(m.count(), 3);
    std::vector<std::int32_t> clicked;
    m.on_click = [&](std::int32_t i) { clicked.push_back(i); };
    // The second top-level action is item 2, because item 3 hangs under item 1. Click hands on
    // even index 0, so a handler has to cope with an index that names no item.
    m.menu()->actions()[1]->trigger();
    m.Click(0);
    EXPECT_EQ(clicked, (std::vector<std::int32_t>{2, 0}));
}

TEST_F(HalvinPeripheryTest, TheEventLabelAndMarkersComeFromTheRecordersTexts) {
    ASSERT_EQ(window->core().event_texts().records().size(), 2u);
    QLabel* label = nullptr;
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->text() == "gate opened") label = l;
    ASSERT_TRUE(label) << "frame 1 shows the first text without its spaces";
    MarkerStrip* strip = window->marker_strip();
    ASSERT_TRUE(strip->isVisible());
    // Slider 1..3 (1.96 s): the texts at 0 s and 1 s.
    const int w = strip->width();
    // The last of the 50 frames is at 49 * 40 = 1960 ms. One second is the middle of the slider's
    // three positions, so its marker starts halfway along the width less 5: at 200 in a strip 405
    // wide.
    EXPECT_EQ(strip->markers(), (std::vector<std::int32_t>{0, (w - 5) / 2}));
    const QImage img = strip->grab().toImage();
    // Three probes of the markers' shape: red in column 1 of the first, red at the left edge of
    // the second in row 15, but not red two columns further in at row 8. A marker is therefore no
    // filled block.
    EXPECT_EQ(img.pixelColor(1, 8), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor((w - 5) / 2, 15), QColor(255, 0, 0));
    EXPECT_NE(img.pixelColor((w - 5) / 2 + 2, 8), QColor(255, 0, 0));

    // Frames are 40 ms apart, so the text at 1000 ms belongs to frame 1 + 1000 / 40 = 26. The
    // label found earlier is reused for the new text.
    window->action(Button::NextTxt)->trigger();
    EXPECT_EQ(window->core().shown_index(), 26) << "1 s in: frame 26";
    EXPECT_EQ(label->text(), "door");
    window->action(Button::PrevTxt)->trigger();
    EXPECT_EQ(window->core().shown_index(), 1);
}

}  // namespace
}  // namespace cvn::halvin::testing
