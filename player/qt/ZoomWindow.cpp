/*
 * Shows an enlarged cut-out of a frame around the pointer. UpdateMagnifier computes the source and
 * target rectangles, scales that part and composes it into shown_, which paintEvent then copies to
 * the screen. A menu click arrives as an index, is turned into a key and looked up in the two
 * choice tables, which set the stretch mode or the factor. The new setting shows at the next
 * UpdateMagnifier call, as the click itself repaints nothing.
 */
#include "ZoomWindow.h"

#include "ToolIcons.h"
#include "dib.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>

namespace cvn::halvin {

namespace {

const QColor kBackground(64, 64, 64);
// 3840 x 3840 twips at 15 twips a pixel.
constexpr int kClientSide = 256;

struct Choice {
    const char* key;
    std::int32_t value;
};
constexpr Choice kStretchModes[] = {{"BltModeNormal", kColorOnColor}, {"BltModeSoft", kHalftone}};
constexpr Choice kFactors[] = {{"Zoom2X", 2}, {"Zoom4X", 4}, {"Zoom8X", 8}, {"Zoom12X", 12}};

}  // namespace

ZoomWindow::ZoomWindow(QWidget* owner, const LanguageTexts& texts)
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), menu_(this) {
    setObjectName("frmZoom");
    // Qt then does not clear the background first, so paintEvent has to cover the whole window,
    // with the fill or with an image of client size.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(kClientSide, kClientSide);
    if (owner) setWindowTitle(owner->windowTitle());

    const QStyle* s = style();
    // The order matters: AddItem below refers to these images by position, so 5 is the desktop
    // icon and 6 the maximise button.
    menu_.SetImageList({state_icon(s, QStyle::SP_FileDialogDetailedView), state_icon(s, QStyle::SP_FileDialogContentsView),
                        state_icon(s, QStyle::SP_ArrowUp), state_icon(s, QStyle::SP_FileDialogListView),
                        state_icon(s, QStyle::SP_ArrowRight), state_icon(s, QStyle::SP_DesktopIcon),
                        state_icon(s, QStyle::SP_TitleBarMaxButton)});
    menu_.SetOwner(this);
    menu_.Clear();
    auto text = [&](std::int32_t id) { return QString::fromStdString(texts.GetLangString(id)); };
    const std::int32_t mode = menu_.AddItem(text(498), 0, 5, false, true, "");
    menu_.AddItem(text(357), mode, 0, true, true, "BltModeNormal");
    menu_.AddItem(text(499), mode, 1, false, true, "BltModeSoft");
    const std::int32_t zoom = menu_.AddItem("Zoom", 0, 3, false, true, "");
    menu_.AddItem("2X", zoom, 2, true, true, "Zoom2X");
    menu_.AddItem("4X", zoom, 3, false, true, "Zoom4X");
    menu_.AddItem("8X", zoom, 4, false, true, "Zoom8X");
    menu_.AddItem("12X", zoom, 6, false, true, "Zoom12X");
    menu_.Store("ZOOM");
    menu_.on_click = [this](std::int32_t index) { MenuClick(index); };
    // The defaults take the same path as a user's choice, so fields, check marks and the stored
    // menu start in agreement.
    MenuClick(menu_.IndexOfKey("BltModeNormal"));
    MenuClick(menu_.IndexOfKey("Zoom2X"));
}

std::int32_t ZoomWindow::ZoomAreaWidth() const { return zoom_area(Size{width(), height()}, factor_).w; }
std::int32_t ZoomWindow::ZoomAreaHeight() const { return zoom_area(Size{width(), height()}, factor_).h; }

// Makes the group act like radio buttons: the entry equal to `key` is checked, the others are
// cleared. The menu is stored again because a right click restores it from there and would
// otherwise bring back the old marks.
void ZoomWindow::choose(const QString& key, std::initializer_list<const char*> group) {
    for (const char* k : group) menu_.SetChecked(k, key == k);
    menu_.Store("ZOOM");
}

void ZoomWindow::MenuClick(std::int32_t index) {
    if (index == 0) return;
    // Anything from a '#' on is ignored, so "Zoom4X#1" would still select factor 4.
    const QString key = menu_.KeyOfIndex(index).section('#', 0, 0);
    for (const Choice& c : kStretchModes)
        if (key == c.key) {
            m_StretchMode = c.value;
            choose(key, {kStretchModes[0].key, kStretchModes[1].key});
        }
    for (const Choice& c : kFactors)
        if (key == c.key) {
            factor_ = c.value;
            // The keys are listed one by one: a factor added to kFactors needs its key here too,
            // or its check mark is not updated.
            choose(key, {kFactors[0].key, kFactors[1].key, kFactors[2].key, kFactors[3].key});
        }
}

bool ZoomWindow::UpdateMagnifier(const CCVNM4Dib& frame, Rect picture, QPoint pointer) {
    if (!frame.has_picture()) return false;
    const Size client{width(), height()};
    const auto blit = magnifier_blit(Size{frame.Width(), frame.Height()}, picture, pointer.x(), pointer.y(),
                                     Size{ZoomAreaWidth(), ZoomAreaHeight()}, client);
    // Returning here leaves shown_ alone, so the window keeps its last picture.
    if (!blit) return false;
    // This wraps the frame's pixels without copying them; copy() below takes its own, so the frame
    // need not outlive the call.
    const QImage source(frame.ImagePtr(), frame.Width(), frame.Height(), int(frame.stride()), QImage::Format_BGR888);
    const Rect& s = blit->source;
    const Rect& t = blit->target;
    const QImage part = source.copy(s.x, s.y, s.w, s.h).scaled(
        t.w, t.h, Qt::IgnoreAspectRatio, m_StretchMode == kHalftone ? Qt::SmoothTransformation : Qt::FastTransformation);
    // Starting from a filled image leaves background wherever the target rectangle does not reach.
    QImage shown(client.w, client.h, QImage::Format_RGB32);
    shown.fill(kBackground);
    QPainter p(&shown);
    p.drawImage(t.x, t.y, part);
    p.end();
    shown_ = std::move(shown);
    update();
    return true;
}

void ZoomWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (shown_.isNull()) p.fillRect(rect(), kBackground);
    else p.drawImage(0, 0, shown_);
}

void ZoomWindow::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::RightButton) return;
    menu_.Restore("ZOOM");
    menu_.Show(e->globalPosition().toPoint());
}

void ZoomWindow::closeEvent(QCloseEvent* e) {
    e->accept();
    // Qt hides the window after this handler returns, so the callback runs before that.
    if (on_closed) on_closed();
}

}  // namespace cvn::halvin
