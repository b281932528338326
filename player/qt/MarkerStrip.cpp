/*
 * Clears the strip to the window colour, then draws a bar at each stored x.
 */
#include "MarkerStrip.h"

#include <QPainter>

namespace cvn::halvin {

void MarkerStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    for (std::int32_t x : xs_) p.fillRect(x, 0, 2, 16, QColor(255, 0, 0));
}

}  // namespace cvn::halvin
