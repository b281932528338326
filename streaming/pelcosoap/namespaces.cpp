// The XML namespace table every context of these services starts with (the
// gSOAP runtime library refers to it by this global name). Both services'
// tables are the same: one header declares them together.
#include "VideoOutput.nsmap"
