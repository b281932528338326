// The save and print buttons of the frame-view toolbar: the Qt dialogs
// (QFileDialog, the replace question, frmImageDesc), the printer through
// Qt PrintSupport, and the handlers that run the core's SaveFrame and
// PrintFrame with them.
#pragma once

#include "printframe.h"
#include "saveframe.h"

#include <QImage>
#include <QPainter>

#include <functional>
#include <memory>

class QPrinter;
class QWidget;

namespace cvn::halvin {

class HalvinWindow;

class QtFrameDialogs : public IFrameDialogs {
public:
    explicit QtFrameDialogs(QWidget* owner) : owner_(owner) {}
    std::optional<std::string> save_file(const SaveChoice& choice) override;
    Answer ask(const std::string& text, const std::string& title) override;
    std::string comments(const std::string& caption, const std::string& button) override;

private:
    QWidget* owner_;
};

// The face for "Courier New": that family when installed, else Liberation
// Mono (metric-compatible), else DejaVu Sans Mono, else the monospace hint.
QString print_font_family();

class QtFramePrinter : public IFramePrinter {
public:
    // `dialog` sets the printer up in place of QPrintDialog (tests print to
    // a PDF file with it); false: cancelled.
    using Dialog = std::function<bool(QPrinter&)>;
    explicit QtFramePrinter(QWidget* owner, Dialog dialog = {});
    ~QtFramePrinter() override;

    // Qt always offers printing to a PDF file, so there is a printer.
    bool installed() override { return true; }
    bool choose() override;
    std::optional<Size> load_picture(std::span<const std::uint8_t> bytes) override;
    double screen_dpi_x() override;
    double screen_dpi_y() override;
    double page_height_mm() override;
    double text_width(std::string_view text, PrintFont font) override;
    double text_height(PrintFont font) override;
    void draw_line(const PrintLine& line) override;
    void draw_text(const PrintItem& item) override;
    void draw_picture(const PrintPicture& place) override;
    std::optional<std::string> end_document() override;
    void abort() override;

private:
    QFont font(PrintFont f) const;
    double px(double mm) const;
    bool begin_page(int page);

    QWidget* owner_;
    Dialog dialog_;
    std::unique_ptr<QPrinter> printer_;
    QPainter painter_;
    QImage picture_;
    int page_ = 0;
    bool failed_ = false;
};

// Connects the window's save and print actions. Null dialogs or printer:
// the Qt ones.
class FrameActions {
public:
    FrameActions(HalvinWindow& window, const LanguageTexts& texts, TimeZones& zones, IPrompt& prompt,
                 IFrameDialogs* dialogs, IFramePrinter* printer);
    void save();
    void print();

private:
    HalvinWindow& window_;
    const LanguageTexts& texts_;
    TimeZones& zones_;
    IPrompt& prompt_;
    std::unique_ptr<QtFrameDialogs> own_dialogs_;
    std::unique_ptr<QtFramePrinter> own_printer_;
    IFrameDialogs* dialogs_;
    IFramePrinter* printer_;
};

}  // namespace cvn::halvin
