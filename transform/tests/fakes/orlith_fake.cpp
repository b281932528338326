// Stand-ins for the analytics library, one build per way a library can be
// unfit: a version range of its own (FAKE_LOW, FAKE_HIGH), a version
// function that fails or is missing, a function missing from a group. They
// count every call into the detector and barrier groups.
#include <orlith.h>

#ifndef FAKE_LOW
#define FAKE_LOW 1
#endif
#ifndef FAKE_HIGH
#define FAKE_HIGH 1
#endif

namespace {
int g_calls = 0;
int g_handle = 0;
}  // namespace

ORLITH_API int orlith_fake_calls() { return g_calls; }
ORLITH_API void orlith_fake_reset() { g_calls = 0; }

#ifndef FAKE_NO_VERSION
ORLITH_API int CVN_DLLAPI_GetVersion(int* low, int* high) {
#ifdef FAKE_VERSION_FAILS
    return 1;
#endif
    *low = FAKE_LOW;
    *high = FAKE_HIGH;
    return 0;
}
#endif

ORLITH_API void* CVN_MOTTDET_Init(int, int, int, int, int, int, int, int, int, int, int, int, int) {
    ++g_calls;
    return &g_handle;
}
ORLITH_API int CVN_MOTTDET_AddImage(void*, const void*, int) { return ++g_calls, 1; }
ORLITH_API int CVN_MOTTDET_GetCVNOFImage(void*, std::uint8_t*, int) { return ++g_calls, 1; }
ORLITH_API int CVN_MOTTDET_GetImageRGB(void*, std::uint8_t*) { return ++g_calls, 1; }
#ifndef FAKE_NO_GETCVN32F
ORLITH_API int CVN_MOTTDET_GetCVN32fImage(void*, float*, int) { return ++g_calls, 1; }
#endif
ORLITH_API void CVN_MOTTDET_Finalize(void*) { ++g_calls; }

ORLITH_API void* CVN_VBARRIER_Init(int, int) {
    ++g_calls;
    return &g_handle;
}
ORLITH_API int CVN_VBARRIER_AddRegion(void*, const POINT*, int, int) { return ++g_calls, 0; }
ORLITH_API int CVN_VBARRIER_AddCondition(void*, int, int, int) { return ++g_calls, 0; }
#ifndef FAKE_NO_VBARRIER_CHECK
ORLITH_API std::int16_t CVN_VBARRIER_CheckConditions(void*, const POINT*, const POINT*) { return ++g_calls, -1; }
#endif
ORLITH_API void CVN_VBARRIER_Finalize(void*) { ++g_calls; }
