// Recordings for tests: a clip made with the ffmpeg CLI, written as a
// recording by the recorder tool (outside/tessel, target tessel-record;
// tests that use this depend on it).
#pragma once

#include <string>
#include <vector>

#include "clips.h"

namespace cvn::testing {

struct RecordingFixture {
    std::string dsc;   // the recording's description file
    std::string clip;  // the elementary stream it was made from
};

// The recorder binary in the build tree.
std::string recorder_path();
// Runs the recorder with these arguments (each passed as one word); the
// result holds its exit status and output.
CommandResult run_recorder(const std::vector<std::string>& args);
// Makes a clip of `recipe` in `dir` and records it as NAME.dsc (NAME from
// the clip's file name), with `args` added to the recorder's command line
// (e.g. {"--start-ms", "1700000000000", "--event", "500:door"}). Throws
// std::runtime_error with the recorder's output when it fails.
RecordingFixture make_recording(const TempDir& dir, const ClipRecipe& recipe,
                                const std::vector<std::string>& args = {});
// Records a clip made before (at `rate` frames a second) as `dsc`: tests
// that record one clip several ways make it once.
RecordingFixture record_clip(const std::string& clip, int rate, const std::string& dsc,
                             const std::vector<std::string>& args = {});

}  // namespace cvn::testing
