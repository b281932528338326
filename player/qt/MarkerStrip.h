// picMarkers: the strip under the event bar with a red 2 x 16 mark at each
// event text's place on the position slider's scale.
#pragma once

#include <QWidget>

#include <vector>

namespace cvn::halvin {

class MarkerStrip : public QWidget {
public:
    explicit MarkerStrip(QWidget* parent) : QWidget(parent) { setObjectName("picMarkers"); }
    void set_markers(std::vector<std::int32_t> xs) {
        xs_ = std::move(xs);
        update();
    }
    const std::vector<std::int32_t>& markers() const { return xs_; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    std::vector<std::int32_t> xs_;
};

}  // namespace cvn::halvin
