// The component library: the control class, the drop data class and the
// four entry points of an in-process server.
#include <cvnkit/platform/comserver.h>

#include "CSorbin.h"

namespace {

// This record sets the control flag, which the one below leaves out, so only this class is marked
// as a control. Both give the same application id and module file.
const cvn::com::ClassInfo kSorbinClass{
    .clsid = cvn::sorbin::CLSID_Sorbin,
    .progid = "Sorbin.Sorbin.1",
    .version_independent_progid = "Sorbin.Sorbin",
    .friendly_name = "CSorbin Object",
    .threading_model = "Apartment",
    .control = true,
    .appid = &cvn::sorbin::APPID_Sorbin,
    .appid_name = "Sorbin.DLL",
    .module_file = "Sorbin.DLL",
};

const cvn::com::ClassInfo kDataObjClass{
    .clsid = cvn::sorbin::CLSID_DataObj,
    .progid = "Sorbin.DataObj.1",
    .version_independent_progid = "Sorbin.DataObj",
    .friendly_name = "CDataObj Object",
    .threading_model = "Apartment",
    .appid = &cvn::sorbin::APPID_Sorbin,
    .appid_name = "Sorbin.DLL",
    .module_file = "Sorbin.DLL",
};

// Each entry ties a class type to its record. The macro below gets only this table, so a class
// with a record but no entry here is not passed to it.
const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<cvn::sorbin::CSorbin>(kSorbinClass),
                                         cvn::com::class_entry<cvn::sorbin::CDataObj>(kDataObjClass)};

}  // namespace

CVN_COM_SERVER(kClasses)
