/*
 * Runs a frame's save and print through Qt: a click on either toolbar action calls the core
 * routine, which calls back into the dialogs and the printer here. A print job begins with
 * choose(), which clears the state of the job before. The core then measures and places everything
 * in millimetres, and px() turns these into device units. The document is opened by the first
 * drawing call, not by choose(). After a failure the drawing calls do nothing, and end_document()
 * reports it.
 */
#include "FrameActions.h"

#include "HalvinWindow.h"
#include "ImageDescWindow.h"

#include <QAction>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>

namespace cvn::halvin {

// ---------------------------------------------------------------- dialogs

std::optional<std::string> QtFrameDialogs::save_file(const SaveChoice& choice) {
    QFileDialog dialog(owner_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The replace question is the player's own (Yes, No, Cancel).
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    const QString pattern = QString::fromStdString(choice.pattern);
    dialog.setNameFilter(QString::fromStdString(choice.filter_name) + " (" + pattern + ")");
    // Drops the leading "*." so that a name typed without an extension gets one: "*.bmp" gives
    // "bmp".
    dialog.setDefaultSuffix(pattern.mid(2));
    dialog.selectFile(QString::fromStdString(choice.file_name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

Answer QtFrameDialogs::ask(const std::string& text, const std::string& title) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, owner_);
    switch (box.exec()) {
    case QMessageBox::Yes: return Answer::Yes;
    case QMessageBox::No: return Answer::No;
    // Covers Escape and closing the box as well as the Cancel button.
    default: return Answer::Cancel;
    }
}

std::string QtFrameDialogs::comments(const std::string& caption, const std::string& button) {
    ImageDescWindow window(owner_, caption, button);
    window.exec();
    return window.comments();
}

// ---------------------------------------------------------------- printer

QString print_font_family() {
    // Worked out once, at the first call, and kept for the rest of the run. The application object
    // must exist by then, since the font database needs it.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* name : {"Courier New", "Liberation Mono", "DejaVu Sans Mono"})
            if (installed.contains(QString(name), Qt::CaseInsensitive)) return QString(name);
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

QtFramePrinter::QtFramePrinter(QWidget* owner, Dialog dialog) : owner_(owner), dialog_(std::move(dialog)) {}

// Closes a document that neither end_document() nor abort() ended, while the printer it paints on
// still exists.
QtFramePrinter::~QtFramePrinter() {
    if (painter_.isActive()) painter_.end();
}

bool QtFramePrinter::choose() {
    if (painter_.isActive()) painter_.end();
    // The printer object is kept between jobs, so the next dialog starts from the settings chosen
    // last.
    if (!printer_) printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    page_ = 0;
    failed_ = false;
    // A picture does not carry over into a new job: load_picture() has to come after choose().
    picture_ = QImage();
    if (dialog_) return dialog_(*printer_);
    QPrintDialog dialog(printer_.get(), owner_);
    return dialog.exec() == QDialog::Accepted;
}

std::optional<Size> QtFramePrinter::load_picture(std::span<const std::uint8_t> bytes) {
    // The size is cast to int below, so larger input is refused rather than cut short.
    if (bytes.empty() || bytes.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
    picture_ = QImage::fromData(bytes.data(), static_cast<int>(bytes.size()));
    if (picture_.isNull()) return std::nullopt;
    return Size{picture_.width(), picture_.height()};
}

namespace {

QScreen* screen_of(QWidget* w) {
    QScreen* s = w ? w->screen() : nullptr;
    return s ? s : QGuiApplication::primaryScreen();
}

}  // namespace

double QtFramePrinter::screen_dpi_x() {
    QScreen* s = screen_of(owner_);
    return s ? s->logicalDotsPerInchX() : 96;
}

double QtFramePrinter::screen_dpi_y() {
    QScreen* s = screen_of(owner_);
    return s ? s->logicalDotsPerInchY() : 96;
}

double QtFramePrinter::page_height_mm() {
    return printer_ ? printer_->pageLayout().paintRect(QPageLayout::Millimeter).height() : 297;
}

QFont QtFramePrinter::font(PrintFont f) const {
    QFont font(print_font_family());
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(f.points);
    font.setBold(f.bold);
    return font;
}

// At 600 dots per inch, 25.4 mm gives 600 units and 0.3 mm about 7.1. Before a printer exists the
// value comes back unchanged.
double QtFramePrinter::px(double mm) const { return printer_ ? mm * printer_->resolution() / 25.4 : mm; }

double QtFramePrinter::text_width(std::string_view text, PrintFont f) {
    if (!printer_) return 0;
    // Measured against the printer, not the screen, so the width matches what draw_text() later
    // paints. The result is in printer units and is turned back into millimetres, the reverse of
    // px().
    const QFontMetricsF m(font(f), printer_.get());
    return m.horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size()))) * 25.4 / printer_->resolution();
}

double QtFramePrinter::text_height(PrintFont f) {
    if (!printer_) return 0;
    const QFontMetricsF m(font(f), printer_.get());
    return m.height() * 25.4 / printer_->resolution();
}

// Opens the document if needed and moves forward to the page, counted from 0. Each drawing method
// calls it first and draws nothing when it returns false.
bool QtFramePrinter::begin_page(int page) {
    if (!printer_ || failed_) return false;
    if (!painter_.isActive()) {
        if (!painter_.begin(printer_.get())) {
            // Stays set until the next choose(), so a broken job is not started again halfway by a
            // later drawing call.
            failed_ = true;
            return false;
        }
        page_ = 0;
    }
    // Going from page 0 to page 2 makes two new pages and leaves page 1 blank. There is no way
    // back: an item for an earlier page lands on the current one, so items must come in page
    // order.
    while (page_ < page) {
        if (!printer_->newPage()) {
            failed_ = true;
            return false;
        }
        ++page_;
    }
    return true;
}

void QtFramePrinter::draw_line(const PrintLine& line) {
    if (!begin_page(0)) return;
    QPen pen(Qt::black);
    pen.setWidthF(px(0.3));
    painter_.setPen(pen);
    painter_.drawLine(QPointF(px(line.x1), px(line.y1)), QPointF(px(line.x2), px(line.y2)));
}

void QtFramePrinter::draw_text(const PrintItem& item) {
    if (!begin_page(item.page)) return;
    const QFont f = font(item.font);
    painter_.setFont(f);
    painter_.setPen(Qt::black);
    const QFontMetricsF m(f, printer_.get());
    // The item's y is the top of the text, but Qt draws from the baseline, hence the added ascent.
    painter_.drawText(QPointF(px(item.x), px(item.y) + m.ascent()), QString::fromStdString(item.text));
}

void QtFramePrinter::draw_picture(const PrintPicture& place) {
    if (!begin_page(0) || picture_.isNull()) return;
    painter_.drawImage(QRectF(px(place.x), px(place.y), px(place.w), px(place.h)), picture_);
    // Frees the decoded image once drawn; a second call without a new load_picture() draws
    // nothing.
    picture_ = QImage();
}

std::optional<std::string> QtFramePrinter::end_document() {
    // Opens the document even if nothing was drawn, so that a printer that cannot start is still
    // reported.
    const bool began = begin_page(page_);
    const bool ended = painter_.isActive() && painter_.end();
    if (!began || !ended || failed_) return std::string("The page could not be printed.");
    return std::nullopt;
}

void QtFramePrinter::abort() {
    // The job is cancelled before the painter ends, because ending the painter first would
    // complete the document.
    if (printer_ && painter_.isActive()) printer_->abort();
    if (painter_.isActive()) painter_.end();
    picture_ = QImage();
}

// ---------------------------------------------------------------- the buttons

FrameActions::FrameActions(HalvinWindow& window, const LanguageTexts& texts, TimeZones& zones, IPrompt& prompt,
                           IFrameDialogs* dialogs, IFramePrinter* printer)
    : window_(window), texts_(texts), zones_(zones), prompt_(prompt) {
    // Own objects are made only for what the caller left null. Those passed in are not owned and
    // must outlive this object.
    if (!dialogs) own_dialogs_ = std::make_unique<QtFrameDialogs>(&window);
    if (!printer) own_printer_ = std::make_unique<QtFramePrinter>(&window);
    dialogs_ = dialogs ? dialogs : own_dialogs_.get();
    printer_ = printer ? printer : own_printer_.get();
    QObject::connect(window.action(Button::Save), &QAction::triggered, [this] { save(); });
    QObject::connect(window.action(Button::Print), &QAction::triggered, [this] { print(); });
}

void FrameActions::save() { SaveFrame(window_.core(), *dialogs_, prompt_, texts_, window_.caption()); }

void FrameActions::print() {
    PrintFrame(window_.core(), *dialogs_, *printer_, prompt_, texts_, zones_, window_.caption());
}

}  // namespace cvn::halvin
