// The messenger library's class list and its four server entry points.
#include "CPavesk.h"

#include <cvnkit/platform/comserver.h>

namespace {

const cvn::com::ClassInfo kPaveskClass{
    .clsid = cvn::pavesk::CLSID_Pavesk,
    .progid = "Pavesk.Pavesk.1",
    .version_independent_progid = "Pavesk.Pavesk",
    .friendly_name = "CPavesk Object",
};
const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<cvn::pavesk::CPavesk>(kPaveskClass)};

}  // namespace

CVN_COM_SERVER(kClasses)
