// frmVideoPlayerSA: the player's main window in Qt 6 widgets. It lays out
// the two toolbars, the picture area, the event bar, the marker strip and
// the position slider, and hands every event to the player core, which
// drives it back through IView.
#pragma once

#include "player.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <map>

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QToolBar;

namespace cvn::halvin {

class FrameActions;
class IFrameDialogs;
class IFramePrinter;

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
    QMenu* speed_menu() { return speed_menu_; }
    QAction* action(Button b) { return actions_.at(b); }
    QWidget* picture_widget();
    QSlider* slider() { return slider_; }
    QLabel* date_label() { return lbl_frame_; }
    bool unloaded() const { return unloaded_; }
    // The open button: the file dialog, then LoadRecording.
    void open_dialog();

    // IView
    Size picture_area() override;
    void paint(const CCVNM4Dib& window_bitmap) override;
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

protected:
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    class Picture;
    void build_toolbars();
    void layout_children();
    QAction* add_button(QToolBar* bar, Button b, const QString& key, const QString& tip, int icon, bool checkable);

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
    QWidget* pic_markers_ = nullptr;
    QSlider* slider_ = nullptr;
    QMenu* speed_menu_ = nullptr;
    std::map<Button, QAction*> actions_;
    bool unloaded_ = false;
    bool slider_by_core_ = false;
    const LanguageTexts* texts_ = nullptr;
};

}  // namespace cvn::halvin
