/*
 * Replaces the text numbers of a form, its title first and then each descendant widget according
 * to its kind. The texts are overwritten in place, so the numbers are gone afterwards and a second
 * pass with another table cannot switch the language.
 */
#include "TranslateForm.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QToolBar>
#include <QWidget>

namespace cvn::halvin {

namespace {

QString number(const LanguageTexts& texts, const QString& s) {
    return QString::fromStdString(translate_number(texts, s.toStdString()));
}

}  // namespace

void TranslateForm(QWidget* form, const LanguageTexts& texts) {
    form->setWindowTitle(number(texts, form->windowTitle()));
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // Labels take the caption lookup, which also handles a number followed by a colon.
            label->setText(QString::fromStdString(translate_caption(texts, label->text().toStdString())));
        } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
            box->setTitle(number(texts, box->title()));
        } else if (auto* bar = qobject_cast<QToolBar*>(w)) {
            // A toolbar's buttons show its actions' texts.
            for (QAction* a : bar->actions()) {
                a->setText(number(texts, a->text()));
                a->setToolTip(number(texts, a->toolTip()));
            }
            continue;
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // The toolbar branch handles these texts through the actions; translating here as well
            // could look up a result that is itself a number.
            if (qobject_cast<QToolBar*>(button->parentWidget())) continue;
            button->setText(number(texts, button->text()));
        }
        w->setToolTip(number(texts, w->toolTip()));
    }
}

}  // namespace cvn::halvin
