/*
 * Builds a small child panel, a bold centred message over a percent bar, that shows itself as soon
 * as it is constructed.
 */
#include "ProgressWindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace cvn::halvin {

ProgressWindow::ProgressWindow(QWidget* owner) : QWidget(owner) {
    setObjectName("frmprogress");
    setAutoFillBackground(true);
    label_ = new QLabel(this);
    label_->setObjectName("Label1");
    label_->setAlignment(Qt::AlignCenter);
    QFont f = label_->font();
    f.setPointSize(12);
    f.setBold(true);
    label_->setFont(f);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("Pb");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    auto* box = new QVBoxLayout(this);
    box->addWidget(label_);
    box->addWidget(bar_);
    resize(320, 90);
    // Child coordinates are relative to the owner: one 800 wide gives x = (800 - 320) / 2 = 240. A
    // later resize of the owner does not centre it again.
    if (owner) move((owner->width() - width()) / 2, (owner->height() - height()) / 2);
    show();
    raise();
}

void ProgressWindow::Msg(const std::string& text) { label_->setText(QString::fromStdString(text)); }

void ProgressWindow::SetVal(std::int32_t value) {
    // A value outside 0 to 100 is dropped and the bar keeps its last position.
    if (value >= 0 && value <= 100) bar_->setValue(value);
}

std::int32_t ProgressWindow::value() { return bar_->value(); }

}  // namespace cvn::halvin
