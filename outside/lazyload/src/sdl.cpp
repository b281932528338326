// SDL's functions as the audio device library calls them, each forwarding
// to the real one, SDL opened on the first call (a process that plays and
// captures no sound never maps SDL and the sound servers' libraries it
// pulls in). Hidden: SDL's headers mark every function for export, which
// is undone here, so a host that links SDL itself keeps its own.
#include <type_traits>

#include "lazy_library.h"

#define DECLSPEC
#pragma GCC visibility push(hidden)
#include <SDL.h>

namespace {

// SDL2's soname has not changed since its first release.
cvn::lazy::Library g_sdl{"SDL", "libSDL2-2.0.so.0"};

// What a function gives when SDL cannot be opened: its own failure values
// (a negative status, device 0, SDL_FALSE, no name).
template <class R>
R unavailable() {
    return cvn::lazy::missing<R>(std::is_signed_v<R> ? -1 : 0);
}

}  // namespace

extern "C" {

CVN_LAZY_FORWARD(g_sdl, void, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
CVN_LAZY_FORWARD(g_sdl, const char*, SDL_GetCurrentAudioDriver, (void), ())
CVN_LAZY_FORWARD(g_sdl, int, SDL_InitSubSystem, (Uint32 flags), (flags))
CVN_LAZY_FORWARD(g_sdl, SDL_AudioDeviceID, SDL_OpenAudioDevice,
                 (const char* device, int iscapture, const SDL_AudioSpec* desired, SDL_AudioSpec* obtained,
                  int allowed_changes),
                 (device, iscapture, desired, obtained, allowed_changes))
CVN_LAZY_FORWARD(g_sdl, void, SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on))
CVN_LAZY_FORWARD(g_sdl, void, SDL_QuitSubSystem, (Uint32 flags), (flags))
CVN_LAZY_FORWARD(g_sdl, SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value))
CVN_LAZY_FORWARD(g_sdl, void, SDL_TLSCleanup, (void), ())

const char* SDL_GetError(void) {
    using Real = const char* (*)(void);
    static const Real real = reinterpret_cast<Real>(g_sdl.symbol("SDL_GetError"));
    return real ? real() : "SDL2 cannot be loaded";
}

}  // extern "C"
#pragma GCC visibility pop
