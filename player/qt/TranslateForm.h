// TranslateForm: the language texts of a form. Captions and tool tips are
// designed as text numbers ("2011"); the pass replaces each numeric one by
// its text (empty when the table lacks it), a label captioned "105:" by text
// 105 followed by ":", and leaves every other text as it is.
#pragma once

#include "langtexts.h"

class QWidget;

namespace cvn::halvin {

void TranslateForm(QWidget* form, const LanguageTexts& texts);

}  // namespace cvn::halvin
