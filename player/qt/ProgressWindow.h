// frmprogress: a fixed window without minimise, maximise or close box, kept
// out of the task bar, with a bold centred message and a progress bar. It is
// a child of the main window, centred in its client area, and lives while
// the object does.
#pragma once

#include "interfaces.h"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace cvn::halvin {

class ProgressWindow : public QWidget, public IProgress {
public:
    explicit ProgressWindow(QWidget* owner);
    void Msg(const std::string& text) override;
    void SetVal(std::int32_t value) override;
    std::int32_t value() override;
    QProgressBar* bar() { return bar_; }

private:
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

}  // namespace cvn::halvin
