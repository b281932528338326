// The file access library's class list and its four server entry points.
#include "CDornet.h"

#include <cvnkit/platform/comserver.h>

namespace {

const cvn::com::ClassInfo kDornetClass{
    .clsid = cvn::dornet::CLSID_Dornet,
    .progid = "Dornet.Dornet.1",
    .version_independent_progid = "Dornet.Dornet",
    .friendly_name = "CDornet Object",
};
const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<cvn::dornet::CDornet>(kDornetClass)};

}  // namespace

CVN_COM_SERVER(kClasses)
