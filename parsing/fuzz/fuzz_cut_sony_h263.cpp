/*
 * Feeds fuzzed H.263 bitstream blocks to the stream cutter without a Content-Type.
 */
#include "fuzz_cutter.h"

CVN_CUTTER_FUZZ_TARGET(cvn::tarnel::TSK_BITSTREAM, cvn::tarnel::TC_H263, nullptr)
