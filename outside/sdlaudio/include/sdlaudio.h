// One lock for SDL's audio part in the whole process. SDL counts starts and
// stops of a subsystem without any locking of its own, and the capture
// source and the renderer start and stop it from different threads: both
// take this lock around SDL_InitSubSystem and SDL_QuitSubSystem.
#pragma once

#include <mutex>

namespace cvn::sdlaudio {

std::mutex& lock();

}  // namespace cvn::sdlaudio
