// Toolbar, menu and window images. The player's own icons are SVG files
// built into the program (player/icons): NAME.svg, NAME-disabled.svg and
// NAME-hot.svg, drawn for the dark grey toolbars (normal light grey, hot
// light blue, disabled a dimmer grey). The magnifier's menu keeps images
// of the style, in three states derived from its standard pixmaps.
#pragma once

#include <QIcon>
#include <QString>
#include <QStyle>

class QWidget;

namespace cvn::halvin {

// The icon NAME in its three states; without `hot` the hot state shows the
// normal image (the frame-view toolbar has no hot images).
QIcon tool_icon(const QString& name, bool hot = true);

// SetHQIcons: the window's large and small icon from the program's own
// icon NAME; with `also_owner` its top owner (the window reached through
// the owners) gets it as well.
void SetHQIcons(QWidget* window, const QString& name, bool also_owner);

// A standard pixmap of the style in the three states (disabled grey, hot
// lighter); without `hot` the icon has no hot state of its own.
QIcon state_icon(const QStyle* style, QStyle::StandardPixmap pixmap, bool hot = true, int size = 16);

}  // namespace cvn::halvin
