// The whole player on the X server: a recording with event texts, the
// magnifier open beside the window and the speed menu popped up over
// fford; the screen is read back, written as a PNG and checked part by
// part against what each widget draws.
#include "windowtest.h"

#include "MarkerStrip.h"
#include "ZoomWindow.h"

#include <xvfb.h>

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QToolBar>
#include <QWindow>

namespace cvn::halvin::testing {
namespace {

// How many pixels of `part` differ by more than 8 in any channel from the
// screen at `at`, leaving out those under `covered` (screen coordinates).
int differing_pixels(const QImage& screen, QPoint at, const QImage& part, QRect covered = {}) {
    const QImage s = screen.convertToFormat(QImage::Format_RGB32), p = part.convertToFormat(QImage::Format_RGB32);
    int bad = 0;
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x) {
            if (covered.contains(at.x() + x, at.y() + y)) continue;
            if (!s.rect().contains(at.x() + x, at.y() + y)) {
                ++bad;
                continue;
            }
            const QRgb a = s.pixel(at.x() + x, at.y() + y), b = p.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
                std::abs(qBlue(a) - qBlue(b)) > 8)
                ++bad;
        }
    return bad;
}

TEST(HalvinOnX, TheFullPlayerShowsToolbarsSpeedMenuEventMarkersAndTheMagnifier) {
    const tst::XvfbServer& server = screen_server();
    ASSERT_TRUE(server.ok()) << server.log();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    qt_app();
    tst::TempDir dir;
    const tst::RecordingFixture rec =
        tst::make_recording(dir, kSmallH264,
                            {"--start-ms", kStartMs, "--event", "0:gate opened", "--event", "600:door",
                             "--event", "1000:motion", "--event", "1900:alarm"});

    LanguageTexts texts;
    texts.load(tst::source_dir() + "/player/texts/Yorel.txt");
    TimeZones zones;
    TimeZoneRecord utc;
    utc.standard_name = "UTC";
    zones.set_current(utc);
    PromptLog prompt;
    auto window = make_window(texts, zones, &prompt);
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(rec.dsc));
    window->move(200, 200);
    run_events(5000, [&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    ASSERT_TRUE(window->windowHandle()->isExposed());
    ASSERT_EQ(window->core().event_texts().records().size(), 4u);

    // The magnifier right of the window, pointed at the picture's centre.
    window->action(Button::Zoom)->trigger();
    ZoomWindow* zoom = window->magnifier();
    ASSERT_TRUE(zoom);
    zoom->move(window->frameGeometry().right() + 20, 200);
    run_events(5000, [&] { return zoom->windowHandle() && zoom->windowHandle()->isExposed(); });
    const QRect picture = window->picture_widget()->geometry();
    window->UpdateMagnifier(picture.center());

    // The speed menu, by a right click over fford.
    QToolBar* bar = window->player_toolbar();
    QWidget* fford = bar->widgetForAction(window->action(Button::FFord));
    QCursor::setPos(fford->mapToGlobal(fford->rect().center()));
    run_events(200);
    ASSERT_TRUE(window->PlayerToolbarRightClick(fford->x() + fford->width() / 2));
    QMenu* menu = window->speed_menu();
    run_events(5000, [&] { return menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed(); });
    ASSERT_TRUE(menu->isVisible());
    window->UpdateMagnifier(picture.center());
    run_events(500);
    for (QWidget* w : {static_cast<QWidget*>(window.get()), static_cast<QWidget*>(zoom), static_cast<QWidget*>(menu)})
        paint_now(*w);

    const QRect all = window->frameGeometry().united(zoom->frameGeometry()).united(menu->geometry()).adjusted(-10, -10, 10, 10);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0, all.x(), all.y(), all.width(), all.height()).toImage();
    const std::string png = tst::binary_dir() + "/halvin-full-player.png";
    ASSERT_TRUE(screen.save(QString::fromStdString(png)));
    auto on_screen = [&](QWidget* w) { return w->mapToGlobal(QPoint(0, 0)) - all.topLeft(); };

    // Both toolbars as the window draws them.
    // The menu covers part of the player toolbar.
    const QRect menu_on_screen(on_screen(menu), menu->size());
    for (QToolBar* t : {window->findChild<QToolBar*>("tlbFrameView"), bar}) {
        const QImage drawn = window->grab(t->geometry()).toImage();
        EXPECT_LT(differing_pixels(screen, on_screen(t), drawn, menu_on_screen), t->width() * t->height() / 50)
            << t->objectName().toStdString() << " in " << png;
        EXPECT_GE(t->actions().size(), 8);
    }
    // The speed menu with its items.
    EXPECT_LT(differing_pixels(screen, on_screen(menu), menu->grab().toImage()), menu->width() * menu->height() / 50)
        << png;
    EXPECT_EQ(menu->actions().size(), 11);
    // Red markers at 0, 0, 1 and 1 s on the marker strip.
    MarkerStrip* strip = window->marker_strip();
    ASSERT_TRUE(strip->isVisible());
    const QPoint s0 = on_screen(strip);
    int red = 0;
    for (int x = 0; x < strip->width(); ++x)
        if (screen.pixelColor(s0.x() + x, s0.y() + 8) == QColor(255, 0, 0)) ++red;
    EXPECT_EQ(red, 4) << "two 2-pixel markers (texts at 0 and 0.6 s, 1 and 1.9 s) in " << png;
    // The magnifier: the frame's pixels around the centre, 2 x 2 each.
    const QPoint z0 = on_screen(zoom);
    EXPECT_EQ(differing_pixels(screen, z0, zoom->shown()), 0) << png;
    const CCVNM4Dib& frame = window->core().frame_bitmap();
    const int fx = 88 - 64, fy = 72 - 64;  // the area's top-left in the frame
    int mismatches = 0;
    for (int y = 0; y < 256; y += 9)
        for (int x = 0; x < 256; x += 7) {
            const std::uint8_t* bgr =
                frame.ImagePtr() + std::size_t(fy + y / 2) * frame.stride() + std::size_t(fx + x / 2) * 3;
            const QColor c = screen.pixelColor(z0.x() + x, z0.y() + y);
            if (std::abs(c.red() - bgr[2]) > 2 || std::abs(c.green() - bgr[1]) > 2 || std::abs(c.blue() - bgr[0]) > 2)
                ++mismatches;
        }
    EXPECT_EQ(mismatches, 0) << png;
    menu->hide();
    window->close();
}

}  // namespace
}  // namespace cvn::halvin::testing
