/*
 * Builds a modal dialog of fixed size around one text box and one button. The button ends the
 * dialog through accept(), and comments() uses the dialog's result to decide whether the typed
 * text counts. Both controls are children of the dialog, so Qt deletes them with it.
 */
#include "ImageDescWindow.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace cvn::halvin {

namespace {

// The whole text is selected whenever the box gets the focus, so that
// typing replaces the comment of the page printed before.
class CommentBox : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void focusInEvent(QFocusEvent* e) override {
        QPlainTextEdit::focusInEvent(e);
        selectAll();
    }
};

}  // namespace

ImageDescWindow::ImageDescWindow(QWidget* owner, const std::string& caption, const std::string& button)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::CustomizeWindowHint) {
    setObjectName("frmImageDesc");
    setWindowTitle(QString::fromStdString(caption));
    setWindowIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    setModal(true);
    txt_comments_ = new CommentBox(this);
    txt_comments_->setObjectName("txtComments");
    cmd_next_ = new QPushButton(QString::fromStdString(button), this);
    cmd_next_->setObjectName("cmdNext");
    cmd_next_->setDefault(false);
    // Push buttons in a QDialog are auto-default unless told otherwise; with both flags off, Enter
    // doesn't press this one from elsewhere in the window.
    cmd_next_->setAutoDefault(false);
    QObject::connect(cmd_next_, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(txt_comments_);
    layout->addWidget(cmd_next_, 0, Qt::AlignRight);
    setFixedSize(360, 200);
}

std::string ImageDescWindow::comments() const {
    // Meaningful once the dialog has finished: after a rejection the text is still in the box, but
    // an empty string is returned.
    return result() == QDialog::Accepted ? txt_comments_->toPlainText().toStdString() : std::string();
}

}  // namespace cvn::halvin
