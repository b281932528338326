// The main window's periphery: the speed menus on the pop-up menu
// component, the toolbars' looks, the magnifier, the volume slider and the
// event markers.
#include "HalvinWindow.h"

#include "MarkerStrip.h"
#include "PopupMenu.h"
#include "ToolIcons.h"
#include "VolumeSlider.h"
#include "ZoomWindow.h"

#include <QAction>
#include <QCursor>
#include <QMouseEvent>
#include <QToolBar>
#include <QToolButton>

namespace cvn::halvin {

void HalvinWindow::BuildSpeedMenus() {
    m_PUM_ = std::make_unique<PopupMenu>(this);
    // Faster and slower than normal, in whichever direction plays; the menu
    // in the toolbars' colours, which the icons are drawn for.
    m_PUM_->SetImageList({tool_icon("faster"), tool_icon("slower")});
    QPalette bar = palette();
    bar.setColor(QPalette::Base, bar.color(QPalette::Window));
    for (QPalette::ColorRole text : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        bar.setColor(text, QColor(0xe0, 0xe0, 0xe0));
    bar.setColor(QPalette::Highlight, QColor(0x5c, 0x5c, 0x5c));
    bar.setColor(QPalette::HighlightedText, Qt::white);
    m_PUM_->SetPalette(bar);
    m_PUM_->SetOwner(this);
    // "TRANSCODE" is built beside the speed menu and never shown.
    m_PUM_->Clear();
    m_PUM_->AddItem(QString::fromStdString(texts_->GetLangString(834)), 0, 0, false, true, "TranscodeProps");
    m_PUM_->Store("TRANSCODE");
    m_PUM_->Clear();
    for (std::size_t i = 0; i < std::size(kSpeedKeys); ++i) {
        if (i == 5) m_PUM_->AddItem("-", 0, -1, false, true, "");
        const std::string key(kSpeedKeys[i]);
        m_PUM_->AddItem(QString::fromStdString(speed_label(*SetPlaySpeedFromKey(key))), 0, i < 5 ? 0 : 1, false, true,
                        QString::fromStdString(key));
    }
    m_PUM_->Store("PLAYSPEED");
    m_PUM_->on_click = [this](std::int32_t index) {
        if (index == 0) return;
        const QString key = m_PUM_->KeyOfIndex(index);
        if (key.section('#', 0, 0) == "PlaySpeed") core_->SpeedMenuClick(key.toStdString());
    };
}

QMenu* HalvinWindow::speed_menu() { return m_PUM_->menu(); }

void HalvinWindow::SetUpToolbars() {
    // The buttons in the bar's dark grey, pressed ones a shade darker: the
    // icons are drawn for it, also on a checked button.
    QPalette dark = palette();
    const QColor grey = dark.color(QPalette::Window);
    dark.setColor(QPalette::Button, grey);
    dark.setColor(QPalette::Base, grey.darker(130));
    dark.setColor(QPalette::Light, grey.lighter(150));
    dark.setColor(QPalette::Midlight, grey.lighter(125));
    dark.setColor(QPalette::Mid, grey.darker(130));
    dark.setColor(QPalette::Dark, grey.darker(160));
    dark.setColor(QPalette::Shadow, grey.darker(250));
    dark.setColor(QPalette::ButtonText, QColor(0xe0, 0xe0, 0xe0));
    // Flat buttons: raised only under the pointer, where the hot image shows.
    for (QToolBar* bar : {frame_view_, player_buttons_}) {
        bar->setPalette(dark);
        for (QToolButton* b : bar->findChildren<QToolButton*>()) b->setAutoRaise(true);
        bar->setMovable(false);
        bar->setFloatable(false);
        bar->installEventFilter(this);
    }
}

bool HalvinWindow::PlayerToolbarRightClick(int x) {
    // The first button, in table order, whose left <= x <= left + width.
    QAction* hit = nullptr;
    for (QAction* a : player_buttons_->actions()) {
        QWidget* w = player_buttons_->widgetForAction(a);
        if (!w || a->isSeparator()) continue;
        if (w->x() <= x && x <= w->x() + w->width()) {
            hit = a;
            break;
        }
    }
    if (!hit || (hit != actions_.at(Button::FBack) && hit != actions_.at(Button::FFord))) return false;
    m_PUM_->Restore("PLAYSPEED");
    m_PUM_->Show();
    return true;
}

bool HalvinWindow::eventFilter(QObject* watched, QEvent* e) {
    // Tool buttons leave right-button releases to their toolbar.
    if (watched == player_buttons_ && e->type() == QEvent::MouseButtonRelease) {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::RightButton) {
            PlayerToolbarRightClick(int(m->position().x()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void HalvinWindow::mouseMoveEvent(QMouseEvent* e) {
    if (zoom_ && checked(Button::Zoom)) UpdateMagnifier(e->position().toPoint());
    QWidget::mouseMoveEvent(e);
}

void HalvinWindow::UpdateMagnifier(std::optional<QPoint> at) {
    if (!zoom_) return;
    const QPoint pointer = at ? *at : mapFromGlobal(QCursor::pos());
    const QRect area = picture_widget()->geometry();
    zoom_->UpdateMagnifier(core_->frame_bitmap(), Rect{area.x(), area.y(), area.width(), area.height()}, pointer);
}

void HalvinWindow::toggle_zoom(bool on) {
    if (on) {
        if (zoom_) return;
        zoom_ = new ZoomWindow(this, *texts_);
        zoom_->setWindowTitle(windowTitle());
        // Closing the magnifier releases the button, which unloads it.
        zoom_->on_closed = [this] { actions_.at(Button::Zoom)->setChecked(false); };
        zoom_->show();
        UpdateMagnifier();
    } else if (zoom_) {
        ZoomWindow* z = zoom_;
        zoom_ = nullptr;
        z->on_closed = nullptr;
        z->hide();
        z->deleteLater();
    }
}

void HalvinWindow::toggle_volume(bool on) {
    if (!on) {
        delete volume_;
        return;
    }
    if (!volume_) {
        volume_ = new VolumeSlider(this);
        volume_->SliderChanged = [this](int v) {
            if (IAudioPlayer* a = core_->audio_player()) a->SetVolume(static_cast<std::uint8_t>(v));
        };
    }
    QWidget* vol = player_buttons_->widgetForAction(actions_.at(Button::Vol));
    const int left = player_buttons_->x() + (vol ? vol->x() : 0);
    volume_->move(volume_slider_origin(left, volume_->size(), width(), player_buttons_->y()));
    IAudioPlayer* audio = core_->audio_player();
    volume_->SetValue(audio ? audio->Volume() : 100);
    volume_->show();
    volume_->raise();
}

std::int32_t HalvinWindow::marker_strip_width() { return pic_markers_->width(); }

void HalvinWindow::set_markers(const std::vector<std::int32_t>& xs, bool visible) {
    pic_markers_->set_markers(xs);
    pic_markers_->setVisible(visible);
}

}  // namespace cvn::halvin
