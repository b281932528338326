// frmZoom, the magnifier: a top-most tool window owned by the main window
// that shows the frame bitmap, at full resolution, around the pointed
// pixel, enlarged 2, 4, 8 or 12 times, nearest-pixel (COLORONCOLOR) or
// smooth (HALFTONE), as chosen from its right-click menu.
#pragma once

#include "PopupMenu.h"
#include "langtexts.h"
#include "magnifier.h"

#include <QImage>
#include <QWidget>

#include <functional>

namespace cvn::halvin {

class CCVNM4Dib;

class ZoomWindow : public QWidget {
public:
    ZoomWindow(QWidget* owner, const LanguageTexts& texts);

    std::int32_t factor() const { return factor_; }
    std::int32_t m_StretchMode = kColorOnColor;
    std::int32_t ZoomAreaWidth() const;
    std::int32_t ZoomAreaHeight() const;
    // Paints the frame around `pointer` (main window client coordinates)
    // over the picture area `picture`; false when nothing was painted.
    bool UpdateMagnifier(const CCVNM4Dib& frame, Rect picture, QPoint pointer);
    // The menu's click handler.
    void MenuClick(std::int32_t index);
    PopupMenu& menu() { return menu_; }
    // What the window shows (the last paint).
    const QImage& shown() const { return shown_; }
    // The user closed the window.
    std::function<void()> on_closed;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void choose(const QString& key, std::initializer_list<const char*> group);

    PopupMenu menu_;
    std::int32_t factor_ = 2;
    QImage shown_;
};

}  // namespace cvn::halvin
