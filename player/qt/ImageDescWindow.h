// frmImageDesc: the small window in which the user types the comments
// printed under the frame. "Next" hides it; its close box too, and then
// the frame is printed without comments.
#pragma once

#include <QDialog>

#include <string>

class QPlainTextEdit;
class QPushButton;

namespace cvn::halvin {

class ImageDescWindow : public QDialog {
public:
    ImageDescWindow(QWidget* owner, const std::string& caption, const std::string& button);
    // The text typed, empty unless the window was left by "Next".
    std::string comments() const;
    QPlainTextEdit* text_box() { return txt_comments_; }
    QPushButton* next_button() { return cmd_next_; }

private:
    QPlainTextEdit* txt_comments_ = nullptr;
    QPushButton* cmd_next_ = nullptr;
};

}  // namespace cvn::halvin
