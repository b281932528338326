#include "ToolIcons.h"

#include <QImage>
#include <QPixmap>

namespace cvn::halvin {

namespace {

QPixmap tinted(const QPixmap& from, bool grey) {
    QImage img = from.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = row[x];
            if (grey) {
                const int g = 128 + qGray(c) / 4;
                row[x] = qRgba(g, g, g, qAlpha(c) / 2);
            } else {
                row[x] = qRgba(std::min(255, qRed(c) + 60), std::min(255, qGreen(c) + 60),
                               std::min(255, qBlue(c) + 60), qAlpha(c));
            }
        }
    }
    return QPixmap::fromImage(img);
}

}  // namespace

QIcon state_icon(const QStyle* style, QStyle::StandardPixmap pixmap, bool hot, int size) {
    const QPixmap normal = style->standardIcon(pixmap).pixmap(size, size);
    QIcon icon;
    icon.addPixmap(normal, QIcon::Normal);
    icon.addPixmap(tinted(normal, true), QIcon::Disabled);
    icon.addPixmap(hot ? tinted(normal, false) : normal, QIcon::Active);
    return icon;
}

}  // namespace cvn::halvin
