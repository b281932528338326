// One lock for SDL's audio part in the whole process. SDL counts starts and
// stops of a subsystem without any locking of its own, and the capture
// source and the renderer start and stop it from different threads: both
// take this lock around start_audio and SDL_QuitSubSystem.
#pragma once

#include <mutex>

namespace cvn::sdlaudio {

std::mutex& lock();

// SDL_InitSubSystem(SDL_INIT_AUDIO), called with lock() held (0 when it
// started). SDL's audio start brings its event part, which would otherwise
// catch SIGINT and SIGTERM for a quit event nobody here reads, and the
// program could no longer be ended by a signal: its signal handlers are
// kept out.
int start_audio();

}  // namespace cvn::sdlaudio
