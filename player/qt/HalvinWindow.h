// frmVideoPlayerSA: the player's main window in Qt 6 widgets. It lays out
// the two toolbars, the picture area, the event bar, the marker strip and
// the position slider, and hands every event to the player core, which
// drives it back through IView.
#pragma once

#include "VolumeSlider.h"
#include "player.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QToolBar;
class QMouseEvent;

namespace cvn::halvin {

class FrameActions;
class IFrameDialogs;
class IFramePrinter;
class MarkerStrip;
class PopupMenu;
class ZoomWindow;

// A periodic UI-thread timer that counts the intervals that passed since
// its last event (the remainder carries over).
class QtPlayTimer : public IPlayTimer {
public:
    explicit QtPlayTimer(std::function<void()> on_timer);
    void set_interval(std::int32_t ms) override;
    void enable(bool on) override;
    std::int32_t elapsed_count() override;
    bool active() const { return timer_.isActive(); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    std::int64_t carry_ns_ = 0;
    std::int32_t interval_ms_ = 20;
};

class QtSystemClock : public ISystemClock {
public:
    FileTime now() override;
};

// Message boxes (QMessageBox, modal).
class QtPrompt : public IPrompt {
public:
    void message(const std::string& text, const std::string& title, Icon icon) override;
};

class HalvinWindow : public QWidget, public IView {
public:
    struct Options {
        IPrompt* prompt = nullptr;  // null: message boxes
        RecordingOpener open;
        DecoderFactory decoder;
        AudioFactory audio;
        IFrameDialogs* frame_dialogs = nullptr;  // null: the Qt dialogs
        IFramePrinter* printer = nullptr;        // null: Qt PrintSupport
    };
    HalvinWindow(const LanguageTexts& texts, TimeZones& zones, Options options);
    ~HalvinWindow() override;

    PlayerCore& core() { return *core_; }
    // The speed menu (the pop-up menu's "PLAYSPEED" items).
    QMenu* speed_menu();
    PopupMenu& popup_menu() { return *m_PUM_; }
    // A right-button release over the player toolbar at x (toolbar
    // pixels): the speed menu over fback and fford; true when shown.
    bool PlayerToolbarRightClick(int x);
    // The magnifier at the pointer (`at` in client coordinates, else where
    // the pointer is), while it is open.
    void UpdateMagnifier(std::optional<QPoint> at = std::nullopt);
    ZoomWindow* magnifier() { return zoom_; }
    VolumeSlider* volume_slider() { return volume_.data(); }
    MarkerStrip* marker_strip() { return pic_markers_; }
    QToolBar* player_toolbar() { return player_buttons_; }
    QAction* action(Button b) { return actions_.at(b); }
    QWidget* picture_widget();
    QSlider* slider() { return slider_; }
    QLabel* date_label() { return lbl_frame_; }
    bool unloaded() const { return unloaded_; }
    // The open button: the file dialog, then LoadRecording.
    void open_dialog();
    // Plays the recording again from its first frame each time play
    // reaches its end (Halvin --play --loop).
    void play_in_a_loop();

    // IView
    Size picture_area() override;
    void paint(const CCVNM4Dib& picture, Size area) override;
    void fill_black() override;
    void refresh() override;
    void set_date_label(const std::string& text) override;
    void set_event_label(const std::string& text) override;
    void set_speed_label(const std::string& text, bool visible) override;
    void enable(Button b, bool on) override;
    void check(Button b, bool pressed) override;
    bool checked(Button b) override;
    void set_slider(SliderSpan span) override;
    void set_slider_value(std::int32_t value) override;
    Size frame_size() override;
    Size desktop_size() override;
    std::int32_t MinWndHeight() override;
    void place_window(Placement p) override;
    void resize_window(Size outer) override;
    bool has_dialog_frame() override { return true; }
    std::string caption() override;
    void unload() override;
    void pump_messages() override;
    std::unique_ptr<IProgress> open_progress() override;
    void set_busy(bool busy) override;
    void set_wait_pointer(bool wait) override;
    std::int32_t marker_strip_width() override;
    void set_markers(const std::vector<std::int32_t>& xs, bool visible) override;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    class Picture;
    void build_toolbars();
    void layout_children();
    // HalvinPeriphery.cpp: the speed menus, toolbar looks, magnifier and
    // volume slider.
    void BuildSpeedMenus();
    void SetUpToolbars();
    void toggle_zoom(bool on);
    void toggle_volume(bool on);
    QAction* add_button(QToolBar* bar, Button b, const QString& key, std::int32_t tip, const QString& icon,
                        bool checkable);

    QtPrompt own_prompt_;
    QtSystemClock clock_;
    std::unique_ptr<QtPlayTimer> timer_;
    std::unique_ptr<PlayerCore> core_;
    std::unique_ptr<FrameActions> frame_actions_;
    QToolBar* frame_view_ = nullptr;
    QToolBar* player_buttons_ = nullptr;
    QWidget* picture1_ = nullptr;
    QLabel* lbl_frame_ = nullptr;
    QLabel* lbl_speed_ = nullptr;
    Picture* picture_ = nullptr;
    QWidget* pic_event_ = nullptr;
    QLabel* lbl_event_ = nullptr;
    MarkerStrip* pic_markers_ = nullptr;
    QSlider* slider_ = nullptr;
    std::unique_ptr<PopupMenu> m_PUM_;
    ZoomWindow* zoom_ = nullptr;
    // Cleared by Qt when the slider goes, also while this window is taken
    // down and deletes its children.
    QPointer<VolumeSlider> volume_;
    const LanguageTexts* texts_ = nullptr;
    std::map<Button, QAction*> actions_;
    bool unloaded_ = false;
    bool slider_by_core_ = false;
};

}  // namespace cvn::halvin
