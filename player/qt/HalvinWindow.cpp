#include "HalvinWindow.h"

#include "FrameActions.h"
#include "PasswordDialog.h"
#include "MarkerStrip.h"
#include "PopupMenu.h"
#include "ProgressWindow.h"
#include "ToolIcons.h"
#include "TranslateForm.h"
#include "ZoomWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace cvn::halvin {

// ---------------------------------------------------------------- timer, clock, prompt

QtPlayTimer::QtPlayTimer(std::function<void()> on_timer) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(interval_ms_);
    QObject::connect(&timer_, &QTimer::timeout, std::move(on_timer));
}

void QtPlayTimer::set_interval(std::int32_t ms) {
    interval_ms_ = ms > 0 ? ms : 1;
    timer_.setInterval(interval_ms_);
}

void QtPlayTimer::enable(bool on) {
    if (on == timer_.isActive()) return;
    if (on) {
        carry_ns_ = 0;
        since_.start();
        timer_.start();
    } else {
        timer_.stop();
    }
}

std::int32_t QtPlayTimer::elapsed_count() {
    if (!since_.isValid()) return 1;
    const std::int64_t interval_ns = std::int64_t(interval_ms_) * 1'000'000;
    const std::int64_t ns = since_.nsecsElapsed() + carry_ns_;
    since_.restart();
    const std::int64_t n = ns / interval_ns;
    carry_ns_ = ns - n * interval_ns;
    return static_cast<std::int32_t>(n);
}

FileTime QtSystemClock::now() {
    return cvn::kUnixEpochFileTime + QDateTime::currentMSecsSinceEpoch() * kTicksPerMs;
}

void QtPrompt::message(const std::string& text, const std::string& title, Icon icon) {
    const QMessageBox::Icon i = icon == Icon::Critical  ? QMessageBox::Critical
                                : icon == Icon::Warning ? QMessageBox::Warning
                                : icon == Icon::Question ? QMessageBox::Question
                                                         : QMessageBox::Information;
    QMessageBox box(i, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

// ---------------------------------------------------------------- picture area

namespace {

// CVN_HALVIN_PAINT_COUNT=FILE: the number of new pictures painted so far, kept
// in FILE (written over at every picture, one write of 20 digits), for
// measuring the pictures shown per second from outside (player/bench/).
class PaintCount {
public:
    PaintCount() {
        if (const char* f = std::getenv("CVN_HALVIN_PAINT_COUNT"); f && *f)
            fd_ = ::open(f, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~PaintCount() {
        if (fd_ >= 0) ::close(fd_);
    }
    PaintCount(const PaintCount&) = delete;
    PaintCount& operator=(const PaintCount&) = delete;
    void count() {
        if (fd_ < 0) return;
        char text[24];
        const int n = std::snprintf(text, sizeof text, "%020lld\n", ++n_);
        if (::pwrite(fd_, text, std::size_t(n), 0) != n) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    long long n_ = 0;
};

}  // namespace

// Shows the window bitmap 1:1 at its top-left corner; black elsewhere.
class HalvinWindow::Picture : public QWidget {
public:
    explicit Picture(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAutoFillBackground(false);
    }
    void show_bitmap(const CCVNM4Dib& b, Size area) {
        if (!b.has_picture() || area.w <= 0 || area.h <= 0) return;
        // One image per area size: a new one for every picture would fault
        // its pages in again each time. It is held in the backing store's
        // 32-bit format, so that painting is a plain copy: drawn from 24 bits,
        // Qt would convert every pixel again at each paint. The picture is
        // scaled in the same pass that widens its pixels.
        if (image_.width() != area.w || image_.height() != area.h)
            image_ = QImage(area.w, area.h, QImage::Format_RGB32);
        scale_nearest_rgb32(b.ImagePtr(), b.Width(), b.Height(), b.stride(),
                            reinterpret_cast<std::uint32_t*>(image_.bits()), area.w, area.h,
                            std::size_t(image_.bytesPerLine()));
        fresh_ = true;
        update();
    }
    void black() {
        image_ = QImage();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (image_.isNull()) {
            p.fillRect(rect(), Qt::black);
            return;
        }
        // Black only where the picture does not reach: filling under it
        // would write every pixel twice.
        const QRegion rest = QRegion(rect()).subtracted(QRegion(0, 0, image_.width(), image_.height()));
        for (const QRect& r : rest) p.fillRect(r, Qt::black);
        p.drawImage(0, 0, image_);
        // Pictures, not paints: an expose paints the same picture again.
        if (std::exchange(fresh_, false)) painted_.count();
    }

private:
    QImage image_;
    bool fresh_ = false;  // a picture not painted yet
    PaintCount painted_;
};

// ---------------------------------------------------------------- window

namespace {

constexpr int kEventBarHeight = 24;
constexpr int kMarkerHeight = 16;

}  // namespace

HalvinWindow::HalvinWindow(const LanguageTexts& texts, TimeZones& zones, Options options) : texts_(&texts) {
    setWindowTitle("Halvin");
    setObjectName("frmVideoPlayerSA");
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(64, 64, 64));
    setPalette(pal);
    setAutoFillBackground(true);

    picture_ = new Picture(this);
    pic_event_ = new QWidget(this);
    pic_event_->setAutoFillBackground(true);
    QPalette black = pic_event_->palette();
    black.setColor(QPalette::Window, Qt::black);
    black.setColor(QPalette::WindowText, Qt::white);
    pic_event_->setPalette(black);
    lbl_event_ = new QLabel(pic_event_);
    lbl_event_->setAlignment(Qt::AlignCenter);
    QFont bold = lbl_event_->font();
    bold.setBold(true);
    lbl_event_->setFont(bold);
    pic_markers_ = new MarkerStrip(this);
    pic_markers_->hide();
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(0, 1);
    slider_->setEnabled(false);

    SetHQIcons(this, "halvin", true);
    build_toolbars();
    TranslateForm(this, texts);
    SetUpToolbars();
    BuildSpeedMenus();
    setMouseTracking(true);
    picture_->setMouseTracking(true);

    timer_ = std::make_unique<QtPlayTimer>([this] { core_->TimerStep(); });
    core_ = std::make_unique<PlayerCore>(PlayerCore::Parts{
        *this, options.prompt ? *options.prompt : own_prompt_, *timer_, clock_, texts, std::move(options.open),
        std::move(options.decoder), std::move(options.audio), zones});
    frame_actions_ = std::make_unique<FrameActions>(*this, texts, zones, options.prompt ? *options.prompt : own_prompt_,
                                                    options.frame_dialogs, options.printer);

    QObject::connect(slider_, &QSlider::valueChanged, [this](int v) {
        if (!slider_by_core_) core_->SliderSeek(v);
    });
    resize(412, 380);
}

HalvinWindow::~HalvinWindow() {
    if (core_) core_->RequestClose();
    delete zoom_;
}

QAction* HalvinWindow::add_button(QToolBar* bar, Button b, const QString& key, std::int32_t tip, const QString& icon,
                                  bool checkable) {
    // The frame-view toolbar has no hot images. Text and tool tip are the
    // text number until TranslateForm gives them their language text.
    const QString number = QString::number(tip);
    QAction* a = bar->addAction(tool_icon(icon, bar != frame_view_), number);
    a->setObjectName(key);
    a->setToolTip(number);
    a->setCheckable(checkable);
    actions_[b] = a;
    return a;
}

namespace {

// One button of a toolbar: its key, the number of its tool tip's language
// text, its icon's name, whether it stays pressed, and whether a gap (a
// placeholder) goes before it.
struct ButtonRow {
    Button b;
    const char* key;
    std::int32_t tip;
    const char* icon;
    bool check;
    bool gap_before;
};

constexpr ButtonRow kFrameViewButtons[] = {
    {Button::Open, "open", kTextTipOpen, "open", false, false},
    {Button::Print, "print", kTextTipPrint, "print", false, true},
    {Button::Save, "save", kTextTipSave, "save", false, false},
    {Button::Stretch, "stretch", kTextTipStretch, "stretch", false, true},
    {Button::Fit, "fit", kTextTipFit, "fit", false, false},
    {Button::Zoom, "zoom", kTextTipZoom, "zoom", true, true},
    {Button::Watermark, "watermark", kTextTipWatermark, "watermark", false, true},
};

constexpr ButtonRow kPlayerButtons[] = {
    {Button::Play, "play", kTextTipPlay, "play", false, false},
    {Button::FBack, "fback", kTextTipBack, "fback", true, false},
    {Button::FFord, "fford", kTextTipForward, "fford", true, false},
    {Button::Pause, "pause", kTextTipPause, "pause", false, false},
    {Button::Stop, "stop", kTextTipStop, "stop", false, false},
    {Button::Vol, "vol", kTextTipVolume, "vol", true, false},
    {Button::PrevTxt, "prevtxt", kTextTipPrevText, "prevtxt", false, false},
    {Button::NextTxt, "nexttxt", kTextTipNextText, "nexttxt", false, false},
};

}  // namespace

void HalvinWindow::build_toolbars() {
    frame_view_ = new QToolBar(this);
    frame_view_->setObjectName("tlbFrameView");
    frame_view_->setIconSize(QSize(16, 16));
    for (const ButtonRow& r : kFrameViewButtons) {
        if (r.gap_before) frame_view_->addSeparator();
        add_button(frame_view_, r.b, r.key, r.tip, r.icon, r.check);
    }
    QObject::connect(actions_[Button::Open], &QAction::triggered, [this] { open_dialog(); });
    for (Button b : {Button::Stretch, Button::Fit})
        QObject::connect(actions_[b], &QAction::triggered, [this] { core_->FitToPicture(); });
    QObject::connect(actions_[Button::Zoom], &QAction::toggled, [this](bool on) { toggle_zoom(on); });
    QObject::connect(actions_[Button::Watermark], &QAction::triggered, [this] {
        PasswordDialog dialog(*texts_);  // without an owner: the disabled main window would disable it too
        core_->VerifyRecording(dialog);
    });
    actions_[Button::Print]->setEnabled(false);
    actions_[Button::Save]->setEnabled(false);

    picture1_ = new QWidget(this);
    picture1_->setObjectName("Picture1");
    picture1_->setAutoFillBackground(true);
    QPalette pal = picture1_->palette();
    pal.setColor(QPalette::Window, Qt::black);
    picture1_->setPalette(pal);
    lbl_frame_ = new QLabel(picture1_);
    lbl_frame_->setObjectName("lblframe");
    lbl_frame_->setAlignment(Qt::AlignCenter);
    QPalette grey = lbl_frame_->palette();
    grey.setColor(QPalette::WindowText, QColor(192, 192, 192));
    lbl_frame_->setPalette(grey);
    QFont bold = lbl_frame_->font();
    bold.setBold(true);
    bold.setPointSizeF(8.25);
    lbl_frame_->setFont(bold);
    lbl_speed_ = new QLabel("X2", picture1_);
    lbl_speed_->setObjectName("lblSpeed");
    QPalette white = lbl_speed_->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lbl_speed_->setPalette(white);
    lbl_speed_->setFont(bold);
    lbl_speed_->hide();

    player_buttons_ = new QToolBar(this);
    player_buttons_->setObjectName("tlbPlayerButtons");
    player_buttons_->setIconSize(QSize(16, 16));
    for (const ButtonRow& r : kPlayerButtons) {
        QAction* a = add_button(player_buttons_, r.b, r.key, r.tip, r.icon, r.check);
        const Button b = r.b;
        if (b != Button::Vol) QObject::connect(a, &QAction::triggered, [this, b] { core_->PlayerButtonClick(b); });
        else QObject::connect(a, &QAction::toggled, [this](bool on) { toggle_volume(on); });
    }
    for (Button b : {Button::Vol, Button::PrevTxt, Button::NextTxt, Button::Pause}) actions_[b]->setEnabled(false);
}

void HalvinWindow::open_dialog() {
    const QString name =
        QFileDialog::getOpenFileName(this, QString(), QString(), "Recording description (*.dsc)");
    if (!name.isEmpty()) core_->LoadRecording(name.toStdString());
}

std::int32_t HalvinWindow::MinWndHeight() {
    return frame_view_->sizeHint().height() + slider_->sizeHint().height() + player_buttons_->sizeHint().height() +
           kMarkerHeight + kEventBarHeight;
}

void HalvinWindow::layout_children() {
    const int w = width();
    const QSize bar = frame_view_->sizeHint();
    const int h0 = bar.height();
    const int picture_h = height() - MinWndHeight();
    // The frame-view toolbar as wide as its buttons, laid out at once when
    // its size changes: the toolbar would lay them out only when its own
    // layout request comes, after the date panel was placed by where they
    // stood before.
    const QRect bar_rect(0, 0, std::min(w, bar.width()), h0);
    if (frame_view_->geometry() != bar_rect) {
        frame_view_->setGeometry(bar_rect);
        frame_view_->layout()->invalidate();
        frame_view_->layout()->activate();
    }
    // The date panel: from 5 pixels right of the last button to 2 pixels
    // before the right edge.
    int last = 0;
    for (QAction* a : frame_view_->actions())
        if (QWidget* b = frame_view_->widgetForAction(a); b && !b->isHidden()) last = std::max(last, b->geometry().right());
    const int panel_x = last + 5;
    picture1_->setGeometry(panel_x, 2, std::max(0, w - 2 - panel_x), std::max(0, h0 - 4));
    const int frame_w = lbl_frame_->sizeHint().width(), speed_w = lbl_speed_->isVisible() ? lbl_speed_->sizeHint().width() : 0;
    const int group = frame_w + (speed_w ? 5 + speed_w : 0);
    const int gx = std::max(0, (picture1_->width() - group) / 2);
    lbl_frame_->setGeometry(gx, 0, frame_w, picture1_->height());
    lbl_speed_->setGeometry(gx + frame_w + 5, 0, speed_w, picture1_->height());
    picture_->setGeometry(0, h0, w, std::max(0, picture_h));
    const int event_top = h0 + std::max(0, picture_h);
    pic_event_->setGeometry(0, event_top, w, kEventBarHeight);
    lbl_event_->setGeometry(4, 0, std::max(0, w - 8), kEventBarHeight);
    pic_markers_->setGeometry(7, event_top + kEventBarHeight, std::max(0, w - 14), kMarkerHeight);
    const int slider_top = event_top + kEventBarHeight + kMarkerHeight;
    slider_->setGeometry(0, slider_top, w, slider_->sizeHint().height());
    player_buttons_->setGeometry(0, slider_top + slider_->sizeHint().height(), w, player_buttons_->sizeHint().height());
}

void HalvinWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    layout_children();
    core_->Resize();
    core_->PaintEvents();
}

void HalvinWindow::closeEvent(QCloseEvent* e) {
    // A close while a loop lets messages run waits for the loop's end.
    if (!core_->RequestClose()) {
        e->ignore();
        return;
    }
    unloaded_ = true;
    e->accept();
}

QWidget* HalvinWindow::picture_widget() { return picture_; }

// A window lower than the toolbars and bars leaves no picture, never a
// negative one.
Size HalvinWindow::picture_area() { return Size{width(), std::max(0, height() - MinWndHeight())}; }

void HalvinWindow::paint(const CCVNM4Dib& picture, Size area) {
    picture_->show_bitmap(picture, area);
    if (zoom_) UpdateMagnifier();
}

void HalvinWindow::fill_black() { picture_->black(); }

void HalvinWindow::refresh() { update(); }

void HalvinWindow::set_date_label(const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (t == lbl_frame_->text()) return;
    const int before = lbl_frame_->sizeHint().width();
    lbl_frame_->setText(t);
    // The label is centred by its width: only a new width moves it (most
    // dates of a recording have the width of the one before).
    if (lbl_frame_->sizeHint().width() != before) layout_children();
}

void HalvinWindow::set_event_label(const std::string& text) { lbl_event_->setText(QString::fromStdString(text)); }

void HalvinWindow::set_speed_label(const std::string& text, bool visible) {
    lbl_speed_->setText(QString::fromStdString(text));
    lbl_speed_->setVisible(visible);
    layout_children();
}

void HalvinWindow::enable(Button b, bool on) {
    if (auto it = actions_.find(b); it != actions_.end()) it->second->setEnabled(on);
    // A recording without audio closes the volume slider of the one before.
    if (b == Button::Vol && !on) check(Button::Vol, false);
}

void HalvinWindow::check(Button b, bool pressed) {
    if (auto it = actions_.find(b); it != actions_.end()) it->second->setChecked(pressed);
}

bool HalvinWindow::checked(Button b) {
    const auto it = actions_.find(b);
    return it != actions_.end() && it->second->isChecked();
}

void HalvinWindow::set_slider(SliderSpan span) {
    slider_by_core_ = true;
    slider_->setRange(span.minimum, span.maximum);
    slider_->setEnabled(span.enabled);
    slider_by_core_ = false;
}

void HalvinWindow::set_slider_value(std::int32_t value) {
    slider_by_core_ = true;
    slider_->setValue(value);
    slider_by_core_ = false;
}

Size HalvinWindow::frame_size() {
    const QSize outer = frameGeometry().size(), inner = size();
    return Size{outer.width() - inner.width(), outer.height() - inner.height()};
}

Size HalvinWindow::desktop_size() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return Size{1024, 768};
    const QSize a = s->availableGeometry().size();
    return Size{a.width(), a.height()};
}

void HalvinWindow::place_window(Placement p) {
    const Size f = frame_size();
    move(p.x, p.y);
    resize(std::max(1, p.size.w - f.w), std::max(1, p.size.h - f.h));
}

void HalvinWindow::resize_window(Size outer) {
    const Size f = frame_size();
    resize(std::max(1, outer.w - f.w), std::max(1, outer.h - f.h));
}

std::string HalvinWindow::caption() { return windowTitle().toStdString(); }

void HalvinWindow::unload() {
    unloaded_ = true;
    close();
}

void HalvinWindow::pump_messages() { QCoreApplication::processEvents(); }

// Play stops on the last frame (PlayTick); a check twice a second sees it
// there and plays again from the first. While playing, the last frame shows
// for one picture's time before the stop; a check that falls in that time
// starts the next round one picture early, which is all it changes.
void HalvinWindow::play_in_a_loop() {
    auto* check = new QTimer(this);
    QObject::connect(check, &QTimer::timeout, this, [this] {
        if (!core_->loaded() || !core_->recording()) return;
        if (core_->shown_index() < core_->recording()->FrameCount()) return;
        core_->PlayerButtonClick(Button::Stop);
        core_->PlayerButtonClick(Button::Play);
    });
    check->start(500);
}

std::unique_ptr<IProgress> HalvinWindow::open_progress() { return std::make_unique<ProgressWindow>(this); }

void HalvinWindow::set_busy(bool busy) { setEnabled(!busy); }

void HalvinWindow::set_wait_pointer(bool wait) {
    if (wait)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

}  // namespace cvn::halvin
