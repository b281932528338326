/*
 * A fixed-size panel around one slider that reports the user's moves through a callback but stays
 * silent when its owner sets the value.
 */
#include "VolumeSlider.h"

#include <QSlider>

#include <algorithm>

namespace cvn::halvin {

QPoint volume_slider_origin(int vol_left, QSize slider, int window_width, int toolbar_top) {
    // With a window 400 wide, a slider of 142 at 300 would end at 442, so x becomes 258.
    const int x = vol_left + slider.width() > window_width ? window_width - slider.width() : vol_left;
    return QPoint(x, toolbar_top - slider.height());
}

VolumeSlider::VolumeSlider(QWidget* owner) : QWidget(owner) {
    setObjectName("frmSlider");
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName("Slider1");
    slider_->setRange(0, 100);
    slider_->setSingleStep(1);
    slider_->setPageStep(5);
    slider_->setGeometry(2, 0, kWidth - 4, kHeight);
    QObject::connect(slider_, &QSlider::valueChanged, [this](int v) {
        if (!by_owner_ && SliderChanged) SliderChanged(v);
    });
}

VolumeSlider::~VolumeSlider() {
    // Runs before the base class deletes the child slider, so the callback can still read Value().
    if (Unload) Unload();
}

void VolumeSlider::SetValue(int value) {
    // setValue emits valueChanged before it returns, so the flag covers exactly the owner's own
    // change.
    by_owner_ = true;
    slider_->setValue(std::clamp(value, 0, 100));
    by_owner_ = false;
}

int VolumeSlider::Value() const { return slider_->value(); }

}  // namespace cvn::halvin
