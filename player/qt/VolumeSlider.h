// frmSlider: the volume slider window, a borderless child of the main
// window placed above the player toolbar at the "vol" button, with one
// slider from 0 to 100 (steps 1 and 5).
#pragma once

#include <QWidget>

#include <functional>

class QSlider;

namespace cvn::halvin {

// Where the slider window goes: at the vol button's left edge, or flush
// with the window's right edge when it would reach beyond it; its bottom on
// the player toolbar's top.
QPoint volume_slider_origin(int vol_left, QSize slider, int window_width, int toolbar_top);

class VolumeSlider : public QWidget {
public:
    explicit VolumeSlider(QWidget* owner);
    ~VolumeSlider() override;
    // 2130 x 345 twips.
    static constexpr int kWidth = 142, kHeight = 23;

    void SetValue(int value);
    int Value() const;
    QSlider* slider() { return slider_; }
    // Every move of the slider, while dragging and at the end.
    std::function<void(int)> SliderChanged;
    std::function<void()> Unload;

private:
    QSlider* slider_ = nullptr;
    bool by_owner_ = false;
};

}  // namespace cvn::halvin
