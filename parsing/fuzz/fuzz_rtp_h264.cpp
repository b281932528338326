/*
 * Feeds fuzzed packet files to the parser registered for H.264 over RTP.
 */
#include "fuzz_depacketiser.h"

CVN_DEPACKETISER_FUZZ_TARGET(cvn::tarnel::TC_H264)
