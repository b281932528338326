// Orlith: the video-analytics library the virtual-barrier and abandoned-object
// filters load at run time (by name, "libOrlith.so"). Two groups of plain C
// functions: a foreground detector (CVN_MOTTDET_) that turns pictures into
// 8-bit foreground masks, and a barrier checker (CVN_VBARRIER_) that tells
// whether one step of a tracked object fulfils a crossing condition.
//
// Interface version 1 (CVN_DLLAPI_GetVersion reports 1..1).
//
// Foreground detector. Every picture is reduced to a grey analysis image of
// the configured size (area averaging of the luma: 24-bit B G R by BT.601
// weights, YUY2 the Y bytes, YV12 the luma plane). A running average of the
// analysis images is the background; a pixel whose grey differs from the
// background by more than the threshold is foreground. Background pixels
// follow the scene at 1 / adapt per picture, foreground pixels at 1 / absorb,
// so that a moving object leaves no trail while an object that stays is taken
// into the background after roughly `absorb` pictures. With persist > 0 only
// pixels that have been foreground in at least `persist` consecutive pictures
// are kept (objects that stopped, not objects passing by). The mask is then
// cleaned by a 3 x 3 opening (isolated pixels and one-pixel lines vanish) and
// holds 255 for foreground, 0 elsewhere.
//
// Barrier checker. Regions are polygons in analysis coordinates, each with an
// id (several polygons may share one). A condition is the triple (id,
// from-region, to-region): it is fulfilled by a step from a previous centre
// lying in a from-region polygon to a current centre lying in a to-region
// polygon (even-odd rule, pixel centres). Conditions are tested in the order
// they were added; the first fulfilled one is reported.
//
// Handles are independent; one handle must be used by one thread at a time.
// Every call does its work on the calling thread and starts none.
#pragma once

#include <cstdint>

#include <cvnkit/platform/wintypes.h>

#define ORLITH_API extern "C" __attribute__((visibility("default")))

inline constexpr int kOrlithVersion = 1;

// The library's interface version range; 0 = filled.
ORLITH_API int CVN_DLLAPI_GetVersion(int* low, int* high);

// Creates a detector for pictures of `width` x `height` in the pixel code
// `code` (0 and 1 24-bit B G R, 4 YUY2, 5 YV12). `columns` of each line are
// analysed (at most width; the rest is ignored); `rgb_pitch` is the line
// distance of the colour copy CVN_MOTTDET_GetImageRGB writes (at least
// 3 x width). Masks are `mask_width` x `mask_height` (1..4096). `reserved`
// must be 0. Parameters of 0 or below take the default in brackets:
//   warmup     pictures only learned before the first mask [8]
//   absorb     pictures a foreground pixel takes to join the background [200]
//   threshold  grey difference from the background that is foreground [8]
//   adapt      pictures a background pixel takes to follow the scene [20]
//   persist    consecutive foreground pictures a pixel needs [0 = off]
// Null for arguments it cannot work with.
ORLITH_API void* CVN_MOTTDET_Init(int width, int columns, int height, int rgb_pitch, int code, int mask_width,
                                  int mask_height, int reserved, int warmup, int absorb, int threshold, int adapt,
                                  int persist);
// Analyses one picture at `pitch` bytes per line (luma line distance for
// YV12). 0 = a new mask is ready; 1 = still learning; -1 = bad arguments.
ORLITH_API int CVN_MOTTDET_AddImage(void* handle, const void* picture, int pitch);
// Copies the last mask (mask_width x mask_height bytes) at `pitch`; 0 = copied.
ORLITH_API int CVN_MOTTDET_GetCVNOFImage(void* handle, std::uint8_t* mask, int pitch);
// Copies the last picture as 24-bit B G R, width x height at rgb_pitch; 0 = copied.
ORLITH_API int CVN_MOTTDET_GetImageRGB(void* handle, std::uint8_t* bgr);
// Copies the background (mask size, float32 grey) at `pitch` bytes per line.
ORLITH_API int CVN_MOTTDET_GetCVN32fImage(void* handle, float* background, int pitch);
ORLITH_API void CVN_MOTTDET_Finalize(void* handle);

// Creates a barrier checker for coordinates of width x height (1..4096).
ORLITH_API void* CVN_VBARRIER_Init(int width, int height);
// Adds a polygon of `count` (3..4096) points to region `id`; 0 = added.
ORLITH_API int CVN_VBARRIER_AddRegion(void* handle, const POINT* points, int count, int id);
// Adds the condition (id, from_region, to_region); 0 = added.
ORLITH_API int CVN_VBARRIER_AddCondition(void* handle, int from_region, int to_region, int id);
// The id of the first condition the step previous -> current fulfils, or -1.
ORLITH_API std::int16_t CVN_VBARRIER_CheckConditions(void* handle, const POINT* previous, const POINT* current);
ORLITH_API void CVN_VBARRIER_Finalize(void* handle);
