/*
 * Asks for a password in a modal dialog and hands back the typed text, or nothing when the user
 * gives up. ask() runs the dialog; on the way up showEvent centres it and gives the field the
 * focus, which makes the event filter select the field's text. The same filter, installed on the
 * dialog, the field and the button, turns Enter and Escape into accept() and reject(), and these
 * end the exec() that ask() is waiting in.
 */
#include "PasswordDialog.h"

#include "TranslateForm.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <qdrawutil.h>

namespace cvn::halvin {

// The texts are kept by reference and read again in SetWmStyle, so they must outlive the dialog.
PasswordDialog::PasswordDialog(const LanguageTexts& texts, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), texts_(texts) {
    setObjectName("frmPassword");
    setModal(true);
    lbl_element_ = new QLabel(this);
    lbl_element_->setObjectName("lblElement");
    lbl_element_->setAlignment(Qt::AlignCenter);
    lbl_element_->setWordWrap(true);
    QFont bold = lbl_element_->font();
    bold.setBold(true);
    lbl_element_->setFont(bold);
    image1_ = new QLabel(this);
    image1_->setObjectName("Image1");
    image1_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    label1_ = new QLabel("105:", this);
    label1_->setObjectName("Label1");
    txt_password_ = new QLineEdit(this);
    txt_password_->setObjectName("txtPassword");
    txt_password_->setEchoMode(QLineEdit::Password);  // the style's dot for each character
    cmd_ok_ = new QPushButton("301", this);
    cmd_ok_->setObjectName("cmdOK");
    cmd_ok_->setAutoDefault(false);
    QObject::connect(cmd_ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->addWidget(lbl_element_, 0, 0, 1, 3);
    grid->addWidget(image1_, 1, 0, 2, 1);
    grid->addWidget(label1_, 1, 1);
    grid->addWidget(txt_password_, 1, 2);
    grid->addWidget(cmd_ok_, 2, 2, Qt::AlignRight);
    setFixedSize(340, 130);
    TranslateForm(this, texts_);

    // Keys reach the dialog before any control.
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(txt_password_), static_cast<QWidget*>(cmd_ok_)})
        w->installEventFilter(this);
}

PasswordDialog::~PasswordDialog() = default;

void PasswordDialog::SetWmStyle() { label1_->setText(QString::fromStdString(texts_.GetLangString(kTextPasswordLabel))); }

void PasswordDialog::Msg(const std::string& text) { lbl_element_->setText(QString::fromStdString(text)); }

std::string PasswordDialog::Password() const { return txt_password_->text().toStdString(); }

std::optional<std::string> PasswordDialog::ask() {
    txt_password_->clear();
    const int r = exec();
    std::optional<std::string> typed;
    // OK on an empty field gives an empty string, while Escape gives nullopt, so callers can tell
    // the two apart. The text is copied here because the field is cleared next, which keeps the
    // password from staying in a dialog that is used again.
    if (r == QDialog::Accepted) typed = Password();
    txt_password_->clear();
    return typed;
}

bool PasswordDialog::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            accept();
            // Returning true ends the key's handling here; otherwise the focused control and then
            // QDialog would get it too.
            return true;
        }
        if (key == Qt::Key_Escape) {
            reject();
            return true;
        }
    } else if (e->type() == QEvent::FocusIn && watched == txt_password_) {
        // The whole text is selected when the field gets the focus (after
        // the line edit's own focus handling, which places the cursor).
        QTimer::singleShot(0, txt_password_, [f = txt_password_] { f->selectAll(); });
    }
    return QDialog::eventFilter(watched, e);
}

void PasswordDialog::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    QPainter p(this);
    qDrawShadeRect(&p, rect(), palette(), true, 1);  // an etched edge around the client area
}

void PasswordDialog::showEvent(QShowEvent* e) {
    if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
        const QRect a = s->availableGeometry();
        // The area's origin is added because a screen need not start at 0. With an area of 1920 x
        // 1040 at (0, 0), the 340 x 130 dialog goes to (790, 455).
        move(a.x() + (a.width() - width()) / 2, a.y() + (a.height() - height()) / 2);
    }
    QDialog::showEvent(e);
    txt_password_->setFocus();
}

}  // namespace cvn::halvin
