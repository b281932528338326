#include "sdlaudio.h"

#include <SDL.h>

namespace cvn::sdlaudio {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

int start_audio() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace cvn::sdlaudio
