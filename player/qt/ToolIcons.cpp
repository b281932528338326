/*
 * Makes icons with normal, disabled and active images from two sources. Named icons are drawn from
 * SVG resources, once per pixel size, and a drawing that cannot be loaded is skipped, so the icon
 * just lacks that entry. Style icons start from one standard pixmap, whose other states are
 * computed pixel by pixel.
 */
#include "ToolIcons.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>

namespace cvn::halvin {

namespace {

QPixmap tinted(const QPixmap& from, bool grey) {
    // Without premultiplied alpha, colour and opacity can be changed independently of each other.
    QImage img = from.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = row[x];
            if (grey) {
                // Brightness 0 to 255 is squeezed into 128 to 191 (white: 128 + 63) and the
                // opacity halved, which gives a flat, faded look.
                const int g = 128 + qGray(c) / 4;
                row[x] = qRgba(g, g, g, qAlpha(c) / 2);
            } else {
                // The cap keeps a bright channel from overflowing: 220 + 60 becomes 255.
                row[x] = qRgba(std::min(255, qRed(c) + 60), std::min(255, qGreen(c) + 60),
                               std::min(255, qBlue(c) + 60), qAlpha(c));
            }
        }
    }
    return QPixmap::fromImage(img);
}

// The SVG drawn at `side` pixels; null when the file is not built in.
QPixmap rendered(const QString& file, int side) {
    QSvgRenderer svg(QStringLiteral(":/icons/") + file + QStringLiteral(".svg"));
    if (!svg.isValid()) return {};
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    svg.render(&p);
    p.end();
    return QPixmap::fromImage(img);
}

// Toolbar images at their size and twice it (a screen of two device pixels
// per pixel); the window icon at the small and the large icon size.
void add_sizes(QIcon& icon, const QString& file, QIcon::Mode mode, std::initializer_list<int> sides) {
    for (const int side : sides)
        if (const QPixmap pm = rendered(file, side); !pm.isNull()) icon.addPixmap(pm, mode);
}

}  // namespace

QIcon tool_icon(const QString& name, bool hot) {
    QIcon icon;
    add_sizes(icon, name, QIcon::Normal, {16, 32});
    add_sizes(icon, name + QStringLiteral("-disabled"), QIcon::Disabled, {16, 32});
    // Without hot images the normal drawing is registered for the active state too.
    add_sizes(icon, hot ? name + QStringLiteral("-hot") : name, QIcon::Active, {16, 32});
    return icon;
}

void SetHQIcons(QWidget* window, const QString& name, bool also_owner) {
    QIcon icon;
    add_sizes(icon, name, QIcon::Normal, {16, 32, 48});
    window->setWindowIcon(icon);
    if (!also_owner) return;
    // Climbs from window to owning window until one has no parent; a window without an owner ends
    // as itself and is not set twice.
    QWidget* top = window;
    while (QWidget* owner = top->parentWidget()) top = owner->window();
    if (top != window) top->setWindowIcon(icon);
}

QIcon state_icon(const QStyle* style, QStyle::StandardPixmap pixmap, bool hot, int size) {
    const QPixmap normal = style->standardIcon(pixmap).pixmap(size, size);
    QIcon icon;
    icon.addPixmap(normal, QIcon::Normal);
    icon.addPixmap(tinted(normal, true), QIcon::Disabled);
    icon.addPixmap(hot ? tinted(normal, false) : normal, QIcon::Active);
    return icon;
}

}  // namespace cvn::halvin
