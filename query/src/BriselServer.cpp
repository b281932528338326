// The camera query library's class list and its four server entry points.
#include "CBrisel.h"

#include <cvnkit/platform/comserver.h>

namespace {

const GUID kTypeLib = cvn::brisel::LIBID_Brisel;
const cvn::com::ClassInfo kBriselClass{
    .clsid = cvn::brisel::CLSID_Brisel,
    .progid = "Brisel.Brisel.1",
    .version_independent_progid = "Brisel.Brisel",
    .friendly_name = "CBrisel Object",
    .threading_model = "Apartment",
    .typelib = &kTypeLib,
    .typelib_version = "1.0",
    .appid = &kTypeLib,
    .appid_name = "Brisel",
    .module_file = "Brisel.DLL",
};
const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<cvn::brisel::CBrisel>(kBriselClass)};

}  // namespace

CVN_COM_SERVER(kClasses)
