// The two toolbars on the X server at the main window's design size (412 x
// 380 pixels, as it opens without a recording): every button lies inside
// the window beside the date panel, not under it, and each icon reads on the
// dark grey bar (enabled at least 3:1 against it, disabled dimmer than
// enabled, hot lighter under the pointer), with a tool tip of its own from
// the language texts.
#include "windowtest.h"

#include "ToolIcons.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <cmath>
#include <set>

namespace cvn::halvin::testing {
namespace {

// WCAG 2 relative luminance and contrast ratio.
double luminance(QColor c) {
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr Button kFrameView[] = {Button::Open,    Button::Print, Button::Save,     Button::Stretch,
                                 Button::Fit,     Button::Zoom,  Button::Watermark};
constexpr Button kPlayer[] = {Button::Play, Button::FBack, Button::FFord,   Button::Pause,
                              Button::Stop, Button::Vol,   Button::PrevTxt, Button::NextTxt};

class ToolbarsOnX : public ::testing::Test {
protected:
    void SetUp() override {
        const tst::XvfbServer& server = screen_server();
        ASSERT_TRUE(server.ok()) << server.log();
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        qt_app();
        texts.load(tst::source_dir() + "/player/texts/Yorel.txt");
        window = make_window(texts, zones, &prompt);
        window->move(40, 40);
        window->show();
        run_events(5000, [&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
        ASSERT_TRUE(window->windowHandle()->isExposed());
        QCursor::setPos(1500, 900);  // away from the buttons
        run_events(100);
    }
    void TearDown() override {
        if (window) window->close();
    }

    QToolBar* toolbar_of(Button b) {
        for (Button f : kFrameView)
            if (f == b) return window->findChild<QToolBar*>("tlbFrameView");
        return window->player_toolbar();
    }
    QWidget* button(Button b) { return toolbar_of(b)->widgetForAction(window->action(b)); }
    // The button's rectangle in the window's client coordinates.
    QRect rect_of(Button b) {
        QWidget* w = button(b);
        return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size());
    }
    // The window's client area as the X server shows it.
    QImage screen() {
        paint_now(*window);
        const QPoint at = window->mapToGlobal(QPoint(0, 0));
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), window->width(), window->height())
            .toImage();
    }
    // The strongest contrast of the icon's pixels (the 16 x 16 square in the
    // middle of the button) against the bar, read at the button's corner.
    double icon_contrast(const QImage& shot, Button b) {
        const QRect r = rect_of(b);
        const QColor bar = shot.pixelColor(r.left() + 1, r.top() + 1);
        const QPoint c = r.center();
        double best = 1;
        for (int y = c.y() - 8; y <= c.y() + 8; ++y)
            for (int x = c.x() - 8; x <= c.x() + 8; ++x) best = std::max(best, contrast(shot.pixelColor(x, y), bar));
        return best;
    }
    QImage icon_pixels(const QImage& shot, Button b) {
        const QPoint c = rect_of(b).center();
        return shot.copy(c.x() - 8, c.y() - 8, 17, 17);
    }

    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    std::unique_ptr<HalvinWindow> window;
};

TEST_F(ToolbarsOnX, AtTheDesignSizeEveryButtonShowsInsideTheWindowAndBesideTheDatePanel) {
    ASSERT_EQ(window->size(), QSize(412, 380));
    QWidget* panel = window->findChild<QWidget*>("Picture1");
    ASSERT_TRUE(panel);
    const QRect panel_rect(panel->mapTo(window.get(), QPoint(0, 0)), panel->size());
    // Wide enough for the date as the label shows it.
    const QLabel* date = window->date_label();
    EXPECT_GE(panel_rect.width(), date->fontMetrics().horizontalAdvance("99/99/9999 99:99:99") + 10);
    EXPECT_LE(panel_rect.right(), window->width() - 1);
    std::vector<QRect> seen;
    for (const auto& bar : {std::vector<Button>(std::begin(kFrameView), std::end(kFrameView)),
                            std::vector<Button>(std::begin(kPlayer), std::end(kPlayer))}) {
        for (Button b : bar) {
            const std::string name = window->action(b)->objectName().toStdString();
            QWidget* w = button(b);
            ASSERT_TRUE(w) << name;
            EXPECT_TRUE(w->isVisible()) << name;
            const QRect r = rect_of(b);
            EXPECT_TRUE(window->rect().contains(r)) << name << " at " << r.x() << "," << r.y();
            EXPECT_FALSE(r.intersects(panel_rect)) << name << " lies under the date panel";
            for (const QRect& other : seen) EXPECT_FALSE(r.intersects(other)) << name;
            seen.push_back(r);
        }
    }
    // No button went into the toolbar's overflow menu.
    for (QToolBar* bar : window->findChildren<QToolBar*>())
        for (QToolButton* ext : bar->findChildren<QToolButton*>("qt_toolbar_ext_button"))
            EXPECT_FALSE(ext->isVisible()) << bar->objectName().toStdString();
}

TEST_F(ToolbarsOnX, IconsReadOnTheBarWhenEnabledAreDimmerWhenDisabledAndLighterUnderThePointer) {
    std::vector<Button> all(std::begin(kFrameView), std::end(kFrameView));
    all.insert(all.end(), std::begin(kPlayer), std::end(kPlayer));
    for (Button b : all) window->enable(b, true);
    const QImage enabled = screen();
    for (Button b : all) window->enable(b, false);
    const QImage disabled = screen();
    const std::string png = tst::binary_dir() + "/halvin-toolbars.png";
    enabled.save(QString::fromStdString(png));
    std::vector<QImage> icons;
    for (Button b : all) {
        const std::string name = window->action(b)->objectName().toStdString();
        const double on = icon_contrast(enabled, b), off = icon_contrast(disabled, b);
        EXPECT_GE(on, 3.0) << name << " enabled, in " << png;
        EXPECT_LT(off, on - 1.0) << name << " disabled";
        EXPECT_GT(off, 1.3) << name << " disabled is still to be seen";
        // Told apart from every other button.
        const QImage mine = icon_pixels(enabled, b);
        for (std::size_t i = 0; i < icons.size(); ++i) EXPECT_NE(mine, icons[i]) << name << " looks like another";
        icons.push_back(mine);
    }
    // Under the pointer a player button shows its hot image: light blue.
    window->enable(Button::Play, true);
    QWidget* play = button(Button::Play);
    QCursor::setPos(play->mapToGlobal(play->rect().center()));
    run_events(2000, [&] { return play->underMouse(); });
    const QImage hot = screen();
    const QPoint c = rect_of(Button::Play).center();
    int blue = 0;
    for (int y = c.y() - 8; y <= c.y() + 8; ++y)
        for (int x = c.x() - 8; x <= c.x() + 8; ++x) {
            const QColor p = hot.pixelColor(x, y);
            if (p.blue() > 200 && p.blue() > p.red() + 40) ++blue;
        }
    EXPECT_GT(blue, 20) << "the play button under the pointer";
}

TEST_F(ToolbarsOnX, EveryButtonHasATipOfItsOwnFromTheLanguageTexts) {
    std::set<std::string> tips;
    std::vector<Button> all(std::begin(kFrameView), std::end(kFrameView));
    all.insert(all.end(), std::begin(kPlayer), std::end(kPlayer));
    for (Button b : all) {
        const std::string tip = window->action(b)->toolTip().toStdString();
        EXPECT_FALSE(tip.empty()) << window->action(b)->objectName().toStdString();
        EXPECT_TRUE(tips.insert(tip).second) << "a second button with the tip \"" << tip << "\"";
        EXPECT_EQ(button(b)->toolTip().toStdString(), tip);
    }
    EXPECT_EQ(window->action(Button::Play)->toolTip().toStdString(), texts.GetLangString(kTextTipPlay));
    EXPECT_EQ(window->action(Button::Stretch)->toolTip().toStdString(), texts.GetLangString(kTextTipStretch));
    // Without the language texts the numbered tips are empty, as every
    // numbered design text is then.
    LanguageTexts none;
    HalvinWindow bare(none, zones, HalvinWindow::Options{&prompt, nullptr, nullptr, nullptr});
    for (Button b : all) EXPECT_EQ(bare.action(b)->toolTip().toStdString(), "");
}

// The speed menu's factors hold in either direction: the items faster than
// normal share one image and the slower ones another, and neither is the
// backward button's arrow.
TEST_F(ToolbarsOnX, TheSpeedMenuMarksFasterAndSlowerWithoutABackwardArrow) {
    QMenu* menu = window->speed_menu();
    std::vector<QImage> fast, slow;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        const QImage img = a->icon().pixmap(16, 16).toImage();
        (a->text().startsWith("X1/") ? slow : fast).push_back(img);
    }
    ASSERT_EQ(fast.size(), 5u);
    ASSERT_EQ(slow.size(), 5u);
    for (const QImage& i : fast) EXPECT_EQ(i, fast[0]);
    for (const QImage& i : slow) EXPECT_EQ(i, slow[0]);
    EXPECT_NE(fast[0], slow[0]);
    const QImage back = window->action(Button::FBack)->icon().pixmap(16, 16).toImage();
    EXPECT_NE(slow[0], back);
    EXPECT_NE(fast[0], back);
    EXPECT_EQ(slow[0], tool_icon("slower").pixmap(16, 16).toImage());
    EXPECT_EQ(fast[0], tool_icon("faster").pixmap(16, 16).toImage());
}

TEST_F(ToolbarsOnX, TheMainWindowHasItsOwnLargeAndSmallIcon) {
    const QIcon icon = window->windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (int side : {16, 32}) {
        const QImage img = icon.pixmap(side, side).toImage();
        EXPECT_EQ(img.width(), side);
        int opaque = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) opaque += qAlpha(img.pixel(x, y)) > 128;
        EXPECT_GT(opaque, side * side / 2) << side;
    }
}

}  // namespace
}  // namespace cvn::halvin::testing
