// The video decoder library's class list and its four server entry points.
#include "CVexal.h"

#include <cvnkit/platform/comserver.h>

namespace {

const cvn::com::ClassInfo kVexalClass{
    .clsid = cvn::vexal::CLSID_Vexal,
    .progid = "Vexal.Vexal.1",
    .version_independent_progid = "Vexal.Vexal",
    .friendly_name = "CVexal Object",
    .typelib = &cvn::vexal::LIBID_Vexal,
    .typelib_version = "1.0",
    .appid = &cvn::vexal::LIBID_Vexal,
    .appid_name = "Vexal",
    .module_file = "libVexal.so",
};
const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<cvn::vexal::CVexal>(kVexalClass)};

}  // namespace

CVN_COM_SERVER(kClasses)
