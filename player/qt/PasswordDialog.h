// frmPassword: a borderless dialog centred on the screen with a bold
// message, a picture, the label and a password field that shows dots, and
// OK. It sees keys before its controls: Enter is OK (and goes no further),
// Escape gives up.
#pragma once

#include "langtexts.h"
#include "watermark.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace cvn::halvin {

class PasswordDialog : public QDialog, public IPasswordDialog {
public:
    explicit PasswordDialog(const LanguageTexts& texts, QWidget* owner = nullptr);
    ~PasswordDialog() override;

    void SetWmStyle() override;
    void Msg(const std::string& text) override;
    // Modal; the field starts empty each time.
    std::optional<std::string> ask() override;
    // The typed text (empty when there is none).
    std::string Password() const;

    QLineEdit* field() { return txt_password_; }
    QPushButton* ok_button() { return cmd_ok_; }
    QLabel* message_label() { return lbl_element_; }
    QLabel* caption_label() { return label1_; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    const LanguageTexts& texts_;
    QLabel* lbl_element_ = nullptr;
    QLabel* image1_ = nullptr;
    QLabel* label1_ = nullptr;
    QLineEdit* txt_password_ = nullptr;
    QPushButton* cmd_ok_ = nullptr;
};

}  // namespace cvn::halvin
