// Toolbar and menu images in three states: normal, disabled (grey) and hot
// (lighter, shown under the pointer of a flat toolbar), drawn from the
// style's standard pixmaps.
#pragma once

#include <QIcon>
#include <QStyle>

namespace cvn::halvin {

// Without `hot` the icon has no hot state of its own.
QIcon state_icon(const QStyle* style, QStyle::StandardPixmap pixmap, bool hot = true, int size = 16);

}  // namespace cvn::halvin
